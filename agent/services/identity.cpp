/*
 * Keeps the agent's identity as the row with id 1 and guards its private seed. Creation makes a
 * random seed, seals it under the key store's master key and inserts the sealed bytes beside the
 * public fields derived from the same seed. Each later use of the private key runs that path
 * backwards: read the sealed bytes, check their length, load the master key, decrypt. The signing
 * key is rebuilt from the seed rather than stored. Database and key-store work is handed to
 * blocking jobs, while the `_now` functions and the key cache do it on the calling thread.
 */
#include "agent/services/identity.hpp"

#include <sodium.h>

#include "agent/storage/sql_rows.hpp"
#include "agent/identity/tavrel_id.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {

namespace asio = boost::asio;

namespace {

// Goes into both the sealing and the opening of the seed. The two must agree byte for byte, so
// changing this text makes every seed already stored fail to open.
constexpr std::string_view kAssociated = "identity-privkey";

AgentError not_created() { return AgentError::not_found("identity not created"); }

// The identity seed opened from its sealed form under the master key (key-store work, so blocking).
Result<base::SecretArray<32>> open_sealed_seed(KeyStore& keystore, const Blob& sealed) {
  // Callers must have checked that `sealed` holds at least a nonce: taking the first kNonceSize
  // bytes of a shorter span is undefined. The nonce comes first and the ciphertext with its tag
  // follows, so 24 + 32 + 16 gives 72 bytes for a 32-byte seed.
  auto master = keystore.load_master_key();
  if (!master) return fail(master.error());
  const std::span<const std::uint8_t> all(sealed);
  auto plain = aead_decrypt(master->span(), all.first<crypto::kNonceSize>(), all.subspan(crypto::kNonceSize),
                            label_bytes(kAssociated));
  if (!plain) return fail(AgentError(AgentErrorKind::kDecryptionFailed));
  std::vector<std::uint8_t> opened = std::move(*plain);
  // The bytes decrypted correctly but are not a seed. They are still secret, so they are wiped
  // before the error leaves; the fixed-size span below also relies on this check.
  if (opened.size() != 32) {
    base::wipe(opened);
    return fail(AgentError(AgentErrorKind::kIdentity, "corrupt privkey"));
  }
  // The seed is copied into its own secret storage first and the ordinary vector wiped afterwards;
  // the other order would copy erased bytes.
  base::SecretArray<32> seed(std::span<const std::uint8_t, 32>(opened.data(), 32));
  base::wipe(opened);
  return seed;
}

}  // namespace

Result<std::optional<IdentityRow>> read_identity_row(Connection& c) {
  return sql::first_row<IdentityRow>(
      c, "SELECT pubkey, mailbox_id, tavrel_id, display_name, device_id, device_chain_id FROM identity WHERE id = 1",
      {}, [](const Statement& s) -> Result<IdentityRow> {
        IdentityRow r;
        auto pubkey = s.get<Blob>(0);
        auto mailbox = s.get<std::string>(1);
        auto tavrel = s.get<std::string>(2);
        auto name = s.get<std::optional<std::string>>(3);
        auto device = s.get<std::optional<std::string>>(4);
        auto chain = s.get<std::optional<std::string>>(5);
        // All six columns are read before any is checked, and a null pointer stands for a column
        // that read well. The first error in column order is returned, so nothing is moved out of
        // a failed result below. The last three columns may be NULL and then give an empty
        // optional, not an error.
        for (const AgentError* e : {pubkey ? nullptr : &pubkey.error(), mailbox ? nullptr : &mailbox.error(),
                                    tavrel ? nullptr : &tavrel.error(), name ? nullptr : &name.error(),
                                    device ? nullptr : &device.error(), chain ? nullptr : &chain.error()}) {
          if (e != nullptr) return fail(*e);
        }
        r.pubkey = std::move(*pubkey);
        r.mailbox_id = std::move(*mailbox);
        r.tavrel_id = std::move(*tavrel);
        r.display_name = std::move(*name);
        r.device_id = std::move(*device);
        r.device_chain_id = std::move(*chain);
        return r;
      });
}

namespace {

class SqliteIdentityService final : public IdentityService {
 public:
  SqliteIdentityService(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore, const base::Clock& clock)
      : db_(std::move(db)), keystore_(std::move(keystore)), clock_(clock) {}

  asio::awaitable<Result<void>> create_identity(std::optional<std::string> display_name) override {
    auto keystore = keystore_;
    // The clock is read before the first await, so the stored time is when creation began and not
    // when the insert ran.
    const std::int64_t created_at = static_cast<std::int64_t>(clock_.unix_seconds_now());
    // Key-store work (Argon2 in the passphrase store) and sealing run on the blocking pool too.
    auto job1 = [keystore]() -> Result<std::pair<Blob, protocol::PublicKey>> {
      auto has = keystore->has_master_key();
      if (!has) return fail(has.error());
      if (!*has) {
        base::SecretArray<32> fresh;
        base::random_bytes(fresh.span());
        if (auto stored = keystore->store_master_key_if_absent(fresh.span()); !stored) return fail(stored.error());
      }
      base::SecretArray<32> seed;
      base::random_bytes(seed.span());
      const SigningKey key(seed.span());
      // The master key is loaded back from the store instead of reusing `fresh`, which exists only
      // when there was no key. The seed is thus sealed under the key that later opens will load.
      auto master = keystore->load_master_key();
      if (!master) return fail(master.error());
      auto s = aead_encrypt(master->span(), seed.span(), label_bytes(kAssociated));
      if (!s) return fail(s.error());
      return std::pair{s->joined(), key.public_key()};
    };
    auto sealed = co_await sql::blocking(job1);
    if (!sealed) co_return fail(sealed.error());
    const protocol::PublicKey pubkey = sealed->second;
    // A new identity uses one UUID as both device id and chain id, and its public key also as the
    // chain's public key.
    const std::string device_id = base::uuid_v7().to_string();
    // The order must follow ?1 to ?9 in the insert below. The row id is the literal 1, which the
    // other statements select on.
    std::vector<SqlValue> values = {sql::blob(pubkey),
                                    std::move(sealed->first),
                                    base::hex_encode(mailbox_id_from_pubkey(pubkey)),
                                    derive_tavrel_id(pubkey),
                                    sql::opt_text(display_name),
                                    device_id,
                                    device_id,
                                    sql::blob(pubkey),
                                    created_at};
    auto job2 = [values = std::move(values)](Connection& c) {
      return c.execute_cached(
          "INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, display_name, device_id, "
          "device_chain_id, chain_pubkey, created_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
          values);
    };
    auto inserted = co_await sql::on_db(db_, job2);
    if (!inserted) co_return fail(inserted.error());
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> set_display_name(std::string name) override {
    // `trimmed` is a view into `name`, which lives in the coroutine frame, and is copied into the
    // SQL value before the await. The limit counts Unicode scalar values after trimming, not
    // bytes: 128 letters of two bytes each take 256 bytes and pass. A name of nothing but
    // whitespace is stored as NULL, which clears it.
    const std::string_view trimmed = trim_unicode_whitespace(name);
    if (count_scalar_values(trimmed) > kDisplayNameMaxChars) {
      co_return fail(AgentError(AgentErrorKind::kIdentity, "display name too long (max 128 characters)"));
    }
    SqlValue value = trimmed.empty() ? SqlValue(std::monostate{}) : SqlValue(std::string(trimmed));
    auto job3 = [value = std::move(value)](Connection& c) {
      const SqlValue v[] = {value};
      return c.execute_cached("UPDATE identity SET display_name = ?1 WHERE id = 1", v);
    };
    auto changed = co_await sql::on_db(db_, job3);
    if (!changed) co_return fail(changed.error());
    // SQLite counts a matched row even when the value is unchanged, so zero means there is no
    // identity row, not that the name was the same.
    if (*changed == 0) co_return fail(not_created());
    co_return Result<void>{};
  }

  asio::awaitable<Result<IdentityRow>> get_identity() override {
    auto job4 = [](Connection& c) { return read_identity_row(c); };
    auto row = co_await sql::on_db(db_, job4);
    if (!row) co_return fail(row.error());
    if (!*row) co_return fail(not_created());
    co_return std::move(**row);
  }

  asio::awaitable<Result<bool>> has_identity() override {
    auto job5 = [](Connection& c) { return c.query_value_cached<std::int64_t>("SELECT COUNT(*) FROM identity"); };
    auto count = co_await sql::on_db(db_, job5);
    if (!count) co_return fail(count.error());
    co_return count->value_or(0) > 0;
  }

  asio::awaitable<Result<SigningKey>> load_signing_key() override {
    // The read and the opening in one blocking job: a send seals once per message.
    Database& db = *db_;
    KeyStore& keystore = *keystore_;
    auto job7 = [&db, &keystore]() { return load_signing_key_now(db, keystore); };
    co_return co_await sql::blocking(job7);
  }

  asio::awaitable<Result<crypto::Key32>> derive_from_seed(std::string info) override {
    auto sealed = co_await sealed_seed();
    if (!sealed) co_return fail(sealed.error());
    // `sealed` and `info` are captured by reference; both live in this coroutine's frame, which
    // waits for the job. The seed itself stays inside the job, and only the derived key comes out.
    auto job8 = [this, &sealed, &info]() -> Result<crypto::Key32> {
      auto seed = open_seed(*sealed);
      if (!seed) return fail(seed.error());
      return hkdf_simple(seed->span(), info);
    };
    co_return co_await sql::blocking(job8);
  }

 private:
  // The stored sealed seed: NotFound without a row, "corrupt privkey blob" when shorter than a nonce.
  asio::awaitable<Result<Blob>> sealed_seed() {
    auto job6 = [](Connection& c) {
      return c.query_value_cached<Blob>("SELECT privkey_encrypted FROM identity WHERE id = 1");
    };
    auto blob = co_await sql::on_db(db_, job6);
    if (!blob) co_return fail(blob.error());
    if (!*blob) co_return fail(not_created());
    // open_sealed_seed splits off the nonce without checking the length, so shorter blobs must
    // stop here. load_signing_seed_now makes the same check for its own read.
    if ((*blob)->size() < crypto::kNonceSize) {
      co_return fail(AgentError(AgentErrorKind::kIdentity, "corrupt privkey blob"));
    }
    co_return std::move(**blob);
  }

  // The seed opened under the master key (key-store work, so blocking).
  Result<base::SecretArray<32>> open_seed(const Blob& sealed) const { return open_sealed_seed(*keystore_, sealed); }

  const std::shared_ptr<Database> db_;
  const std::shared_ptr<KeyStore> keystore_;
  // Held by reference: the clock must outlive the service.
  const base::Clock& clock_;
};

}  // namespace

asio::awaitable<Result<crypto::Key32>> IdentityService::derive_from_seed(std::string info) {
  auto key = co_await load_signing_key();
  if (!key) co_return fail(key.error());
  // An Ed25519 secret key in libsodium is the 32-byte seed followed by the public key, so its
  // first half gives the same result as deriving from the stored seed directly.
  const base::SecretArray<32> seed(key->secret().first<32>());
  co_return hkdf_simple(seed.span(), info);
}

namespace {

// The stored seed, opened: load_signing_key_now without the key pair.
Result<base::SecretArray<32>> load_signing_seed_now(Database& db, KeyStore& keystore) {
  // The connection is given back before the key store is touched, so a slow passphrase derivation
  // does not hold up other database work.
  auto blob = db.with_connection(
      [](Connection& c) { return c.query_value_cached<Blob>("SELECT privkey_encrypted FROM identity WHERE id = 1"); });
  if (!blob) return fail(blob.error());
  if (!*blob) return fail(not_created());
  if ((*blob)->size() < crypto::kNonceSize) return fail(AgentError(AgentErrorKind::kIdentity, "corrupt privkey blob"));
  return open_sealed_seed(keystore, **blob);
}

}  // namespace

Result<SigningKey> load_signing_key_now(Database& db, KeyStore& keystore) {
  auto seed = load_signing_seed_now(db, keystore);
  if (!seed) return fail(seed.error());
  return SigningKey(seed->span());
}

Result<std::shared_ptr<const SigningKey>> SigningKeyCache::get(Database& db, KeyStore& keystore) {
  // Reading and opening happen before the mutex is taken, so concurrent callers wait for each
  // other only during the comparison and a possible rebuild.
  auto seed = load_signing_seed_now(db, keystore);
  if (!seed) return fail(seed.error());
  std::lock_guard lock(mutex_);
  // libsodium's secret key begins with the seed it was derived from.
  if (!kept_ || sodium_memcmp(kept_->secret().data(), seed->data(), seed->size()) != 0) {
    // Replacing the pointer leaves callers that still hold the former key unharmed; that key is
    // freed when the last of them drops it.
    kept_ = std::make_shared<const SigningKey>(seed->span());
  }
  return kept_;
}

std::shared_ptr<IdentityService> make_identity_service(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                                                       const base::Clock& clock) {
  return std::make_shared<SqliteIdentityService>(std::move(db), std::move(keystore), clock);
}

}  // namespace tavrel::agent
