#include "agent/mcp/dispatcher/path_safety.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <vector>

#include "agent/core/data_dir.hpp"
#include "agent/security/unicode.hpp"
#include "base/home_dir.hpp"

namespace tavrel::agent::mcp {
namespace fs = std::filesystem;
namespace {

// Tried in this order; each matches anywhere in a lower-cased path text.
constexpr std::array<std::string_view, 16> kDenyPatterns{
    "/.ssh/",
    "/.aws/",
    "/.gnupg/",
    "/.config/gcloud/",
    "/.docker/",
    "/.kube/",
    "/.netrc",
    "/.gitconfig",
    "/keychain-db",
    "/library/keychains/",
    "/secret-service/",
    "/.tavrel/",
    "/etc/shadow",
    "/etc/ssh/",
    // The environment of the daemon and of every MCP server can hold the master passphrase and the
    // admin token.
    "/proc/",
    "/.local/share/keyrings/",
};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// The canonical absolute form of an existing path, as text (bytes that are not UTF-8 replaced).
std::optional<std::string> canonical_text(std::string_view path) {
  // realpath stops at a NUL byte and would answer for a different path.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string terminated(path);
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(terminated.c_str(), nullptr));
  if (!resolved) return std::nullopt;
  return security::lossy_utf8(resolved.get());
}

// Lower-cased, ending in "/": the form in which a directory named by its own path still contains
// the pattern that protects what is inside it.
std::string comparable(std::string_view text) {
  std::string lowered = security::full_lower(text);
  if (lowered.empty() || lowered.back() != '/') lowered.push_back('/');
  return lowered;
}

// The data directory as a pattern; none when "/.tavrel/" already covers it.
std::optional<std::string> data_dir_pattern(const DataDirProvider& data_dir) {
  const fs::path dir = data_dir();
  std::optional<std::string> text = canonical_text(dir.native());
  if (!text) {
    // A directory that does not exist yet is still protected, and a relative one must not match a
    // component that merely ends like it.
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    text = security::lossy_utf8((ec ? dir : absolute.lexically_normal()).native());
  }
  std::string pattern = comparable(*text);
  if (pattern.find("/.tavrel/") != std::string::npos) return std::nullopt;
  return pattern;
}

fs::path canonical_or_same(const fs::path& path) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return path;
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(native.c_str(), nullptr));
  return resolved ? fs::path(resolved.get()) : path;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return !path.empty() && path.native().find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0;
}

// Path components without the empty and "." ones that trailing or doubled slashes leave.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".") out.push_back(part.native());
  }
  return out;
}

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  const std::vector<std::string> whole = components(path);
  const std::vector<std::string> head = components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

}  // namespace

DataDirProvider process_data_dir_provider() {
  return [] { return resolve_data_dir(); };
}

std::optional<std::string> check_path_allowed(std::string_view path, const DataDirProvider& data_dir) {
  if (path.find("..") != std::string_view::npos) return std::string(kParentTraversalRefusal);
  const std::string lowered = comparable(path);
  const std::optional<std::string> canonical = canonical_text(path);
  const std::optional<std::string> canonical_lowered =
      canonical ? std::optional<std::string>(comparable(*canonical)) : std::nullopt;
  const auto contains = [&](std::string_view pattern) {
    return lowered.find(pattern) != std::string::npos ||
           (canonical_lowered && canonical_lowered->find(pattern) != std::string::npos);
  };
  for (std::string_view pattern : kDenyPatterns) {
    if (contains(pattern)) return std::string(pattern);
  }
  if (std::optional<std::string> own = data_dir_pattern(data_dir); own && contains(*own)) return own;
  return std::nullopt;
}

std::optional<std::string> check_path_allowed(std::string_view path) {
  return check_path_allowed(path, process_data_dir_provider());
}

bool is_within_home(std::string_view path, const base::EnvReader& env) {
  const std::optional<fs::path> home = base::home_directory(env);
  if (!home) return false;
  const fs::path canonical_home = canonical_or_same(*home);
  fs::path candidate{std::string(path)};
  while (!exists_following_links(candidate)) {
    fs::path parent = candidate.parent_path();
    if (candidate.empty() || parent == candidate) return false;
    candidate = std::move(parent);
  }
  return starts_with_components(canonical_or_same(candidate), canonical_home);
}

bool is_within_home(std::string_view path) { return is_within_home(path, base::process_env_reader()); }

}  // namespace tavrel::agent::mcp
