/*
 * Finds installed MCP hosts in two stages. Configuration files under the home directory are
 * checked first, and one hit there is enough to leave the process list unread. Otherwise the
 * lister supplies the running processes, and their names and executable paths are matched against
 * known words. The lister is a parameter, so the scan does not depend on /proc itself.
 */
#include "zizaru/installers/detect_hosts.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <system_error>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "zizaru/installers/home_paths.hpp"

namespace tavrel::zizaru::installers {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kAutodetectTarget = "tavrel_zizaru::installers::autodetect";

// Any file type counts: a host that keeps a directory where its file should be is still installed.
bool present(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The order of the candidates is their precedence: the first that exists is returned and later
// ones are not looked at.
std::optional<fs::path> first_present(std::initializer_list<fs::path> candidates) {
  for (const auto& candidate : candidates) {
    if (present(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<DetectedHost> detect_by_files(const fs::path& home) {
  std::vector<DetectedHost> found;
  // With an empty home the joins below would give relative paths, and the search would look in the
  // current directory.
  if (home.empty()) return found;
  const auto add = [&](std::optional<fs::path> path, InstallHost host) {
    if (path) found.push_back({std::move(*path), DetectionSource::kFileCheck, host});
  };
  add(first_present({home / ".hermes/config.yaml", home / ".hermes/config.yml",
                     home / ".hermes/hermes-agent/config.yaml", home / ".hermes/hermes-agent/config.yml"}),
      InstallHost::kHermes);
  add(first_present({home / "Library/Application Support/Claude/claude_desktop_config.json"}),
      InstallHost::kClaudeDesktop);
  add(first_present({home / ".claude.json"}), InstallHost::kClaudeCode);
  add(first_present({home / ".cursor/mcp.json"}), InstallHost::kCursor);
  add(first_present({home / ".codex/config.toml"}), InstallHost::kCodex);
  return found;
}

// Claude Code has no process of its own name to find, so the scan never names it.
std::optional<InstallHost> classify_process(const std::string& name, const std::string& path) {
  // Both texts must arrive in lower case, since the search is case-sensitive. The order of the
  // tests decides when a name holds several words: one with both "hermes" and "codex" counts as
  // Hermes.
  const auto has = [](const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; };
  if (has(name, "hermes")) return InstallHost::kHermes;
  // The name "claude" alone is not enough; the executable's path must also contain "desktop".
  if (has(name, "claude") && has(path, "desktop")) return InstallHost::kClaudeDesktop;
  if (has(name, "cursor")) return InstallHost::kCursor;
  if (has(name, "codex")) return InstallHost::kCodex;
  return std::nullopt;
}

std::vector<DetectedHost> detect_by_processes(const ProcessLister& lister) {
  std::vector<DetectedHost> found;
  for (const auto& process : lister()) {
    // The executable becomes the path of the result, so a process without one has nothing to
    // report.
    if (process.executable.empty()) continue;
    const auto host = classify_process(base::ascii_lower(process.name), base::ascii_lower(process.executable.string()));
    if (!host) continue;
    // A host running several processes is reported once, with the executable of the first one
    // listed.
    const bool known = std::any_of(found.begin(), found.end(), [&](const DetectedHost& d) { return d.host == *host; });
    if (known) continue;
    base::log::info(kAutodetectTarget, "host detected via process-scan (fs-first yielded nothing)",
                    {{"target", install_host_variant(*host)},
                     {"binary_name", process.name},
                     {"binary_path", process.executable.string()}});
    found.push_back({process.executable, DetectionSource::kProcessScan, *host});
  }
  return found;
}

bool all_digits(const std::string& text) {
  // The parameter is unsigned char because std::isdigit is undefined for negative values. Empty
  // text is refused first, as all_of accepts an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::vector<ListedProcess> list_proc_processes() {
  std::vector<ListedProcess> processes;
  std::error_code ec;
  // The error_code forms keep the iteration from throwing. An error ends the loop, and the
  // processes gathered so far are returned.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (!all_digits(pid)) continue;
    std::ifstream comm(it->path() / "comm");
    ListedProcess process;
    // A process may end between the directory listing and this read; then no line comes back and
    // it is left out.
    if (!std::getline(comm, process.name)) continue;
    std::error_code link_ec;
    process.executable = fs::read_symlink(it->path() / "exe", link_ec);
    // An unreadable link, as for a process of another user, still leaves the process in the list
    // with an empty path.
    if (link_ec) process.executable.clear();
    processes.push_back(std::move(process));
  }
  return processes;
}

std::vector<DetectedHost> detect_hosts(const base::EnvReader& env, const ProcessLister& lister) {
  auto found = detect_by_files(install_home_dir(env));
  if (!found.empty()) return found;
  return detect_by_processes(lister);
}

std::vector<DetectedHost> detect_hosts() { return detect_hosts(base::process_env_reader(), list_proc_processes); }

}  // namespace tavrel::zizaru::installers
