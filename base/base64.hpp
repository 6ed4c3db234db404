#pragma once
// Strict Base64 of the standard alphabet (A-Z, a-z, 0-9, "+", "/") with canonical "=" padding:
// white space, the URL-safe alphabet, missing or extra padding, non-zero trailing bits and anything
// after the padding make a text invalid. Texts from hosts and peers are read only in this form, so
// that one content has exactly one text. Pure functions; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel::base {

// The bytes of `text`; none when it is not strict Base64. Allocates the decoded size only.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// The number of bytes base64_decode_strict would give for `text`, or none exactly when it would
// refuse it; reads the text once and allocates nothing, for texts too large to decode.
std::optional<std::size_t> base64_strict_decoded_size(std::string_view text);

}  // namespace tavrel::base
