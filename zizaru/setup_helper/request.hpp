#pragma once
// The setup helper's records: the one request it is given, the one reply line it prints, the
// versions it detects, what the native install and uninstall report back, and SetupPaths, the
// fixed places the helper reads and writes, which tests replace. Values; safe from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/json_members.hpp"
#include "base/env.hpp"
#include "base/expected.hpp"
#include "base/process/child.hpp"

namespace tavrel::zizaru::setup_helper {

enum class HelperOp { kProbe, kInstall, kUninstall, kUpgradeCheck, kUpgradeApply };

struct HelperRequest {
  HelperOp op = HelperOp::kProbe;
  std::optional<std::string> version;  // a string member given as null is absent
  std::optional<std::string> url;
  std::optional<std::string> sha256;
  bool confirm = false;
  std::optional<std::string> openclaw_profile;
  std::optional<std::string> openclaw_user;
};

// Reads the request text: one JSON object, only whitespace after it. Unknown keys are ignored; a
// repeated key, a wrong type, a null `confirm` or an unknown `op` fail. The error is the strict
// reader's text with its place ("missing field `op` at line 1 column 2").
base::Expected<HelperRequest, std::string> parse_helper_request(std::string_view text);

struct DetectedVersions {
  std::optional<std::string> mcp_server_binary;
  std::optional<std::string> path_tavrel_zizaru;
  std::optional<std::string> running_daemon;  // never found: always written as null
  std::optional<std::string> install_metadata;
};

// The reply. Every member but `status` is left out of the line when it has no value.
struct HelperResponse {
  std::string status;
  std::optional<std::string> message;
  std::optional<std::string> setup_state;
  std::optional<std::string> current_version;
  std::optional<std::string> target_version;
  std::optional<std::string> code;
  std::optional<bool> plugin_attempted;
  std::optional<std::string> plugin_status;
  std::optional<std::string> plugin_message;
  std::optional<DetectedVersions> detected_versions;
  std::optional<agent::UpgradeCheckResult> upgrade_check_result;  // `_upgrade_check_result`

  // status "failed" with `message`.
  static HelperResponse failed(std::string message);
  // A reply whose `status` and `setup_state` are both `state`.
  static HelperResponse state(std::string state, std::string message);
};

// The members in their fixed order, absent ones left out.
agent::OrderedJson reply_json(const HelperResponse& reply);
// reply_json as one compact line, with the line feed.
std::string reply_line(const HelperResponse& reply);

// What the native install and uninstall report back.
struct NativeInstalled {
  std::vector<std::string> configured_files;  // OpenClaw files that got the MCP entry, in order
  std::optional<std::string> code;            // the verification code, when it was written
  bool daemon_running = false;
};
struct NativeUninstalled {};
struct NativeFailed {
  std::string error;
};
using NativeOutcome = std::variant<NativeInstalled, NativeUninstalled, NativeFailed>;

// The running executable's path, or the error text.
using ExecutablePathFn = std::function<base::Expected<std::filesystem::path, std::string>()>;
// /proc/self/exe resolved.
base::Expected<std::filesystem::path, std::string> running_executable_path();

// The fixed places and the environment the helper works with. The defaults are the real ones;
// tests replace them, never a setting of the product.
struct SetupPaths {
  std::filesystem::path system_data_dir = "/var/lib/tavrel";
  std::filesystem::path env_file = "/etc/tavrel/zizaru.env";
  std::filesystem::path unit_file = "/etc/systemd/system/tavrel-zizaru.service";
  std::filesystem::path install_script = "/usr/local/share/tavrel/install.sh";
  std::filesystem::path users_root = "/Users";
  std::filesystem::path var_root = "/var/root";
  std::uint16_t tcp_probe_port = 7179;
  // HOME, PATH, USER, USERNAME, TAVREL_DATA_DIR, TAVREL_MASTER_PASSPHRASE, ...
  base::EnvReader env = base::process_env_reader();
  ExecutablePathFn current_exe = running_executable_path;
};

// The agent's data directory under these paths' environment and files.
std::filesystem::path helper_data_dir(const SetupPaths& paths);
// HOME when set and not empty, else the real user's password-database home; none without either.
std::optional<std::filesystem::path> helper_home_dir(const SetupPaths& paths);
// The environment of a child the helper starts: the process's own, with HOME, PATH and
// TAVREL_DATA_DIR as the paths' environment has them (so a replaced environment reaches children).
base::ChildEnv helper_child_env(const SetupPaths& paths);

}  // namespace tavrel::zizaru::setup_helper
