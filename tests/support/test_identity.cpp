/*
 * Keeps one identity, the row with id 1, in the database it is given. Creation draws a random
 * seed, derives the key pair and mailbox id from it, seals the seed under the keystore's master
 * key and inserts the row; loading the signing key undoes the sealing with the same master key and
 * label. The coroutines await nothing, so their database work blocks the thread that resumes them.
 * The cached mailbox id and public key are set only by creation, and stay zero in a service opened
 * over an existing row.
 */
#include "tests/support/test_identity.hpp"

#include <sodium.h>

#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/secret.hpp"

namespace tavrel::test {

using agent::AgentError;
using agent::AgentErrorKind;
using agent::Result;

protocol::MailboxId mailbox_id_of(const protocol::PublicKey& public_key) {
  protocol::MailboxId id{};
  // Hashes without a key. The requested digest length is the size of the id, and BLAKE2b takes
  // that length into the hash, so a different size would give an unrelated id rather than a
  // shorter one.
  crypto_generichash(id.data(), id.size(), public_key.data(), public_key.size(), nullptr, 0);
  return id;
}

Result<void> TestIdentityService::create_now(std::optional<std::string> display_name) {
  base::SecretArray<32> seed;
  base::random_bytes(seed.span());
  agent::SigningKey key(seed.span());
  // The cached values are set before the row is written, so they describe a stored identity only
  // once the call has succeeded.
  public_key_ = key.public_key();
  mailbox_id_ = mailbox_id_of(public_key_);
  auto master = keystore_->load_master_key();
  if (!master) return agent::fail(master.error());
  // The label must equal the one given to aead_decrypt in load_signing_key, or the seed cannot be
  // opened again.
  auto sealed = agent::aead_encrypt(master->span(), seed.span(), agent::label_bytes("identity-privkey"));
  if (!sealed) return agent::fail(sealed.error());
  // The order follows ?1 to ?9 in the statement below; the id is the literal 1 there. The public
  // key appears twice, as pubkey and as chain_pubkey, so this device is its own chain.
  std::vector<agent::SqlValue> row = {
      agent::Blob(public_key_.begin(), public_key_.end()),
      sealed->joined(),
      base::hex_encode(mailbox_id_),
      std::string("TESTIDENTITY0000"),
      display_name ? agent::SqlValue(*display_name) : agent::SqlValue(std::monostate{}),
      std::string("device"),
      std::string("device"),
      agent::Blob(public_key_.begin(), public_key_.end()),
      std::int64_t{1'780'000'000},
  };
  auto inserted = db_->execute(
      "INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, display_name, device_id, "
      "device_chain_id, chain_pubkey, created_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      std::move(row));
  if (!inserted) return agent::fail(inserted.error());
  return {};
}

boost::asio::awaitable<Result<void>> TestIdentityService::create_identity(std::optional<std::string> display_name) {
  co_return create_now(std::move(display_name));
}

boost::asio::awaitable<Result<void>> TestIdentityService::set_display_name(std::string name) {
  auto changed = db_->execute("UPDATE identity SET display_name = ?1 WHERE id = 1", {std::move(name)});
  if (!changed) co_return agent::fail(changed.error());
  // An UPDATE that matches no row still succeeds in SQL, so the count of changed rows is what
  // reveals that no identity exists.
  if (*changed == 0) co_return agent::fail(AgentError::not_found("identity not created"));
  co_return Result<void>{};
}

boost::asio::awaitable<Result<agent::IdentityRow>> TestIdentityService::get_identity() {
  // Keeps three outcomes apart: a database error, an empty optional when there is no row, and the
  // row itself. Values are copied out inside the callback, while the statement is still alive.
  auto row = db_->with_connection([](agent::Connection& c) -> Result<std::optional<agent::IdentityRow>> {
    auto stmt = c.prepare(
        "SELECT pubkey, mailbox_id, tavrel_id, display_name, device_id, device_chain_id FROM identity WHERE id = 1");
    if (!stmt) return agent::fail(stmt.error());
    auto step = stmt->step();
    if (!step) return agent::fail(step.error());
    if (!*step) return std::optional<agent::IdentityRow>{};
    agent::IdentityRow r;
    // The indexes follow the column order of the SELECT above, so a change to one needs the same
    // change to the other.
    r.pubkey = *stmt->get<agent::Blob>(0);
    r.mailbox_id = *stmt->get<std::string>(1);
    r.tavrel_id = *stmt->get<std::string>(2);
    r.display_name = *stmt->get<std::optional<std::string>>(3);
    r.device_id = *stmt->get<std::optional<std::string>>(4);
    r.device_chain_id = *stmt->get<std::optional<std::string>>(5);
    return std::optional<agent::IdentityRow>(std::move(r));
  });
  if (!row) co_return agent::fail(row.error());
  if (!row->has_value()) co_return agent::fail(AgentError::not_found("identity not created"));
  co_return std::move(**row);
}

boost::asio::awaitable<Result<bool>> TestIdentityService::has_identity() {
  auto count = db_->with_connection(
      [](agent::Connection& c) { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM identity"); });
  if (!count) co_return agent::fail(count.error());
  co_return count->value_or(0) > 0;
}

boost::asio::awaitable<Result<agent::SigningKey>> TestIdentityService::load_signing_key() {
  auto blob = db_->with_connection([](agent::Connection& c) {
    return c.query_value<agent::Blob>("SELECT privkey_encrypted FROM identity WHERE id = 1");
  });
  if (!blob) co_return agent::fail(blob.error());
  if (!blob->has_value()) co_return agent::fail(AgentError::not_found("identity not created"));
  const agent::Blob& sealed = **blob;
  // The split below needs 24 leading bytes; a shorter blob would make both spans reach past its
  // end.
  if (sealed.size() < 24) co_return agent::fail(AgentError(AgentErrorKind::kIdentity, "corrupt privkey blob"));
  auto master = keystore_->load_master_key();
  if (!master) co_return agent::fail(master.error());
  // The first 24 bytes are passed apart from the rest: of a 72-byte blob, bytes 0 to 23 go in as
  // the fixed-size span and 24 to 71 as the sealed data.
  auto seed = agent::aead_decrypt(master->span(), std::span<const std::uint8_t, 24>(sealed.data(), 24),
                                  std::span<const std::uint8_t>(sealed).subspan(24),
                                  agent::label_bytes("identity-privkey"));
  if (!seed) co_return agent::fail(seed.error());
  // Checked before the fixed 32-byte span is formed over the data. The decrypted bytes are wiped
  // on this path too, whatever their length.
  if (seed->size() != 32) {
    sodium_memzero(seed->data(), seed->size());
    co_return agent::fail(AgentError(AgentErrorKind::kIdentity, "corrupt privkey"));
  }
  agent::SigningKey key(std::span<const std::uint8_t, 32>(seed->data(), 32));
  // Wiped only after the key has been built, since the constructor reads the seed through the
  // span. This keeps the plain seed from lingering in freed memory.
  sodium_memzero(seed->data(), seed->size());
  co_return key;
}

}  // namespace tavrel::test
