/*
 * Carries out the log's file operations through system calls and hands their failures back as
 * error codes. Opening a file passes its descriptor to an object that closes it on destruction,
 * while the file system object itself holds no state and is shared by all callers.
 */
#include "base/log/log_fs.hpp"

#include "base/log/no_destructor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavrel::base::log {
namespace {

// Must run straight after the failed call, before anything else can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

class FdFile final : public LogFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  ~FdFile() override { ::close(fd_); }
  FdFile(const FdFile&) = delete;
  FdFile& operator=(const FdFile&) = delete;

  std::error_code write(std::string_view data) override {
    // One write may take only part of the data: if 60 of 100 bytes go out, the next round sends
    // the other 40. After an error, an earlier part may already be in the file.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  const int fd_;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

class RealFs final : public LogFs {
 public:
  std::error_code create_directories(const std::filesystem::path& dir) override {
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return ec;
  }

  Expected<std::vector<DirEntry>, std::error_code> list(const std::filesystem::path& dir) override {
    const std::unique_ptr<DIR, DirCloser> d(::opendir(dir.empty() ? "." : dir.c_str()));
    if (!d) return unexpected(last_error());
    const int dfd = ::dirfd(d.get());
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so a
      // value left by an earlier call must be cleared each round.
      errno = 0;
      const dirent* ent = ::readdir(d.get());
      if (ent == nullptr) {
        if (errno != 0) return unexpected(last_error());
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      DirEntry e{std::string(name), false, std::nullopt};
      struct statx sx {};
      // Looked up relative to the open directory, without following links, so a link to a regular
      // file does not count as regular. When the call fails, the entry is still listed, as not
      // regular and without a birth time.
      if (::statx(dfd, ent->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME, &sx) == 0) {
        e.regular = (sx.stx_mask & STATX_TYPE) != 0 && S_ISREG(sx.stx_mode);
        if ((sx.stx_mask & STATX_BTIME) != 0) {
          e.created = SystemTime{std::chrono::duration_cast<SystemTime::duration>(
              std::chrono::seconds{sx.stx_btime.tv_sec} + std::chrono::nanoseconds{sx.stx_btime.tv_nsec})};
        }
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  std::error_code remove(const std::filesystem::path& file) override {
    if (::unlink(file.c_str()) != 0) return last_error();
    return {};
  }

  Expected<std::unique_ptr<LogFile>, std::error_code> open_append(const std::filesystem::path& file) override {
    // O_APPEND puts each write at the file's current end, and O_CLOEXEC closes the descriptor when
    // the process executes another program.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return unexpected(last_error());
    return std::unique_ptr<LogFile>(std::make_unique<FdFile>(fd));
  }
};

}  // namespace

LogFs& real_log_fs() {
  // Never destroyed: the detached writer thread may still rotate while the process exits.
  static NoDestructor<RealFs> fs;
  return fs.get();
}

}  // namespace tavrel::base::log
