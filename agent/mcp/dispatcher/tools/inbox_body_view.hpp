#pragma once
// How the inbox shows one message: its text whole or cut to a preview, and a view of an inline
// image. Pure functions; safe from any thread. Texts that are not valid UTF-8 (none come from the
// store, which refuses them) are shown with U+FFFD in place of each bad byte, so a view is always
// valid UTF-8 and never cuts inside a character.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::agent::mcp {

// The cut length in characters applies up to this many characters.
inline constexpr std::uint64_t kInboxPreviewCap = 65'536;
// Base64 texts longer than this are not repeated in a view (the 256 KiB inline cap).
inline constexpr std::size_t kInlineBase64ViewLimit = 349'527;

// Appends to `out` the body members of the inbox: `body_full`; or `body_preview`, `body_length`,
// `body_truncated`, `read_full_hint`; or the nothing-to-show set. `preview_length` is the host's
// cut in characters (capped here), none for the default rule (whole up to 2,048 bytes, else 100
// characters).
void add_inbox_body_view(nlohmann::ordered_json& out, const std::optional<std::string>& text,
                         std::optional<std::uint64_t> preview_length, std::string_view message_id);

// The first `n` characters (Unicode scalar values) of valid UTF-8 `text`.
std::string_view first_characters(std::string_view text, std::uint64_t n);

// The image attachment view of an ImageInline body (its Base64 text).
nlohmann::ordered_json inbox_image_view(std::string_view base64, std::string_view message_id);

// The type named by the first Base64 characters; PDF included, as the inbox has always shown it.
std::string_view inbox_sniffed_type(std::string_view base64);

}  // namespace tavrel::agent::mcp
