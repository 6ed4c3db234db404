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
#include "base/expected.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

// Makes sure metadata holds the accept-intro X25519 key pair. A stored "x25519_pubkey" must decode
// to 32 bytes ("x25519_pubkey hex decode: {}", "x25519_pubkey wrong length") and have its
// "x25519_privkey" beside it ("x25519_privkey missing for stored x25519_pubkey"); nothing is written
// then. Otherwise a clamped key is drawn and "x25519_pubkey" (hex), "x25519_privkey" (hex of the
// nonce and the key sealed under the master key with "x25519-at-rest") and "x25519_created_at"
// (Unix seconds) are inserted, in that order, in one transaction, so a failure leaves none of them;
// then logs "generated X25519 keypair for accept-intro mode". True when a new pair was made. Errors
// are display texts.
base::Expected<bool, std::string> ensure_accept_intro_keypair(Database& db, KeyStore& keystore,
                                                              const base::Clock& clock);

// X25519 of `private_key` with `peer_x25519_pub`, HKDF-SHA256 with "tavrel-feedback-psk-v1", sealed
// under "psk-at-rest" and written as the contact's 'psk' row; the contact's stored session rows go
// in the same transaction, since they belong to the key being replaced.
Result<void> plant_x25519_psk(Database& db, KeyStore& keystore, const std::string& contact_id,
                              std::span<const std::uint8_t, 32> private_key,
                              std::span<const std::uint8_t, 32> peer_x25519_pub, const base::Clock& clock);

}  // namespace tavrel::agent
