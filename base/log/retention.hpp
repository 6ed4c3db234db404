#pragma once
// The retention pass over the log directory, run before a day's file is opened.
//
// Only files named exactly N.YYYY-MM-DD (a real date) are candidates: a user's own file that
// merely begins with N ("notes.txt" beside "notes", or "zizaru.log.bak") is never deleted.

#include "base/log/log_fs.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tavrel::base::log {

inline constexpr std::size_t kLogFilesKept = 6;  // plus the day's file, seven in all

// Receives a whole diagnostic line, final line feed included.
using WarnFn = std::function<void(std::string_view)>;

// Lists `dir`; when it holds more than six dated files, deletes the oldest until six remain.
// Oldest means earliest creation time where the file system reports one, else earliest date in
// the name. Failures are reported through `warn` and never stop the pass.
void retention_pass(LogFs& fs, const std::filesystem::path& dir, std::string_view prefix, const WarnFn& warn);

}  // namespace tavrel::base::log
