/*
 * Works out which user and home directory a plugin installation belongs to. resolve_plugin_owner
 * tries three sources in turn: a running gateway process, the owners of homes that contain plugin
 * directories, and finally the current user. The process route goes through pgrep and ps to a user
 * name, which home_dir_for_user then turns into a path. No state is kept between calls; SetupPaths
 * supplies the directories to search and the environment.
 */
#include "zizaru/setup_helper/openclaw_users.hpp"

#include <pwd.h>

#include <algorithm>
#include <vector>

#include "base/home_dir.hpp"
#include "base/utf8.hpp"
#include "zizaru/setup_helper/files.hpp"

namespace tavrel::zizaru::setup_helper {
namespace fs = std::filesystem;
namespace {

// The first character may not be '.' or '-', so names such as ".." or "-x" are refused before they
// can become a path component.
bool is_name_start(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_name_char(char c) { return is_name_start(c) || c == '.' || c == '-'; }

// The captured standard output of a bounded system program; none when it could not start. A
// program still running at the limit has its group ended, and what it wrote by then counts.
std::optional<std::string> run_listing(std::string program, std::vector<std::string> args, const SetupPaths& paths) {
  base::ChildSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.env = helper_child_env(paths);
  spec.stderr_spec.capture = false;
  spec.time_limit = std::chrono::duration_cast<base::Nanos>(kProcessListLimit);
  auto result = base::run_child_blocking(std::move(spec));
  if (!result) return std::nullopt;
  if (result->timed_out) return std::string();
  return base::to_utf8_lossy(result->out.bytes);
}

// The error_code overload makes a missing or unreadable path count as no directory instead of
// throwing.
bool is_dir_following_links(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

bool has_openclaw_plugins(const fs::path& home) {
  const fs::path state = home / ".openclaw";
  return is_dir_following_links(state / "extensions") || is_dir_following_links(state / "plugins");
}

// The homes to look at: the directories under the users root in listing order, then the
// administrator's home. A listing error ends the list there.
std::vector<fs::path> candidate_homes(const SetupPaths& paths) {
  std::vector<fs::path> homes;
  std::error_code error;
  fs::directory_iterator it(paths.users_root, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    if (is_dir_following_links(it->path())) homes.push_back(it->path());
  }
  if (is_dir_following_links(paths.var_root)) homes.push_back(paths.var_root);
  return homes;
}

fs::path current_home(const SetupPaths& paths) {
  return base::home_directory(paths.env).value_or(".");
}

}  // namespace

bool is_valid_openclaw_user(std::string_view name) {
  if (name.empty() || name.size() > 32 || !is_name_start(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

fs::path home_dir_for_user(std::string_view user, const SetupPaths& paths) {
  const std::string name(user);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwnam_r returns zero with a null result when there is no such user, so both are checked; an
  // unknown user and a failed lookup both fall through to the users root.
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return fs::path(base::to_utf8_lossy(found->pw_dir));
  }
  return paths.users_root / name;
}

std::optional<OwnerCandidate> find_process_user(std::string_view pattern, const SetupPaths& paths) {
  const auto listed = run_listing("pgrep", {"-f", std::string(pattern)}, paths);
  if (!listed) return std::nullopt;
  const std::string_view text = *listed;
  // pgrep prints one process ID per line and the first line is taken, so a listing of 412 and then
  // 977 gives "412". Without a line feed, find returns npos and substr takes the whole text.
  const std::string pid(trim(text.substr(0, text.find('\n'))));
  if (pid.empty()) return std::nullopt;
  const auto owner = run_listing("ps", {"-o", "user=", "-p", pid}, paths);
  if (!owner) return std::nullopt;
  const std::string user(trim(*owner));
  // The process can exit between the two programs, and ps then has no user to print.
  if (user.empty()) return std::nullopt;
  return OwnerCandidate{user, home_dir_for_user(user, paths)};
}

base::Expected<OwnerCandidate, std::string> resolve_plugin_owner(const SetupPaths& paths) {
  if (auto gateway = find_process_user("openclaw gateway", paths)) return *gateway;
  std::vector<OwnerCandidate> owners;
  for (const auto& home : candidate_homes(paths)) {
    if (!has_openclaw_plugins(home)) continue;
    auto owner = path_owner_name(home);
    if (!owner) continue;
    // Homes are merged by owner name, so a user who owns two of them stays one candidate, with the
    // home that was listed first, and does not cause the ambiguity error.
    const bool known = std::any_of(owners.begin(), owners.end(), [&](const auto& o) { return o.user == *owner; });
    if (!known) owners.push_back(OwnerCandidate{*owner, home});
  }
  if (owners.size() == 1) return owners.front();
  if (owners.size() > 1) {
    std::string names;
    for (const auto& owner : owners) names += (names.empty() ? "" : ", ") + owner.user;
    return base::unexpected("Multiple potential plugin owners: " + names + ". Use --openclaw-plugin-user.");
  }
  // Reached when neither route gave a candidate, which includes pgrep failing to start; an unknown
  // home directory becomes ".".
  return OwnerCandidate{current_user_name(paths.env), current_home(paths)};
}

}  // namespace tavrel::zizaru::setup_helper
