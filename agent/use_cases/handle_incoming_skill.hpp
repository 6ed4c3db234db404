#pragma once
// Skill package intake: a received SkillPackage message is recorded in skill_inbox at once, with
// its decoded size, its SHA-256 and an initial install state ("received" or "rejected").
//
// Synchronous; runs on the inbound handler's task and holds the database lock for one statement.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/storage/database.hpp"

namespace tavrel::agent {

// The bytes a version-3 package signature covers: 0x03, then the name, the digest text and the
// Base64 text, each after its byte length as 8 bytes big-endian.
std::vector<std::uint8_t> skill_signature_payload(std::string_view name, std::string_view sha256_text,
                                                  std::string_view tgz_b64);

// Records the package of `body` for `message_id`. A version-3 package is "received" only when its
// signature verifies, its digest matches and its signing key is `sender_pubkey`, the sending
// contact's stored key; otherwise "rejected". Never reports a failure; a row already present for the
// message stays as it is.
void store_skill_package(Database& db, const std::string& message_id, const std::string& contact_id,
                         std::string_view body, std::int64_t received_at, std::span<const std::uint8_t> sender_pubkey);

}  // namespace tavrel::agent
