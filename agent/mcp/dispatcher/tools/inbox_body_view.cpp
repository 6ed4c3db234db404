/*
 * Decides how much of a message an inbox entry shows: a short text whole, a longer one as a cut
 * with its length and a hint for getting the rest, an image as a small object with or without its
 * data. Text results are written into the caller's object, image results are returned. Limits for
 * showing a text whole count bytes, while cuts count characters, so no cut splits a valid UTF-8
 * sequence.
 */
#include "agent/mcp/dispatcher/tools/inbox_body_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

constexpr std::size_t kDefaultWholeBytes = 2'048;
constexpr std::uint64_t kDefaultCutCharacters = 100;
// Appears only in the hint's wording; whether an image is inlined is decided by
// kInlineBase64ViewLimit, on the encoded size. The two must be changed together for the hint to
// stay true.
constexpr std::size_t kInlineCapBytes = 262'144;

void add_cut(ordered_json& out, std::string_view preview, std::size_t length, std::string_view message_id) {
  out["body_preview"] = preview;
  out["body_length"] = length;
  out["body_truncated"] = true;
  out["read_full_hint"] = fmt::format(
      "Call `tavrel_message_read` with message_id={} to fetch the full body, or re-request inbox with "
      "preview_length ≥ {}.",
      message_id, length);
}

}  // namespace

// The result is a view into `text` and must not outlive it. A byte that starts no valid sequence
// counts as one character, which also keeps the loop moving forward.
std::string_view first_characters(std::string_view text, std::uint64_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* at = p;
  for (std::uint64_t taken = 0; taken < n && at < end; ++taken) {
    std::uint32_t cp = 0;
    const std::size_t len = base::utf8_sequence_length(at, end, cp);
    at += len == 0 ? 1 : len;
  }
  return text.substr(0, static_cast<std::size_t>(at - p));
}

void add_inbox_body_view(ordered_json& out, const std::optional<std::string>& stored,
                         std::optional<std::uint64_t> preview_length, std::string_view message_id) {
  // The stored text is read where it lies; only a text with bad bytes gets its repaired copy.
  std::string repaired;
  // `text` points at the stored string or at `repaired`, which is declared outside the branch
  // because the previews below view into it. Lengths are those of the repaired text when there is
  // one.
  const std::string* text = stored ? &*stored : nullptr;
  if (text && !base::is_valid_utf8(*text)) {
    repaired = base::to_utf8_lossy(*text);
    text = &repaired;
  }
  const std::size_t length = text ? text->size() : 0;
  if (preview_length) {
    const std::uint64_t n = std::min(*preview_length, kInboxPreviewCap);
    // With a limit of 10, a 5-byte text is given whole; with 3 it is cut after three characters. A
    // limit of 0, an empty text and a missing one all take the cut form with an empty preview.
    if (n > 0 && text && !text->empty() && text->size() <= n) {
      out["body_full"] = *text;
    } else {
      add_cut(out, text ? first_characters(*text, n) : std::string_view{}, length, message_id);
    }
    return;
  }
  // Without a limit, missing text gets the preview keys but no hint, whereas stored empty text is
  // given as an empty `body_full`.
  if (!text) {
    out["body_preview"] = "";
    out["body_length"] = 0;
    out["body_truncated"] = true;
  } else if (text->size() <= kDefaultWholeBytes) {
    out["body_full"] = *text;
  } else {
    add_cut(out, first_characters(*text, kDefaultCutCharacters), length, message_id);
  }
}

// Judges by the first encoded characters, so nothing has to be decoded; an empty or unknown start
// gives the general binary type.
std::string_view inbox_sniffed_type(std::string_view base64) {
  if (base64.starts_with("iVBOR")) return "image/png";
  if (base64.starts_with("/9j/")) return "image/jpeg";
  if (base64.starts_with("R0lGOD")) return "image/gif";
  if (base64.starts_with("UklGR")) return "image/webp";
  if (base64.starts_with("JVBERi")) return "application/pdf";
  return "application/octet-stream";
}

ordered_json inbox_image_view(std::string_view base64, std::string_view message_id) {
  // Four base64 characters stand for three bytes, and padding is not subtracted: eight characters
  // give 6 even if they end in "==" and hold 4 bytes.
  const std::size_t decoded = base64.size() / 4 * 3;
  const bool oversize = base64.size() > kInlineBase64ViewLimit;
  ordered_json view;
  view["kind"] = "image";
  view["content_type"] = inbox_sniffed_type(base64);
  view["decoded_bytes"] = decoded;
  // Bad UTF-8 is kept out because nlohmann's dump throws on it by default. In that case the data
  // is null while `oversize` stays false and no hint is given.
  if (oversize || !base::is_valid_utf8(base64)) {
    view["bytes_b64"] = nullptr;
  } else {
    view["bytes_b64"] = base64;
  }
  view["oversize"] = oversize;
  if (oversize) {
    view["read_hint"] = fmt::format(
        "Attachment {} bytes exceeds {} inline cap; call tavrel_message_read(message_id={}, include_raw:true) to "
        "fetch.",
        decoded, kInlineCapBytes, message_id);
  } else {
    view["read_hint"] = nullptr;
  }
  return view;
}

}  // namespace tavrel::agent::mcp
