#pragma once
// A path as messages and reports show it: its bytes as UTF-8 text, each byte that does not start a
// well-formed sequence replaced by U+FFFD.

#include <filesystem>
#include <string>

#include "base/utf8.hpp"

namespace tavrel::base {

inline std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace tavrel::base
