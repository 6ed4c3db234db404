#pragma once
// Unicode steps of the inbound text work, on UTF-8 text: lossy decoding, NFKC, full lower-casing.
// Pure functions, safe from any thread; none fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrel::agent::security {

// `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD (valid input is copied as is).
std::string lossy_utf8(std::string_view bytes);
// The full Unicode lower-case mapping (root locale, special casing included).
std::string full_lower(std::string_view text);
// The invisible and direction-control characters that can hide a phrase.
bool is_invisible(std::uint32_t cp);
// Unicode normalisation form NFKC, nothing else (text ICU cannot normalise comes back as it is).
std::string nfkc(std::string_view text);
// Invisible characters removed, then NFKC, then full lower-casing; white space is kept as it is.
std::string normalize_for_scan(std::string_view text);
// Unicode White_Space.
bool is_unicode_space(std::uint32_t cp);

}  // namespace tavrel::agent::security
