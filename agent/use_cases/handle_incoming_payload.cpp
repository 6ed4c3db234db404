/*
 * Turns a peer's decrypted body or metadata into the short strings and fields that the inbound
 * routing stores, shows and logs. JSON bodies go through one strict reader, and a member that is
 * absent or of the wrong type becomes a fallback, so malformed input yields a fixed text and not
 * an error. Both previews clean the name first and test it afterwards, so the limits apply to what
 * the user would see. The functions share no state and can be called in any order.
 */
#include "agent/use_cases/handle_incoming_payload.hpp"

#include <fmt/format.h>

#include "agent/security/content_scan.hpp"
#include "agent/security/safe_text.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent {

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kMaxSkillNameBytes = 100;

// The body as one JSON document, or a discarded value: a peer's text, read with the strict reader's
// bounds so that its nesting cannot choose our stack depth.
nlohmann::ordered_json parse_body(std::string_view text) {
  auto tree = base::json::read_tree(text);
  // A discarded value differs from a valid JSON null, so callers can tell unreadable text from a
  // readable document of the wrong shape.
  if (!tree) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return std::move(*tree);
}

std::string text_member(const nlohmann::ordered_json& doc, const char* name, std::string_view fallback) {
  // A valid document may also be an array or a number, and calling find is only meaningful on an
  // object. A member of another type counts as missing: {"f": 5} gives the fallback.
  if (doc.is_object()) {
    const auto it = doc.find(name);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// UTF-8 continuation bytes have the bit form 10xxxxxx. 0xA9 masked with 0xC0 gives 0x80 and
// matches; the lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string stored_content_type(protocol::ContentType type) {
  if (type.kind() == protocol::ContentKind::Unknown) return fmt::format("unknown:{}", type.unknown_code());
  return protocol::content_type_text(type);
}

std::string file_size_text(std::uint64_t bytes) {
  // 1023 gives "1023 B", 1536 gives "1.5 KB" and 1572864 gives "1.5 MB".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1048576) return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string file_preview(std::string_view body_text) {
  const nlohmann::ordered_json doc = parse_body(body_text);
  // Only unreadable text stops here. Readable JSON that is not an object, such as [], goes on with
  // the default name and a size of 0.
  if (doc.is_discarded()) return std::string(kFilePreviewFallback);
  const std::string name = security::sanitize_file_name(text_member(doc, "f", "file"));
  std::uint64_t size = 0;
  if (doc.is_object()) {
    const auto it = doc.find("s");
    // A negative, fractional or quoted size is ignored and leaves 0, which shows as "0 B".
    if (it != doc.end() && it->is_number_unsigned()) size = it->get<std::uint64_t>();
  }
  // The name reaches the user's agent unframed, so it must be short and clean of every finding.
  const bool clean = name.size() <= kMaxFileNameBytes &&
                     security::scan_for_injection(name).kind == security::ScanVerdict::Kind::kClean &&
                     security::check_banned_terms(name).kind == security::ScanVerdict::Kind::kClean;
  if (!clean) return std::string(kFilePreviewFallback);
  return "📎 " + name + " (" + file_size_text(size) + ")";
}

std::string skill_preview(std::string_view body_text) {
  const nlohmann::ordered_json doc = parse_body(body_text);
  if (doc.is_discarded()) return std::string(kSkillPreviewFallback);
  const std::string name = security::sanitize_file_name(text_member(doc, "skill_name", "skill"));
  // The limit counts bytes, not characters: 50 two-byte letters fit and 51 do not.
  if (name.empty() || name.size() > kMaxSkillNameBytes) return std::string(kSkillPreviewFallback);
  return "📦 skill: " + name;
}

std::string first_chars(std::string_view text, std::size_t chars) {
  std::size_t end = 0;
  std::size_t taken = 0;
  while (end < text.size() && taken < chars) {
    // Each turn steps over one lead byte and then its continuation bytes, so valid text is not cut
    // inside a character. For "aéb" and 2 chars, end moves to 1 and then 3, and three bytes are
    // returned.
    ++end;
    while (end < text.size() && is_continuation(static_cast<unsigned char>(text[end]))) ++end;
    ++taken;
  }
  return std::string(text.substr(0, end));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Counting the bytes that start a character gives the length in characters: "aéb" has 4 bytes
    // and counts 3.
    if (!is_continuation(static_cast<unsigned char>(c))) ++n;
  }
  return n;
}

std::optional<std::string> delivery_idempotency_key(const std::optional<nlohmann::json>& metadata) {
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const auto it = metadata->find(kDeliveryKeyMember);
  // An empty text is still a key; only a missing member or one of another type means no key.
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string contact_label(const ContactRow& contact) {
  if (contact.alias) return *contact.alias;
  if (contact.display_name) return *contact.display_name;
  return contact.contact_id;
}

std::string collision_detail(std::string_view preview, std::string_view synthetic_id) {
  return fmt::format("K + msg_id collision; new preview length {} chars / {} bytes; distinct record id {}",
                     char_count(preview), preview.size(), synthetic_id);
}

SubscriptionBody read_subscription_body(std::string_view body_text) {
  const nlohmann::ordered_json doc = parse_body(body_text);
  SubscriptionBody out;
  out.subscription_id = text_member(doc, "subscription_id", "");
  out.skill_name = text_member(doc, "skill_name", "");
  out.state = text_member(doc, "state", "");
  // Read apart from the other members because text_member would turn a missing manifest into an
  // empty text, and callers need to tell the two apart.
  if (doc.is_object()) {
    const auto it = doc.find("manifest");
    if (it != doc.end() && it->is_string()) out.manifest = it->get<std::string>();
  }
  return out;
}

}  // namespace tavrel::agent
