#pragma once
// Text helpers of the command line's output.

#include <string>
#include <string_view>

namespace tavrel::zizaru {

// The first `n` code points of valid UTF-8 `text`.
std::string first_code_points(std::string_view text, std::size_t n);

}  // namespace tavrel::zizaru
