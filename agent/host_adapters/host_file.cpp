/*
 * Replaces files through a staged copy and a rename, so a reader sees either the old bytes or the
 * new ones. atomic_write finds the real file behind a link, saves its previous bytes, and replaces
 * it last, so a failure on the way stops before the target is changed. Target and backup both go
 * through replace_with, which combines StagingDir, write_and_sync, the rename and a directory
 * sync. Failures travel up as text, and the public writers add the target's path.
 */
#include "agent/host_adapters/host_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "agent/skills/package.hpp"
#include "base/file_bytes.hpp"
#include "base/random.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent::host_adapters {
namespace fs = std::filesystem;
namespace {

using skills::os_error_text;
using skills::path_text;

// Reads errno, so it must be called straight after the failing call, before another one can
// overwrite it.
std::string host_file_errno_text() { return os_error_text({errno, std::generic_category()}); }

std::string random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<std::uint8_t, 6> bytes{};
  base::random_bytes(bytes);
  std::string out;
  for (const auto byte : bytes) out.push_back(kAlphabet[byte % kAlphabet.size()]);
  return out;
}

// The hidden directory the new text is staged in; removed with whatever it holds when it goes away.
class StagingDir {
 public:
  static base::Expected<StagingDir, std::string> create(const fs::path& parent) {
    // mkdir fails on a name already taken, so success means the directory is this call's own. A
    // collision draws a new suffix; another error, such as a parent that is not writable, ends the
    // loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path dir = parent / (".atomicwrite" + random_suffix());
      if (::mkdir(dir.c_str(), 0700) == 0) return StagingDir(std::move(dir));
      if (errno != EEXIST) return base::unexpected(host_file_errno_text());
    }
    return base::unexpected(std::string("no free temporary directory name"));
  }
  // Empties the source's path, so the destructor of the moved-from object does nothing; otherwise
  // it would remove the directory while it is still in use.
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    // Empty once its file was renamed into place: one call then, the whole walk only after a failure.
    if (::rmdir(path_.c_str()) == 0) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

base::Expected<void, std::string> write_and_sync(const fs::path& file, std::string_view text, mode_t mode) {
  // Starts at 0600 and gets its final mode after the text is written, so a wider mode does not
  // apply to a partial file. fchmod also ignores the umask, which a mode given to open would not.
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::unexpected(host_file_errno_text());
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked, so the loop goes on from `done`; an interrupted call
    // is repeated.
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(host_file_errno_text());
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return base::unexpected(host_file_errno_text());
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete contents.
  if (::fsync(fd.get()) != 0) return base::unexpected(host_file_errno_text());
  return {};
}

void sync_directory(const fs::path& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The rename is done; a directory that cannot be synced leaves the new file in place all the same.
  if (fd) (void)::fsync(fd.get());
}

fs::path parent_or_dot(const fs::path& target) {
  const fs::path parent = target.parent_path();
  // A bare "settings.json" has an empty parent path, which mkdir and open would refuse.
  return parent.empty() ? fs::path(".") : parent;
}

base::Expected<void, std::string> replace_with(const fs::path& target, std::string_view text, mode_t mode) {
  const fs::path parent = parent_or_dot(target);
  // Staged in the target's own directory because rename cannot cross file systems. The object
  // lives until this function returns, so its destructor also clears the temporary file after a
  // failed write or rename.
  auto staging = StagingDir::create(parent);
  if (!staging) return base::unexpected(std::move(staging).error());
  const fs::path temp = staging->path() / "tmpfile.tmp";
  if (auto written = write_and_sync(temp, text, mode); !written) return written;
  if (::rename(temp.c_str(), target.c_str()) != 0) return base::unexpected(host_file_errno_text());
  sync_directory(parent);
  return {};
}

std::optional<mode_t> existing_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Keeps the set-user-ID, set-group-ID and sticky bits along with the nine permission bits.
  return st.st_mode & 07777;
}

std::string atomic_failure(const fs::path& target, std::string_view cause) {
  return fmt::format("atomic write {}: {}", path_text(target), cause);
}

bool entry_exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link at a backup's name counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

// The file a write replaces: `target` itself, or the file a symbolic link at `target` names at
// the end of its chain, so that the new bytes go where the link points and the link stays a link.
base::Expected<fs::path, std::string> write_place(const fs::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  std::error_code ec;
  fs::path resolved = fs::canonical(target, ec);
  if (!ec) return resolved;
  // read_symlink below overwrites ec, and the message needs the reason canonical failed.
  const std::error_code resolving = ec;
  fs::path named = fs::read_symlink(target, ec);
  // A relative link is read from the directory that holds it: "/a/b/link" naming "../c" is shown
  // as "/a/b/../c".
  if (!ec && named.is_relative()) named = parent_or_dot(target) / named;
  const std::string why = resolving == std::errc::no_such_file_or_directory
                              ? std::string("which does not exist")
                              : "which cannot be followed: " + os_error_text(resolving);
  return base::unexpected(fmt::format("{} is a symbolic link to {}, {}", path_text(target), path_text(named), why));
}

// Keeps the bytes a file had before its first replacement, once: created exclusively beside it
// with its mode, never replaced. A file that could not be finished is taken away again.
base::Expected<void, std::string> keep_original(const fs::path& original, std::string_view bytes, mode_t mode) {
  base::UniqueFd fd(::open(original.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return {};  // another writer kept it first
    return base::unexpected(host_file_errno_text());
  }
  std::size_t done = 0;
  // Holds the first errno, since the later close and unlink may change it.
  int failure = 0;
  while (done < bytes.size() && failure == 0) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (failure == 0 && ::fchmod(fd.get(), mode) != 0) failure = errno;
  if (failure == 0 && ::fsync(fd.get()) != 0) failure = errno;
  if (failure != 0) {
    // A partial file left here would last: later writers would take its presence to mean the
    // original had been kept.
    fd.reset();
    ::unlink(original.c_str());
    return base::unexpected(os_error_text({failure, std::generic_category()}));
  }
  sync_directory(parent_or_dot(original));
  return {};
}

base::Expected<void, std::string> replace_at(const fs::path& place, std::string_view text) {
  // 0600 applies when stat finds no file at `place`.
  const mode_t mode = existing_mode(place).value_or(0600);
  return replace_with(place, text, mode);
}

}  // namespace

fs::path backup_path_for(const fs::path& target) {
  fs::path out = target;
  // += extends the file name and keeps its extension: "settings.json" becomes
  // "settings.json.tavrel-backup". The / operator would add a path component instead.
  out += ".tavrel-backup";
  return out;
}

fs::path original_path_for(const fs::path& target) {
  fs::path out = target;
  out += ".tavrel-original";
  return out;
}

base::Expected<void, std::string> atomic_write_plain(const fs::path& target, std::string_view text) {
  auto done = replace_at(target, text);
  if (!done) return base::unexpected(atomic_failure(target, done.error()));
  return {};
}

base::Expected<void, std::string> atomic_write(const fs::path& target, std::string_view text,
                                               const BackupPlace& backup, std::optional<std::string_view> previous) {
  // From here on the work is done on the resolved file, while the messages keep naming the path
  // the caller gave.
  auto place = write_place(target);
  if (!place) return base::unexpected(atomic_failure(target, place.error()));
  // With no file there yet there is nothing to save, and the backup steps are skipped.
  if (const auto mode = existing_mode(*place)) {
    std::string read;
    if (!previous) {
      auto bytes = read_host_file(*place);
      if (!bytes) return base::unexpected(atomic_failure(target, "backup: " + bytes.error()));
      read = std::move(*bytes);
      // `previous` is now a view into `read`, which is declared outside the inner block so that it
      // lives until the backups are written.
      previous = read;
    }
    // With a backup folder no original is kept, since that copy would put the bytes beside the
    // target.
    if (!backup.folder) {
      const fs::path original = original_path_for(*place);
      // A backup already there means an earlier write came first: the first bytes are gone by then.
      if (!entry_exists(original) && !entry_exists(backup_path_for(*place))) {
        auto kept = keep_original(original, *previous, *mode);
        if (!kept) return base::unexpected(atomic_failure(target, "backup: " + kept.error()));
      }
    }
    // The name comes from the resolved file: a link "a.json" to "b.json" is saved as "b.json" in
    // the folder.
    const fs::path backup_file = backup.folder ? *backup.folder / place->filename() : backup_path_for(*place);
    // Being staged as well, the new backup replaces the older one in a single step, and a failure
    // before the rename leaves the older one in place.
    auto saved = replace_with(backup_file, *previous, *mode);
    if (!saved) return base::unexpected(atomic_failure(target, "backup: " + saved.error()));
  }
  auto done = replace_at(*place, text);
  if (!done) return base::unexpected(atomic_failure(target, done.error()));
  return {};
}

base::Expected<void, std::string> ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  // Directories that already exist are no error, so repeated calls are harmless.
  fs::create_directories(parent, ec);
  if (ec) return base::unexpected(fmt::format("mkdir {}: {}", path_text(parent), os_error_text(ec)));
  return {};
}

base::Expected<std::string, std::string> read_host_file(const fs::path& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) return base::unexpected(fmt::format("read {}: {}", path_text(path), os_error_text(bytes.error())));
  return std::move(*bytes);
}

}  // namespace tavrel::agent::host_adapters
