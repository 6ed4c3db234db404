#pragma once
// The file-system edge of the file output: the few operations set-up, retention and rotation
// need. Tests substitute an implementation that fails on purpose, because the usual way to make a
// directory unreadable (permission bits) does not stop a process running as root.
//
// real_log_fs() is stateless and safe from any thread.

#include "base/expected.hpp"
#include "base/time.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tavrel::base::log {

// An open file that appends. Owned by the writer thread alone.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes all of `data` or reports the error that stopped it.
  virtual std::error_code write(std::string_view data) = 0;
};

struct DirEntry {
  std::string name;                    // raw bytes of the name
  bool regular = false;                // a regular file, not followed through links
  std::optional<SystemTime> created;   // birth time, where the file system records one
};

class LogFs {
 public:
  virtual ~LogFs() = default;
  // Creates `dir` and its missing parents (mode 0777 before the umask). Empty means the current
  // directory and succeeds.
  virtual std::error_code create_directories(const std::filesystem::path& dir) = 0;
  // Lists `dir` (empty: the current directory) without "." and "..".
  virtual Expected<std::vector<DirEntry>, std::error_code> list(const std::filesystem::path& dir) = 0;
  virtual std::error_code remove(const std::filesystem::path& file) = 0;
  // Opens `file` for appending, creating it with mode 0666 before the umask.
  virtual Expected<std::unique_ptr<LogFile>, std::error_code> open_append(const std::filesystem::path& file) = 0;
};

LogFs& real_log_fs();

}  // namespace tavrel::base::log
