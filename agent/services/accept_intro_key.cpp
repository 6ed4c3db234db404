/*
 * Creates the agent's own X25519 key pair and derives a stored pre-shared key for a contact from
 * an X25519 agreement. Both functions seal the secret under the keystore's master key before it
 * reaches the database, and do their writes in a single transaction. They are linked only through
 * the caller: plant_x25519_psk takes the private key as an argument and does not read the stored
 * pair.
 */
#include "agent/services/accept_intro_key.hpp"

#include <sodium.h>

#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {

// Returns true when a new pair was generated and false when a stored one is kept. A damaged or
// incomplete stored pair is an error and is not regenerated.
base::Expected<bool, std::string> ensure_accept_intro_keypair(Database& db, KeyStore& keystore,
                                                              const base::Clock& clock) {
  auto stored_pub = metadata_get(db, "x25519_pubkey");
  if (!stored_pub) return base::unexpected(stored_pub.error().display());
  if (*stored_pub) {
    auto decoded = base::hex_decode(**stored_pub);
    if (!decoded) return base::unexpected("x25519_pubkey hex decode: " + decoded.error().message());
    if (decoded->size() != 32) return base::unexpected(std::string("x25519_pubkey wrong length"));
    // A public half alone would let senders bootstrap to a key this agent cannot open with.
    auto stored_priv = metadata_get(db, "x25519_privkey");
    // This checks only that the private row exists; the sealed value is not opened here.
    if (!stored_priv) return base::unexpected(stored_priv.error().display());
    if (!*stored_priv) return base::unexpected(std::string("x25519_privkey missing for stored x25519_pubkey"));
    return false;
  }

  base::SecretArray<32> secret;
  randombytes_buf(secret.data(), secret.size());
  // Standard X25519 clamping: the low three bits are cleared to make a multiple of 8, the top bit
  // is cleared and the next one set. A last byte of 0xFF becomes 0x3F, then 0x7F.
  secret.data()[0] &= 0xF8;
  secret.data()[31] &= 0x3F;
  secret.data()[31] |= 0x40;
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  std::string sealed_hex;
  {
    // The inner scope ends the master key's lifetime before the database work starts; only the
    // sealed hex goes on.
    auto master = keystore.load_master_key();
    if (!master) return base::unexpected(master.error().display());
    auto sealed = aead_encrypt(master->span(), secret.span(), label_bytes("x25519-at-rest"));
    if (!sealed) return base::unexpected(sealed.error().display());
    sealed_hex = base::hex_encode(sealed->joined());
  }
  const std::string pub_hex = base::hex_encode(pub);
  const std::string created = std::to_string(clock.unix_seconds_now());
  // One transaction, so a start that dies half-way leaves no public key without its private half.
  auto written = db.with_transaction([&](Connection& c) -> Result<void> {
    const SqlValue pubrow[] = {std::string("x25519_pubkey"), pub_hex};
    if (auto r = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", pubrow); !r) {
      return fail(std::move(r).error());
    }
    const SqlValue priv[] = {std::string("x25519_privkey"), sealed_hex};
    if (auto r = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", priv); !r) {
      return fail(std::move(r).error());
    }
    const SqlValue at[] = {created};
    if (auto r = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES ('x25519_created_at', ?1)", at); !r) {
      return fail(std::move(r).error());
    }
    return {};
  });
  if (!written) return base::unexpected(written.error().display());
  // Only the public half is logged.
  base::log::info("tavrel_agent::services::upgrade", "generated X25519 keypair for accept-intro mode",
                  {{"pubkey", pub_hex}});
  return true;
}

Result<void> plant_x25519_psk(Database& db, KeyStore& keystore, const std::string& contact_id,
                              std::span<const std::uint8_t, 32> private_key,
                              std::span<const std::uint8_t, 32> peer_x25519_pub, const base::Clock& clock) {
  base::SecretArray<32> shared;
  // libsodium returns non-zero when the shared result is all zeros, as for a peer key of small
  // order. The function then stops before anything is stored or deleted.
  if (crypto_scalarmult(shared.data(), private_key.data(), peer_x25519_pub.data()) != 0) {
    return fail(AgentError::crypto("x25519 agreement failed"));
  }
  // The raw agreement output is not used as a key directly. Both ends reach the same key only with
  // the same label, so changing it on one side breaks the match.
  const crypto::Key32 psk = hkdf_simple(shared.span(), "tavrel-feedback-psk-v1");
  Blob stored;
  {
    auto master = keystore.load_master_key();
    if (!master) return fail(std::move(master).error());
    auto sealed = aead_encrypt(master->span(), psk.span(), label_bytes("psk-at-rest"));
    if (!sealed) return fail(std::move(sealed).error());
    stored = sealed->joined();
  }
  const auto now = static_cast<std::int64_t>(clock.unix_seconds_now());
  return db.with_transaction([&](Connection& c) -> Result<void> {
    // The contact's existing sessions go in the same transaction that replaces the key, so they do
    // not outlast the key change. Having none to delete is not an error.
    const SqlValue id[] = {contact_id};
    if (auto r = c.execute("DELETE FROM forward_secrecy_sessions WHERE contact_id = ?1", id); !r) {
      return fail(std::move(r).error());
    }
    // Here a conflicting row is replaced, whereas the inserts for the agent's own pair leave an
    // existing row alone. The sealed key is stored as a blob, not as hex text.
    const SqlValue row[] = {contact_id, stored, now};
    if (auto r = c.execute("INSERT OR REPLACE INTO pairing_keys (contact_id, psk_encrypted, key_type, created_at) "
                           "VALUES (?1, ?2, 'psk', ?3)",
                           row);
        !r) {
      return fail(std::move(r).error());
    }
    return {};
  });
}

}  // namespace tavrel::agent
