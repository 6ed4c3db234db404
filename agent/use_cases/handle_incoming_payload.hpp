#pragma once
// The pure readings the inbound pipeline makes of a decrypted payload before it stores or routes
// it: the stored content-type text, the file and skill previews, the preview cut, the delivery
// idempotency key and the members of skill-subscription bodies. Any bytes are accepted; none of
// these fails or throws. Safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/services/contacts.hpp"
#include "protocol/content_type.hpp"

namespace tavrel::agent {

inline constexpr std::size_t kInboundPreviewChars = 300;
inline constexpr std::string_view kFilePreviewFallback = "📎 [file]";
inline constexpr std::string_view kSkillPreviewFallback = "📦 [skill]";
inline constexpr std::string_view kDeliveryKeyMember = "tavrel_delivery_idempotency_key";

// The type's name ("Text", "FileInline", ...), or "unknown:{code}" for a code outside the known set.
std::string stored_content_type(protocol::ContentType type);
// "{n} B" below 1024, "{n/1024:.1} KB" below 1 MiB, else "{n/1048576:.1} MB".
std::string file_size_text(std::uint64_t bytes);
// "📎 {name} ({size})" from the members "f" and "s", with the name cleaned of its path and controls
// and kept only when it is at most 255 bytes and both content scans find nothing; else "📎 [file]".
std::string file_preview(std::string_view body_text);
// "📦 skill: {name}" for a cleaned "skill_name" of 1 to 100 bytes; else "📦 [skill]".
std::string skill_preview(std::string_view body_text);
// The first `chars` Unicode scalar values of valid UTF-8 `text`.
std::string first_chars(std::string_view text, std::size_t chars);
// The number of Unicode scalar values of valid UTF-8 `text`.
std::size_t char_count(std::string_view text);
// The member "tavrel_delivery_idempotency_key" of an object `metadata` when it is a text.
std::optional<std::string> delivery_idempotency_key(const std::optional<nlohmann::json>& metadata);
// The alias, else the display name, else the contact id.
std::string contact_label(const ContactRow& contact);
// "K + msg_id collision; new preview length {chars} chars / {bytes} bytes; distinct record id {id}".
std::string collision_detail(std::string_view preview, std::string_view synthetic_id);

// A skill-subscription body: a body that is not a JSON object reads as an empty one, and a member
// that is missing or not a text reads as empty.
struct SubscriptionBody {
  std::string subscription_id;
  std::string skill_name;
  std::string state;
  std::optional<std::string> manifest;  // only when a text
};
SubscriptionBody read_subscription_body(std::string_view body_text);

}  // namespace tavrel::agent
