#include "agent/services/accept_intro_key.hpp"

#include <sodium.h>

#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"

namespace tavrel::agent {

Result<bool> ensure_accept_intro_keypair(Database& db, KeyStore& keystore, const base::Clock& clock) {
  auto existing = metadata_get(db, "x25519_privkey");
  if (!existing) return fail(std::move(existing).error());
  if (*existing) return false;

  base::SecretArray<32> secret;
  randombytes_buf(secret.data(), secret.size());
  std::array<std::uint8_t, 32> pub{};
  crypto_scalarmult_base(pub.data(), secret.data());
  std::string sealed_hex;
  {
    auto master = keystore.load_master_key();
    if (!master) return fail(std::move(master).error());
    auto sealed = aead_encrypt(master->span(), secret.span(), label_bytes("x25519-at-rest"));
    if (!sealed) return fail(std::move(sealed).error());
    sealed_hex = base::hex_encode(sealed->joined());
  }
  const std::string pub_hex = base::hex_encode(pub);
  const std::string created = std::to_string(clock.unix_seconds_now());
  // One transaction, so a start that dies half-way leaves no private key without its public half.
  auto written = db.with_transaction([&](Connection& c) -> Result<std::uint64_t> {
    const SqlValue priv[] = {std::string("x25519_privkey"), sealed_hex};
    auto first = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", priv);
    if (!first) return fail(std::move(first).error());
    if (*first == 0) return std::uint64_t{0};  // another process made its pair meanwhile
    const SqlValue pubrow[] = {std::string("x25519_pubkey"), pub_hex};
    if (auto r = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", pubrow); !r) {
      return fail(std::move(r).error());
    }
    const SqlValue at[] = {std::string("x25519_created_at"), created};
    if (auto r = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", at); !r) {
      return fail(std::move(r).error());
    }
    return *first;
  });
  if (!written) return fail(std::move(written).error());
  return *written != 0;
}

Result<void> plant_x25519_psk(Database& db, KeyStore& keystore, const std::string& contact_id,
                              std::span<const std::uint8_t, 32> private_key,
                              std::span<const std::uint8_t, 32> peer_x25519_pub, const base::Clock& clock) {
  base::SecretArray<32> shared;
  if (crypto_scalarmult(shared.data(), private_key.data(), peer_x25519_pub.data()) != 0) {
    return fail(AgentError::crypto("x25519 agreement failed"));
  }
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
    const SqlValue id[] = {contact_id};
    if (auto r = c.execute("DELETE FROM forward_secrecy_sessions WHERE contact_id = ?1", id); !r) {
      return fail(std::move(r).error());
    }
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
