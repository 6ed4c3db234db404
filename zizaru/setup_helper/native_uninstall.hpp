#pragma once
// The native uninstall: stops the launchd agent and stale MCP servers (never the helper itself or
// the process that started it), removes the OpenClaw plugin and its backups, the data directory,
// the service's environment file, the OpenClaw entries and the installed executables, in that
// order. Best effort: each failure is at most a warning line and the outcome is always Uninstalled.
// Blocking; one run at a time.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "zizaru/setup_helper/progress.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

struct NativeUninstallOptions {
  LineSink err_line;  // the "[setup-helper] " lines
};

inline constexpr std::string_view kStaleServerPattern = "tavrel-zizaru mcp-server";

NativeOutcome native_uninstall(const SetupPaths& paths, const NativeUninstallOptions& options = {});

// The pids of `pgrep` output to end: one per line, positive decimals only, without `spared`.
std::vector<pid_t> stale_server_pids(std::string_view pgrep_output, const std::vector<pid_t>& spared);

}  // namespace tavrel::zizaru::setup_helper
