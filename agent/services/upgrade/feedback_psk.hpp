#pragma once
// The feedback agent's pre-shared key: the X25519 pair this identity uses towards the built-in
// feedback contact, whose keys come with the release manifest, and the local planting of the key
// agreed with it (the contact is never paired interactively).

#include <array>
#include <cstdint>
#include <span>

#include "agent/core/error.hpp"
#include "base/secret.hpp"

namespace tavrel::base {
class Clock;
}  // namespace tavrel::base

namespace tavrel::agent {

class Database;
class KeyStore;

// The static X25519 pair derived from the identity's Ed25519 seed for the feedback agent. Derived,
// never stored: the planted pre-shared key and the sender introduction both come from it, so the
// two always agree for one identity.
struct FeedbackX25519 {
  base::SecretArray<32> secret;  // clamped; wiped when the pair goes
  std::array<std::uint8_t, 32> public_key{};
};

// HKDF-SHA256 of the seed (no salt, info "tavrel-feedback-x25519-v1"), clamped as an X25519 secret,
// and its base-point multiple. Cannot fail.
FeedbackX25519 derive_feedback_x25519(std::span<const std::uint8_t, 32> identity_seed);

// Plants the PSK agreed with the feedback agent whose keys the upgrade check stored in metadata
// ("feedback_x25519_pub", "feedback_mailbox_id"), once per value of the public key: later runs stop
// while "feedback_x25519_pub_used" matches and the 'feedback-agent' row exists. Missing metadata is
// a debug event and success. Errors: Crypto "feedback_x25519_pub hex decode: {}", Crypto
// "feedback_x25519_pub wrong length", and the database's, identity's and key store's unchanged;
// nothing is written when a step before the planting fails. Blocking (run on the blocking pool);
// two concurrent runs both plant the same key, which is harmless.
Result<void> plant_feedback_psk(Database& db, KeyStore& keystore, const base::Clock& clock);

}  // namespace tavrel::agent
