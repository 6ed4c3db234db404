#pragma once
// UTF-8 well-formedness: overlong forms, surrogates and code points past U+10FFFF are refused.

#include <cstddef>
#include <cstdint>
#include <optional>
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
// `text` with A to Z lowered and every other byte as it was.
std::string ascii_lower(std::string_view text);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Where a text stops being UTF-8: the index of the first bad byte and the length (1 to 3) of the
// bad sequence there, or no length when the text ends inside a sequence that was well formed so far.
struct Utf8Error {
  std::size_t index = 0;
  std::optional<std::size_t> bad_length;
};
// Nothing for well-formed UTF-8.
std::optional<Utf8Error> utf8_error(std::string_view text);
// "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error_text(const Utf8Error& error);

}  // namespace tavrel::base
