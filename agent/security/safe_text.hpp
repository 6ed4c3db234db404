#pragma once
// The preview sanitiser: incoming Markdown re-rendered into a reduced form the receiving agent can
// read safely, with links defused, HTML escaped, identifiers masked and technical names rewritten,
// framed by marker lines. Pure functions, safe from any thread; none fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::agent::security {

inline constexpr std::string_view kBeginMarker = "--- BEGIN RECEIVED MESSAGE ---";
inline constexpr std::string_view kEndMarker = "--- END RECEIVED MESSAGE ---";
// Input beyond this many bytes is not rendered (cut at a character boundary).
inline constexpr std::size_t kSafeTextInputLimit = 65536;

// Web addresses, and inline images up to 64 KiB, are allowed; everything else is refused.
bool is_allowed_link_url(std::string_view destination);
// The framed safe text of `text` (invalid UTF-8 is decoded lossily first).
std::string markdown_to_safe_text(std::string_view text);

// The file name part of `name` (after the last '/' and then the last '\'), without C0/C1 controls;
// "file" when nothing is left.
std::string sanitize_file_name(std::string_view name);

}  // namespace tavrel::agent::security
