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
#include "base/random.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::agent::host_adapters {
namespace fs = std::filesystem;
namespace {

using skills::os_error_text;
using skills::path_text;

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
    for (int attempt = 0; attempt < 16; ++attempt) {
      fs::path dir = parent / (".atomicwrite" + random_suffix());
      if (::mkdir(dir.c_str(), 0700) == 0) return StagingDir(std::move(dir));
      if (errno != EEXIST) return base::unexpected(host_file_errno_text());
    }
    return base::unexpected(std::string("no free temporary directory name"));
  }
  StagingDir(StagingDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  StagingDir& operator=(StagingDir&&) = delete;
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  ~StagingDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

base::Expected<void, std::string> write_and_sync(const fs::path& file, std::string_view text, mode_t mode) {
  base::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::unexpected(host_file_errno_text());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(host_file_errno_text());
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return base::unexpected(host_file_errno_text());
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
  return parent.empty() ? fs::path(".") : parent;
}

base::Expected<void, std::string> replace_with(const fs::path& target, std::string_view text, mode_t mode) {
  const fs::path parent = parent_or_dot(target);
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
  return st.st_mode & 07777;
}

std::string atomic_failure(const fs::path& target, std::string_view cause) {
  return fmt::format("atomic write {}: {}", path_text(target), cause);
}

}  // namespace

fs::path backup_path_for(const fs::path& target) {
  fs::path out = target;
  out += ".tavrel-backup";
  return out;
}

base::Expected<void, std::string> atomic_write_plain(const fs::path& target, std::string_view text) {
  const mode_t mode = existing_mode(target).value_or(0600);
  auto done = replace_with(target, text, mode);
  if (!done) return base::unexpected(atomic_failure(target, done.error()));
  return {};
}

base::Expected<void, std::string> atomic_write(const fs::path& target, std::string_view text,
                                               const BackupPlace& backup, std::optional<std::string_view> previous) {
  if (const auto mode = existing_mode(target)) {
    std::string read;
    if (!previous) {
      auto bytes = read_host_file(target);
      if (!bytes) return base::unexpected(atomic_failure(target, "backup: " + bytes.error()));
      read = std::move(*bytes);
      previous = read;
    }
    const fs::path backup_file =
        backup.folder ? *backup.folder / target.filename() : backup_path_for(target);
    auto saved = replace_with(backup_file, *previous, *mode);
    if (!saved) return base::unexpected(atomic_failure(target, "backup: " + saved.error()));
  }
  return atomic_write_plain(target, text);
}

base::Expected<void, std::string> ensure_parent_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return base::unexpected(fmt::format("mkdir {}: {}", path_text(parent), os_error_text(ec)));
  return {};
}

base::Expected<std::string, std::string> read_host_file(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::unexpected(fmt::format("read {}: {}", path_text(path), host_file_errno_text()));
  // Read straight into a buffer of the file's size: a host file of megabytes grown chunk by chunk
  // would be copied again at every doubling. The loop still runs to end of file, so a file that
  // grows or shrinks meanwhile is read whole all the same.
  struct stat st {};
  std::string out;
  // One byte more than the size, so that the end of file is seen without growing the buffer.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == out.size()) out.resize(out.size() + 65536);
    const ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::unexpected(fmt::format("read {}: {}", path_text(path), host_file_errno_text()));
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace tavrel::agent::host_adapters
