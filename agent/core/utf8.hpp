#pragma once
// UTF-8 well-formedness (no overlongs, no surrogates, nothing above U+10FFFF).

#include <string_view>

namespace tavrel::agent {

bool is_valid_utf8(std::string_view text);

}  // namespace tavrel::agent
