#pragma once
// The ".tavrel-origin" record written inside every installed skill: where the skill came from (a
// contact's message or a marketplace catalogue) and which package bytes were installed. Values.

#include <cstdint>
#include <string>

namespace tavrel::agent::skills {

// Where an installed skill came from, written as ".tavrel-origin" inside it.
struct OriginSidecar {
  std::string origin;
  std::string sharer_mailbox_id;
  std::string sharer_display_name;
  std::int64_t received_at = 0;
  std::string skill_sha256;
  std::string skill_name;
  std::string message_id;
  bool operator==(const OriginSidecar&) const = default;
};

// The record as the file holds it: one JSON object, two-space indentation, members in field order,
// no newline after the closing brace.
std::string origin_sidecar_text(const OriginSidecar& sidecar);

}  // namespace tavrel::agent::skills
