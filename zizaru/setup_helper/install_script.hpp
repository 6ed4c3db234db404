#pragma once
// The shell installer as the install's fallback: `install.sh` beside the executable, in
// "../deploy", or in the shared location, run with bash in its machine mode, its diagnostics
// echoed, its one JSON result turned into the helper's reply. Blocking; one run at a time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zizaru/setup_helper/progress.hpp"
#include "zizaru/setup_helper/request.hpp"

namespace tavrel::zizaru::setup_helper {

// The exact reply for a missing script, which the dispatch answers with the minimal mode.
inline constexpr std::string_view kInstallScriptNotFound = "install.sh not found";

struct InstallScriptOptions {
  // A script still running then has its process group ended: the helper's caller gives up at 300 s.
  std::chrono::seconds time_limit{240};
  LineSink err_line;  // the "[install.sh] " lines
};

// The script to run, the first regular file of: "install.sh" beside the running executable
// (`paths.current_exe`), the canonical "../deploy/install.sh" from there (none at all when that
// cannot be canonicalised), `paths.install_script`. None when no candidate is a regular file.
std::optional<std::filesystem::path> find_install_script(const SetupPaths& paths);

// Runs the script with bash (found on the PATH of `paths.env`) and the arguments "--machine" then
// `extra_args`, TAVREL_OPENCLAW_PROFILE set to a non-empty `profile`. Replies "failed" with "install.sh not found",
// "failed to execute install.sh: {error}", "install.sh timed out after {n}s" or "install.sh exit {code}, output:
// {output}" (code -1 for a signal); otherwise the reply built from the script's result.
HelperResponse run_install_script(const std::vector<std::string>& extra_args, const std::optional<std::string>& profile,
                                  const SetupPaths& paths, const InstallScriptOptions& options = {});

// The reply for the script's result text (already trimmed and parsed).
HelperResponse install_script_reply(const nlohmann::ordered_json& result);

// The lines of `text` (ended by "\n" or "\r\n"; a last line without an end counts).
std::vector<std::string> split_output_lines(std::string_view text);

}  // namespace tavrel::zizaru::setup_helper
