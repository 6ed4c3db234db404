#pragma once
// A whole file's bytes, read through one descriptor: no stream state, no size guess, a read
// interrupted by a signal resumed. Blocking; for files the caller knows to be small enough to hold.
// Also whether a path's status can be read at all.

#include <filesystem>
#include <string>
#include <system_error>

#include "base/expected.hpp"

namespace tavrel::base {

// The file's bytes, or the system's error for the open or the read that failed.
Expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// Whether stat() succeeds on `path` (links followed): something is there that this process may look at.
bool status_readable(const std::filesystem::path& path);

}  // namespace tavrel::base
