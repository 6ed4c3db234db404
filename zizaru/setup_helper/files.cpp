/*
 * Replaces a host file by renaming a finished sibling over it, and holds the helper's path, text
 * and account lookups. write_via_temp_file works in a fixed order: create the parent, back up the
 * previous file, fill and sync the sibling, rename it, sync the directory. A failure before the
 * rename leaves the destination as it was. ensure_data_dir_writable tests a directory by creating
 * a file in it and turns a failure into advice through data_dir_access_error. The functions keep
 * no state between calls.
 */
#include "zizaru/setup_helper/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "agent/host_adapters/host_file.hpp"
#include "base/path_text.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace tavrel::zizaru::setup_helper {
namespace fs = std::filesystem;
namespace {

std::string errno_text() { return base::os_error_text(errno); }

// getpwuid_r stores the strings of `entry` in `buffer`, so the name has to be copied out before
// the function returns. A lookup that succeeds without a match returns 0 and leaves `found` null,
// hence the separate test.
std::optional<std::string> password_name(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return std::nullopt;
  }
  return base::to_utf8_lossy(found->pw_name);
}

// Copies the previous file to its backup sibling through the host writer, then gives the copy the
// original's mode: a backup of a 0600 file holding tokens must not be readable by others.
base::Expected<void, std::string> back_up(const fs::path& path, mode_t mode) {
  auto previous = agent::host_adapters::read_host_file(path);
  if (!previous) return base::unexpected("failed to back up " + path.string() + ": " + previous.error());
  const fs::path backup = agent::host_adapters::backup_path_for(path);
  auto written = agent::host_adapters::atomic_write_plain(backup, *previous);
  if (!written) return base::unexpected("failed to back up " + path.string() + ": " + written.error());
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  if (::chmod(backup.c_str(), mode & 07777) != 0) {
    return base::unexpected("failed to back up " + path.string() + ": " + errno_text());
  }
  return {};
}

// One write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated; a result of 0 counts as failure, which keeps the loop
// from spinning.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The private sibling: created fresh (never through a link left there), filled, synced, then given
// the mode the destination should have.
base::Expected<void, std::string> fill_temp(const fs::path& temp, std::string_view bytes, mode_t mode) {
  const auto failure = [&temp] { return base::unexpected("failed to write " + temp.string() + ": " + errno_text()); };
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return failure();
  // O_EXCL fails if something reappeared under this name after the unlink. The mode is 0600 while
  // the bytes go in, and fchmod then sets the final mode exactly, which open could not do because
  // the umask applies to it.
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return failure();
  if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0 || ::fchmod(fd.get(), mode & 07777) != 0) {
    // The message is built before the unlink, which may change errno.
    auto error = failure();
    (void)::unlink(temp.c_str());
    return error;
  }
  return {};
}

// A rename is durable only once its directory is synced. This is best effort, because the new file
// is already in place. A bare file name has an empty parent, which means the current directory.
void sync_dir(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

std::string user_for_text(const base::EnvReader& env) {
  auto user = base::utf8_env(env, "USER");
  return user ? *user : "<unknown>";
}

}  // namespace

bool names_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool names_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For two spaces, "a b" and a newline, the first kept index is 2 and the last is 4, so the
  // length is 4 - 2 + 1 = 3. The result points into `text` and must not outlive it.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

fs::path temp_sibling(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension("tmp");
  return temp;
}

base::Expected<void, std::string> write_via_temp_file(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code error;
    fs::create_directories(parent, error);
    if (error) return base::unexpected("failed to create dir " + parent.string() + ": " + base::os_error_text(error));
  }
  mode_t mode = 0600;
  struct stat previous {};
  // Only an existing regular file is backed up and passes on its mode: st_mode 0100640 gives 0640.
  // If the backup fails, the destination is not touched.
  if (::stat(path.c_str(), &previous) == 0 && S_ISREG(previous.st_mode)) {
    mode = previous.st_mode & 07777;
    if (auto saved = back_up(path, mode); !saved) return saved;
  }
  const fs::path temp = temp_sibling(path);
  if (auto filled = fill_temp(temp, bytes, mode); !filled) return filled;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return base::unexpected("failed to rename to " + path.string() + ": " + errno_text());
  }
  sync_dir(parent);
  return {};
}

std::string data_dir_access_error(const std::error_code& error, const fs::path& path, std::string_view verb,
                                  const base::EnvReader& env) {
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  const std::string user = user_for_text(env);
  const std::string shown = base::path_text(path);
  std::string detail;
  // Ownership advice fits only EACCES and EPERM. Other errors, such as a read-only file system,
  // get the hint about the parent directory instead.
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    detail = "this user (uid=" + uid + " gid=" + gid + " USER=" + user + ") cannot " + std::string(verb) + " " + shown +
             "; to recover, run: sudo chown -R " + uid + ":" + gid + " " + shown +
             " (or re-run the installer as the user who owns this path)";
  } else {
    detail = "verify the parent directory exists and is writable, then re-run install; current user uid=" + uid +
             " gid=" + gid + " USER=" + user;
  }
  return "failed to " + std::string(verb) + " data dir " + shown + ": " + base::os_error_text(error) + ". " + detail;
}

base::Expected<void, std::string> ensure_data_dir_writable(const fs::path& data_dir, const base::EnvReader& env) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return base::unexpected(data_dir_access_error(error, data_dir, "create", env));
  // create_directories also succeeds for an existing directory that this user cannot write to, so
  // only creating a file proves access. The process id keeps concurrent helpers from sharing a
  // probe file.
  const fs::path probe = data_dir / (".tavrel-w58-preflight." + std::to_string(::getpid()));
  base::UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    // errno is saved first, since the unlink below may overwrite it.
    const std::error_code write_error(errno, std::generic_category());
    (void)::unlink(probe.c_str());
    return base::unexpected(data_dir_access_error(write_error, data_dir, "write into", env));
  }
  fd.reset();
  (void)::unlink(probe.c_str());
  return {};
}

std::string launchctl_load_error(std::string_view error) {
  return "failed to run launchctl load: " + std::string(error);
}

std::vector<OpenclawConfigCandidate> openclaw_config_candidates(const fs::path& home) {
  return {{home / ".openclaw" / "openclaw.json", McpLayout::kNested},
          {home / ".openclaw" / "config.json", McpLayout::kFlat},
          {home / ".config" / "openclaw" / "config.json", McpLayout::kFlat}};
}

std::optional<OpenclawConfigCandidate> locate_openclaw_config(const std::optional<fs::path>& home,
                                                              const std::optional<fs::path>& fallback_home) {
  // The fallback replaces a missing home only; a home without any configuration file still wins
  // over it.
  const std::optional<fs::path> chosen = home ? home : fallback_home;
  if (!chosen) return std::nullopt;
  const auto candidates = openclaw_config_candidates(*chosen);
  for (const auto& candidate : candidates) {
    std::error_code error;
    if (fs::is_regular_file(candidate.path, error)) return candidate;
  }
  // With no file present the caller gets the path and layout for a new one, so the order of the
  // candidates also decides the default: the nested openclaw.json.
  return candidates.front();
}

std::optional<std::string> path_owner_name(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return password_name(info.st_uid);
}

std::string current_user_name(const base::EnvReader& env) {
  if (auto name = password_name(::geteuid())) return *name;
  if (auto user = base::utf8_env(env, "USER")) return *user;
  if (auto user = base::utf8_env(env, "USERNAME")) return *user;
  return "unknown";
}

}  // namespace tavrel::zizaru::setup_helper
