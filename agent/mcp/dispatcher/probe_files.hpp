#pragma once
// Reading the small files other programs leave for the probes: whole, on the calling thread, and
// never blocking on something that only looks like a file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tavrel::agent::mcp {

// An open descriptor, closed when it goes away.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of the regular file at `path` (links followed); none when it is missing, is no
// regular file (a directory, a FIFO) or cannot be read.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

// `text` as JSON written by another program: valid UTF-8 and one JSON value, a member repeated
// within an object keeping its last value; none otherwise.
std::optional<nlohmann::ordered_json> parse_foreign_json(std::string_view text);

}  // namespace tavrel::agent::mcp
