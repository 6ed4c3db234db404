#include "base/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace tavrel::base {

Expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(std::error_code(errno, std::generic_category()));
  // Read straight into a buffer of the file's size, one byte more so that the end of the file is
  // seen without growing it: a file of megabytes grown chunk by chunk would be copied again at every
  // doubling. The loop still runs to the end, so a file that grows or shrinks meanwhile is read whole.
  struct stat st {};
  std::string bytes;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) bytes.resize(bytes.size() + 65536);
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(std::error_code(errno, std::generic_category()));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

bool status_readable(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace tavrel::base
