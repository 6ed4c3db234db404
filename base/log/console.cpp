/*
 * Sends text straight to file descriptors with write(2), with no buffer of its own to flush.
 * ConsoleSink and write_stderr share one mutex, held until the whole text is written; write_stdout
 * takes no lock.
 */
#include "base/log/console.hpp"

#include "base/log/no_destructor.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace tavrel::base::log {
namespace {

std::mutex& stderr_lock() {
  static NoDestructor<std::mutex> m;
  return m.get();
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing console
    }
    // The kernel may take only part: 4 of 10 bytes written leaves 6 for the next round.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void ConsoleSink::write(std::string_view line) const {
  const std::lock_guard lock(stderr_lock());
  write_all(fd_, line);
}

void write_stderr(std::string_view text) {
  const std::lock_guard lock(stderr_lock());
  write_all(STDERR_FILENO, text);
}

void write_stdout(std::string_view text) { write_all(STDOUT_FILENO, text); }

}  // namespace tavrel::base::log
