#pragma once
// The little Unicode the identity and request services need, without ICU: trimming the 25
// White_Space code points, counting scalar values, and the lower-casing of the spam screen.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::agent {

// `text` without leading and trailing White_Space code points. Invalid UTF-8 is never trimmed.
std::string_view trim_unicode_whitespace(std::string_view text);
// `text` without its leading White_Space code points.
std::string_view trim_unicode_whitespace_start(std::string_view text);

// Unicode scalar values in valid UTF-8 (an invalid byte counts as one).
std::size_t count_scalar_values(std::string_view text);

// The White_Space-separated words of `text` joined by single spaces: runs of white space (line
// breaks included) become one space, and none is left at either end. An invalid byte is a letter.
std::string collapse_unicode_whitespace(std::string_view text);

// `text` when it has at most `max` scalar values, else its first `max` followed by "…" (U+2026).
// An invalid byte counts as one.
std::string cut_with_ellipsis(std::string_view text, std::size_t max);

// ASCII letters lower-cased and U+212A KELVIN SIGN turned into "k"; everything else unchanged. For
// the ten spam keywords this gives the verdicts of full Unicode lower-casing.
std::string spam_screen_lower(std::string_view text);

}  // namespace tavrel::agent
