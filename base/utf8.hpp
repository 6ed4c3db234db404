#pragma once
// UTF-8 well-formedness: overlong forms, surrogates and code points past U+10FFFF are refused.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrel::base {

// Length of the well-formed sequence starting at `p` (1 to 4), with its code point in `cp`; 0 when
// the bytes from `p` up to `end` do not start with one. `p` must be below `end`.
std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end, std::uint32_t& cp);

bool is_valid_utf8(std::string_view text);

// The bytes as UTF-8 text for a message: each byte that does not start a well-formed sequence
// becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

}  // namespace tavrel::base
