#pragma once
// Blocking reads and writes of whole lines on pipes and sockets, for the rows that drive a running
// loop from the benchmark's thread. A short or failed transfer aborts: a row must not print a figure
// for work that did not happen.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavrel::bench {

// A pipe whose ends are closed on exec.
inline std::array<int, 2> make_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) std::abort();
  return ends;
}

// A pipe whose buffer holds a whole tools/list answer, so that a writer never waits for the reader.
inline std::array<int, 2> make_wide_pipe() {
  std::array<int, 2> ends = make_pipe();
  if (::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) < (1 << 20)) std::abort();
  return ends;
}

inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads a descriptor until a given number of line feeds have come; what follows them is kept for
// the next call.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The bytes of the next `lines` lines, their line feeds included; valid until the next call.
  std::string_view read(int lines) {
    const std::string_view got = read_or_end(lines);
    if (got.empty()) std::abort();
    return got;
  }

  // The same, or nothing when the descriptor ends (or fails) before them.
  std::string_view read_or_end(int lines) {
    pending_.erase(0, taken_);
    taken_ = 0;
    std::size_t scanned = 0;
    for (int found = 0; found < lines;) {
      const auto newline = pending_.find('\n', scanned);
      if (newline != std::string::npos) {
        ++found;
        scanned = newline + 1;
        continue;
      }
      scanned = pending_.size();
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n <= 0) return {};
      pending_.append(buffer_.data(), static_cast<std::size_t>(n));
    }
    taken_ = scanned;
    return std::string_view(pending_).substr(0, scanned);
  }

 private:
  int fd_;
  std::string pending_;
  std::size_t taken_ = 0;
  std::array<char, 65536> buffer_{};
};

}  // namespace tavrel::bench
