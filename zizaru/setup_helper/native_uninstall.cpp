/*
 * Undoes an installation by signalling processes, deleting files and editing OpenClaw
 * configuration texts. native_uninstall first settles which homes and which executable are
 * concerned, from the install context or else by discovery, then passes them through the removal
 * steps in a fixed order. The steps share one UninstallRun with the borrowed paths and the line
 * sink, and return nothing, so a failure in one does not stop the next. The context must be read
 * before the data directory is deleted, because it is loaded from there.
 */
#include "zizaru/setup_helper/native_uninstall.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/path_text.hpp"
#include "base/file_bytes.hpp"
#include "base/os_error.hpp"
#include "base/process/child.hpp"
#include "base/utf8.hpp"
#include "zizaru/installers/launchd.hpp"
#include "zizaru/setup_helper/files.hpp"
#include "zizaru/setup_helper/install_context.hpp"
#include "zizaru/setup_helper/openclaw_entry.hpp"
#include "zizaru/setup_helper/openclaw_users.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

struct UninstallRun {
  const SetupPaths& paths;
  const NativeUninstallOptions& options;

  void line(const std::string& text) const { emit_line(options.err_line, "[setup-helper] " + text); }
  void warn(const std::string& text) const { emit_line(options.err_line, "[setup-helper] WARNING: " + text); }
};

// The homes whose OpenClaw files are cleaned, without an install context.
std::vector<fs::path> discovered_target_homes(const SetupPaths& paths) {
  // An error here, such as several possible owners, does not end the uninstall: the helper's own
  // home is used instead, or the working directory when that is unknown.
  if (auto owner = resolve_plugin_owner(paths)) return {owner->home};
  return {helper_home_dir(paths).value_or(fs::path("."))};
}

void remove_service(const UninstallRun& run) {
  const auto home = helper_home_dir(run.paths);
  if (!home) return;
  const fs::path plist = *home / "Library" / "LaunchAgents" / "com.tavrel.zizaru.plist";
  if (!names_regular_file(plist)) return;
  // launchctl unload takes the path of the plist, so the file must still exist here. The result is
  // not looked at, so the plist is deleted even when the agent was not loaded.
  installers::run_launchctl({"unload", plist.string()}, helper_child_env(run.paths));
  std::error_code ec;
  fs::remove(plist, ec);
  run.line("removed launchd service");
}

// pkill would also end the MCP server that started this helper, losing the reply: the pids are
// listed and each signalled but the helper and its parent.
void end_stale_servers(const UninstallRun& run) {
  base::ChildSpec spec;
  spec.program = "pgrep";
  // With -f the pattern is matched against the full command line; the process name alone would not
  // contain the `mcp-server` argument.
  spec.args = {"-f", std::string(kStaleServerPattern)};
  spec.env = helper_child_env(run.paths);
  spec.stderr_spec.capture = false;
  spec.time_limit = std::chrono::duration_cast<base::Nanos>(kProcessListLimit);
  const auto listed = base::run_child_blocking(std::move(spec));
  // Output cut off by the time limit is dropped: a pid broken in the middle, say 41 out of 4123,
  // would name another process.
  if (listed && !listed->timed_out) {
    for (const pid_t pid : stale_server_pids(listed->out.bytes, {::getpid(), ::getppid()})) ::kill(pid, SIGTERM);
  }
  run.line("killed any stale MCP stdio subprocesses");
}

void remove_plugin(const UninstallRun& run, const fs::path& home) {
  const fs::path extensions = home / ".openclaw" / "extensions";
  const fs::path plugin = extensions / "tavrel";
  if (names_directory(plugin)) {
    std::error_code ec;
    fs::remove_all(plugin, ec);
    if (ec) {
      run.warn("failed to remove plugin dir " + base::path_text(plugin) + ": " + base::os_error_text(ec));
    } else {
      run.line("removed plugin dir: " + base::path_text(plugin));
    }
  }
  std::error_code list_error;
  fs::directory_iterator entries(extensions, list_error);
  if (list_error) return;
  // Paths are collected first and deleted after the loop, because it is unspecified whether a
  // directory_iterator notices entries removed while it runs. If the listing fails midway, the
  // backups found so far are still deleted.
  std::vector<fs::path> backups;
  for (; entries != fs::directory_iterator(); entries.increment(list_error)) {
    if (list_error) break;
    const std::string name = entries->path().filename().native();
    // Prefix and suffix may share the dot, so `tavrel.bak` matches as well as `tavrel.1.bak`,
    // while `tavrel` and `tavrel-relay.bak` do not.
    if (base::is_valid_utf8(name) && name.starts_with("tavrel.") && name.ends_with(".bak")) {
      backups.push_back(entries->path());
    }
  }
  for (const auto& backup : backups) {
    std::error_code ec;
    fs::remove_all(backup, ec);
    run.line("removed plugin backup: " + base::path_text(backup));
  }
}

void remove_data_dir(const UninstallRun& run, const fs::path& data_dir) {
  if (!names_directory(data_dir)) return;
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  if (ec) {
    run.warn("failed to remove data dir " + base::path_text(data_dir) + ": " + base::os_error_text(ec));
  } else {
    run.line("removed data directory: " + base::path_text(data_dir));
  }
}

void remove_env_file(const UninstallRun& run) {
  const fs::path& env_file = run.paths.env_file;
  if (!names_regular_file(env_file)) return;
  std::error_code ec;
  fs::remove(env_file, ec);
  // Removes the folder only when it is empty.
  if (env_file.has_parent_path()) fs::remove(env_file.parent_path(), ec);
  run.line("removed credentials file");
}

// The failure text of one file's cleaning, or nothing.
std::optional<std::string> clean_config_file(const OpenclawConfigCandidate& candidate) {
  const auto text = base::read_file_bytes(candidate.path);
  if (!text) return "failed to read config: " + base::os_error_text(text.error());
  auto cleaned = remove_tavrel_entries(*text, candidate.layout);
  if (!cleaned) return std::move(cleaned).error();
  // Success without a text means that no tavrel entry was found, so the file is not rewritten.
  if (!*cleaned) return std::nullopt;
  if (auto written = write_via_temp_file(candidate.path, **cleaned); !written) return std::move(written).error();
  return std::nullopt;
}

void clean_configs(const UninstallRun& run, const std::vector<fs::path>& homes) {
  for (const auto& home : homes) {
    // Goes through the whole candidate list, where the install edits just the file that
    // locate_openclaw_config picks. A file that fails gets a warning and the loop moves on.
    for (const auto& candidate : openclaw_config_candidates(home)) {
      if (!names_regular_file(candidate.path)) continue;
      if (auto failure = clean_config_file(candidate)) {
        run.warn("failed to remove MCP entry from " + base::path_text(candidate.path) + ": " + *failure);
      }
    }
  }
}

// Without an install context `executable` is the program running now. POSIX allows its file to be
// unlinked, and the process keeps running from the open image until it exits.
void remove_executables(const UninstallRun& run, const fs::path& executable) {
  std::error_code ec;
  if (names_regular_file(executable)) {
    fs::remove(executable, ec);
    if (ec) {
      run.warn("failed to remove zizaru binary " + base::path_text(executable) + ": " + base::os_error_text(ec));
    } else {
      run.line("removed binary: " + base::path_text(executable));
    }
  }
  // A bare file name has no parent, and the siblings below would then be looked up in the working
  // directory.
  if (!executable.has_parent_path()) return;
  const fs::path relay = executable.parent_path() / "tavrel-relay";
  if (names_regular_file(relay)) {
    fs::remove(relay, ec);
    if (ec) {
      run.warn("failed to remove relay binary " + base::path_text(relay) + ": " + base::os_error_text(ec));
    } else {
      run.line("removed binary: " + base::path_text(relay));
    }
  }
  const fs::path script = executable.parent_path() / "install.sh";
  if (names_regular_file(script)) fs::remove(script, ec);
}

}  // namespace

// Takes one line per turn, trims it and keeps it if the whole of it is an acceptable number. With
// 97 in `spared`, the output "412\n 97 \n12a\n0\n" gives just 412.
std::vector<pid_t> stale_server_pids(std::string_view pgrep_output, const std::vector<pid_t>& spared) {
  std::vector<pid_t> pids;
  while (!pgrep_output.empty()) {
    const auto end = pgrep_output.find('\n');
    std::string_view line = pgrep_output.substr(0, end);
    pgrep_output.remove_prefix(end == std::string_view::npos ? pgrep_output.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    pid_t pid = 0;
    // from_chars reports a value too large for pid_t as an error instead of wrapping it, so such a
    // line cannot turn into some other pid.
    const auto [rest, error] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // kill with 0 or a negative number would signal whole process groups.
    if (line.empty() || error != std::errc() || rest != line.data() + line.size() || pid <= 0) continue;
    if (std::find(spared.begin(), spared.end(), pid) != spared.end()) continue;
    pids.push_back(pid);
  }
  return pids;
}

NativeOutcome native_uninstall(const SetupPaths& paths, const NativeUninstallOptions& options) {
  const UninstallRun run{paths, options};
  const fs::path data_dir = helper_data_dir(paths);
  const auto context = load_install_context(data_dir);
  std::vector<fs::path> homes;
  std::optional<fs::path> executable;
  if (context) {
    for (const auto& target : context->config_targets) homes.push_back(target.home);
    executable = context->zizaru_path;
  } else {
    homes = discovered_target_homes(paths);
    // If the running executable cannot be determined either, `executable` stays empty and the
    // binaries are left in place.
    if (auto running = paths.current_exe()) executable = std::move(*running);
  }

  // The agent is unloaded before the data directory goes, since launchd would otherwise keep
  // restarting a service whose files are being deleted.
  remove_service(run);
  end_stale_servers(run);
  for (const auto& home : homes) remove_plugin(run, home);
  remove_data_dir(run, data_dir);
  remove_env_file(run);
  clean_configs(run, homes);
  if (executable) remove_executables(run, *executable);
  return NativeUninstalled{};
}

}  // namespace tavrel::zizaru::setup_helper
