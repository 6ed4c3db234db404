#pragma once
// The accept-intro key pair of an agent that accepts first messages from unknown senders, and the
// planting of a pre-shared key agreed with it. Blocking: database statements and key-store loads
// run on the caller's thread; call from the blocking pool or at start-up.

#include <cstdint>
#include <span>
#include <string>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

// Makes sure metadata holds an X25519 key pair: "x25519_privkey" (hex of the 72-byte sealed blob,
// master key, associated data "x25519-at-rest"), "x25519_pubkey" (hex) and "x25519_created_at"
// (decimal Unix seconds), inserted in one transaction. An existing private key is kept. True when a
// new pair was made.
Result<bool> ensure_accept_intro_keypair(Database& db, KeyStore& keystore, const base::Clock& clock);

// X25519 of `private_key` with `peer_x25519_pub`, HKDF-SHA256 with "tavrel-feedback-psk-v1", sealed
// under "psk-at-rest" and written as the contact's 'psk' row; the contact's stored session rows go
// in the same transaction, since they belong to the key being replaced.
Result<void> plant_x25519_psk(Database& db, KeyStore& keystore, const std::string& contact_id,
                              std::span<const std::uint8_t, 32> private_key,
                              std::span<const std::uint8_t, 32> peer_x25519_pub, const base::Clock& clock);

}  // namespace tavrel::agent
