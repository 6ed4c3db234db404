#pragma once
// The daemon's start-up steps that stand alone: the proxy snapshot, the interface language, the
// accept-intro key pair, the skill-watcher gate, the boot identity and the IPC transport. Each is
// called once per daemon start on the start-up task; none stops the start (they only log).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "agent/agent_core.hpp"
#include "zizaru/relay/proxy.hpp"

namespace tavrel::zizaru {

// Logs the proxy settings this start sees: the command-line values, the proxy variables (every
// URL with its user information redacted), and what the relay and the upgrade check would use.
void log_proxy_snapshot(const EnvReader& env);

// TAVREL_UI_LANG ("zh", "zh-CN", "zh-Hans" → "zh-CN"; "en", "en-US", "en-GB" → "en"; anything else
// ignored) written to metadata preferred_locale when that is absent, empty or "en".
void apply_interface_language(agent::Database& db, const EnvReader& env);

// The accept-intro key pair, with its "keypair ready" line or its warning.
void ensure_accept_intro_step(agent::AgentCore& core);

// The skill-watcher gate up to the point where a watcher would be spawned. Returns the directories
// to watch when the gate passes; none when it stopped (each stop logged).
std::optional<std::vector<std::filesystem::path>> skill_watcher_gate(agent::Database& db, const EnvReader& env);

// Runs `sysctl -n kern.boottime` for at most 2 seconds: its trimmed output when it exits with 0
// in time, else none.
using BootTimeRunner = std::function<std::optional<std::string>()>;
std::optional<std::string> run_sysctl_boottime();

// The text that names this boot: the trimmed content of `boot_id_path` when non-empty, else
// "macos-boottime:" and the sysctl output, else "fallback:" and 32 hex digits drawn once per
// process.
std::string boot_identity(const std::filesystem::path& boot_id_path = "/proc/sys/kernel/random/boot_id",
                          const BootTimeRunner& sysctl = run_sysctl_boottime);

struct UdsTransport {
  std::filesystem::path socket_path;
};
struct TcpTransport {
  std::string address;
};
using IpcListenerChoice = std::variant<UdsTransport, TcpTransport>;

// TCP on TAVREL_IPC_ADDR (default "127.0.0.1:7179") only when TAVREL_IPC_TRANSPORT is exactly
// "tcp"; otherwise `<data_dir>/ipc.sock`.
IpcListenerChoice choose_ipc_listener(const EnvReader& env, const std::filesystem::path& data_dir);

using base::utf8_env;

}  // namespace tavrel::zizaru
