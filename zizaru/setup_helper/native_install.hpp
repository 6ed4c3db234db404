#pragma once
// The native install: the executable already on this machine becomes a per-user launchd agent
// running `serve`, the MCP entry of each OpenClaw user that needs it, a verification code and an
// install context. Only a bad `openclaw_user`, several possible plugin owners and the service step
// end it early; every later step is best effort with a warning line. Blocking (at least 3 s of
// pauses, about 30 s more when the daemon does not come up); one run at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zizaru/setup_helper/progress.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

struct NativeInstallOptions {
  // The pauses before the "list" run and before each daemon probe. Empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Whole seconds since the epoch for the code. Empty: the system clock (0 before the epoch).
  std::function<std::int64_t()> now_seconds;
  LineSink err_line;  // the "[setup-helper] " lines
};

inline constexpr std::string_view kServiceLabel = "com.tavrel.zizaru";
inline constexpr int kDaemonProbes = 30;

// Installs `zizaru_path` for `request.openclaw_user` (or none). Failed texts: "invalid
// openclaw_user: {name}", resolve_plugin_owner's error, "service install failed: {reason}".
NativeOutcome native_install(const std::filesystem::path& zizaru_path, const HelperRequest& request,
                             const SetupPaths& paths, const NativeInstallOptions& options = {});

// The data directory a new installation uses: TAVREL_DATA_DIR (non-empty UTF-8); ".tavrel" in the
// named user's home; `paths.system_data_dir` when it is a directory; the TAVREL_DATA_DIR of the
// current home's existing OpenClaw MCP entry; the agent's usual data directory.
std::filesystem::path install_data_dir(const std::optional<std::filesystem::path>& named_home, const SetupPaths& paths);

// The agent definition: label, ProgramArguments (`zizaru_path` serve), EnvironmentVariables with
// TAVREL_DATA_DIR (so that the service and the MCP entries use one directory), RunAtLoad,
// KeepAlive and the two log paths in `logs_dir`; values XML-escaped.
std::string service_plist(const std::filesystem::path& zizaru_path, const std::filesystem::path& data_dir,
                          const std::filesystem::path& logs_dir);

// "TR-{seconds}-{XXXX}": the first four hex digits, upper case, of SHA-256 of the seconds followed
// by the lower-case hex SHA-256 of `binary`.
std::string verification_code(std::int64_t seconds, std::string_view binary);

}  // namespace tavrel::zizaru::setup_helper
