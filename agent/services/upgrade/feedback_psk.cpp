/*
 * Derives this identity's X25519 pair for the feedback contact and plants the key agreed with that
 * contact's public key. plant_feedback_psk reads the peer's key and mailbox id from metadata,
 * stops early when either is absent or the key is already in place, and otherwise hands over to
 * plant_for. That step loads the identity, derives the pair, decodes the peer key, finds the
 * contact and plants. The metadata entry "feedback_x25519_pub_used" links one run to the next and
 * is written last.
 */
#include "agent/services/upgrade/feedback_psk.hpp"

#include <sodium.h>

#include <optional>
#include <string>

#include "agent/services/accept_intro_key.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/identity.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kFeedbackLogTarget = "tavrel_agent::services::upgrade";
// The query in feedback_row_exists spells this id out again, so the two must change together.
constexpr std::string_view kFeedbackContactId = "feedback-agent";

Result<bool> feedback_row_exists(Database& db) {
  return db.with_connection([](Connection& c) -> Result<bool> {
    auto found = c.query_value<std::int64_t>("SELECT 1 FROM pairing_keys WHERE contact_id = 'feedback-agent'");
    if (!found) return fail(std::move(found.error()));
    // The selected 1 carries no meaning; a value being there at all means the row exists. A
    // database error stays distinct from a missing row.
    return found->has_value();
  });
}

// Whether the key for `peer_hex` is planted already; the check names 'feedback-agent' whatever
// contact the mailbox id resolves to.
Result<bool> already_current(Database& db, const std::string& peer_hex) {
  auto used = metadata_get(db, "feedback_x25519_pub_used");
  if (!used) return fail(std::move(used.error()));
  // Compared as text, so the same key written in another letter case counts as new and is planted
  // again.
  if (!used->has_value() || **used != peer_hex) return false;
  // A matching marker is not enough: if the row has been deleted since, the key has to be planted
  // again.
  return feedback_row_exists(db);
}

Result<std::string> feedback_contact_for(Database& db, const std::string& mailbox_id) {
  auto found = db.with_connection([&](Connection& c) {
    const SqlValue values[] = {mailbox_id};
    return c.query_value<std::string>("SELECT contact_id FROM contacts WHERE mailbox_id = ?1", values);
  });
  if (!found) return fail(std::move(found.error()));
  // With no contact under that mailbox id, the built-in id is used instead of failing.
  return found->value_or(std::string(kFeedbackContactId));
}

Result<std::array<std::uint8_t, 32>> decode_peer_key(const std::string& peer_hex) {
  auto bytes = base::hex_decode(peer_hex);
  if (!bytes) return fail(AgentError::crypto("feedback_x25519_pub hex decode: " + bytes.error().message()));
  // The length must be settled before the copy below, which would run past the 32-byte array for a
  // longer key.
  if (bytes->size() != 32) return fail(AgentError::crypto("feedback_x25519_pub wrong length"));
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<void> plant_for(Database& db, KeyStore& keystore, const base::Clock& clock, const std::string& peer_hex,
                       const std::string& mailbox_id) {
  auto signing = load_signing_key_now(db, keystore);
  if (!signing) return fail(std::move(signing.error()));
  const FeedbackX25519 own =
      derive_feedback_x25519(std::span<const std::uint8_t, 32>(signing->secret().data(), 32));
  auto peer = decode_peer_key(peer_hex);
  if (!peer) return fail(std::move(peer.error()));
  auto contact_id = feedback_contact_for(db, mailbox_id);
  if (!contact_id) return fail(std::move(contact_id.error()));
  // The steps that can fail on bad input come before this first write.
  auto planted = plant_x25519_psk(db, keystore, *contact_id, own.secret.span(), *peer, clock);
  if (!planted) return planted;
  // Recorded after planting, so a failed planting leaves the old marker and the next run tries
  // again. If this write itself fails, the next run repeats the planting.
  return metadata_upsert(db, "feedback_x25519_pub_used", peer_hex);
}

}  // namespace

FeedbackX25519 derive_feedback_x25519(std::span<const std::uint8_t, 32> identity_seed) {
  FeedbackX25519 pair;
  // The info text fixes the pair. Changing it gives each identity a different pair, which
  // already_current would not notice, since it compares the peer's key and not our own.
  pair.secret = hkdf_simple(identity_seed, "tavrel-feedback-x25519-v1");
  std::uint8_t* k = pair.secret.data();
  // Clamping happens in place, before the public key is computed from it. Here the low three bits
  // are cleared, making the scalar a multiple of 8.
  k[0] &= 248;
  // Clears the top two bits and sets the second highest: 0xFF becomes 0x7F and 0x00 becomes 0x40.
  k[31] = static_cast<std::uint8_t>((k[31] & 63) | 64);
  crypto_scalarmult_base(pair.public_key.data(), k);
  return pair;
}

Result<void> plant_feedback_psk(Database& db, KeyStore& keystore, const base::Clock& clock) {
  auto peer_hex = metadata_get(db, "feedback_x25519_pub");
  if (!peer_hex) return fail(std::move(peer_hex.error()));
  if (!peer_hex->has_value()) {
    base::log::debug(kFeedbackLogTarget, "plant_feedback_psk: feedback_x25519_pub not yet set \u2014 skipping");
    return {};
  }
  auto mailbox_id = metadata_get(db, "feedback_mailbox_id");
  if (!mailbox_id) return fail(std::move(mailbox_id.error()));
  if (!mailbox_id->has_value()) {
    base::log::debug(kFeedbackLogTarget, "plant_feedback_psk: feedback_mailbox_id not yet set \u2014 skipping");
    return {};
  }
  // Asked before plant_for, so a run with nothing to do does not load the signing key.
  auto current = already_current(db, **peer_hex);
  if (!current) return fail(std::move(current.error()));
  if (*current) {
    base::log::debug(kFeedbackLogTarget, "plant_feedback_psk: PSK already planted and current \u2014 skipping");
    return {};
  }
  if (auto planted = plant_for(db, keystore, clock, **peer_hex, **mailbox_id); !planted) return planted;
  base::log::info(kFeedbackLogTarget, "plant_feedback_psk: PSK planted for feedback-agent");
  return {};
}

}  // namespace tavrel::agent
