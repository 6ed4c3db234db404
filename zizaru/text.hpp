#pragma once
// Text helpers of the command line's output.

#include <string>
#include <string_view>

namespace tavrel::zizaru {

// `bytes` as UTF-8, each maximal ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The first `n` code points of valid UTF-8 `text`.
std::string first_code_points(std::string_view text, std::size_t n);

}  // namespace tavrel::zizaru
