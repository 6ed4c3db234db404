#pragma once
// IdentityService: the agent's one identity (Ed25519 key pair, mailbox id, Tavrel ID, display name
// and device fields), kept in the `identity` table with the private seed sealed under the master key.
// An interface: the crypto service reads the record and the signing key through it, and tests give
// their own implementation. Implementations are shared by every task and must be thread-safe.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "crypto/kdf.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

// The public identity record.
struct IdentityRow {
  std::vector<std::uint8_t> pubkey;
  std::string mailbox_id;  // 64 lower-case hexadecimal digits
  std::string tavrel_id;
  std::optional<std::string> display_name;
  std::optional<std::string> device_id;
  std::optional<std::string> device_chain_id;
};

class IdentityService {
 public:
  virtual ~IdentityService() = default;
  // Makes and stores a new identity; does not look for an existing one.
  virtual boost::asio::awaitable<Result<void>> create_identity(std::optional<std::string> display_name) = 0;
  virtual boost::asio::awaitable<Result<void>> set_display_name(std::string name) = 0;
  // NotFound "identity not created" without a row.
  virtual boost::asio::awaitable<Result<IdentityRow>> get_identity() = 0;
  virtual boost::asio::awaitable<Result<bool>> has_identity() = 0;
  // The signing key opened from the sealed seed; the caller drops it as soon as it is done.
  virtual boost::asio::awaitable<Result<SigningKey>> load_signing_key() = 0;
  // HKDF-SHA256 of the seed with `info` (no salt), for keys bound to this identity that need no key
  // pair; the errors of load_signing_key. The default opens the signing key; an implementation
  // that can reach the seed directly skips building the key pair and its locked pages.
  virtual boost::asio::awaitable<Result<crypto::Key32>> derive_from_seed(std::string info);
};

inline constexpr std::size_t kDisplayNameMaxChars = 128;

class Connection;
class Database;
class KeyStore;

// The identity record read on `c`, a connection the caller holds; none without a row. The read of
// the real service's get_identity.
Result<std::optional<IdentityRow>> read_identity_row(Connection& c);

// The service over the `identity` table: the seed sealed under the key store's master key with
// XChaCha20-Poly1305 and the associated data "identity-privkey" (72 bytes). Statements run on the
// blocking pool. Errors: NotFound "identity not created", Identity "display name too long (max 128
// characters)", "corrupt privkey blob", "corrupt privkey", DecryptionFailed, Database, and the key
// store's own errors unchanged.
// The real service's load_signing_key run on the calling thread (a blocking-pool job): the sealed
// seed read under the database lock, opened after it is released.
Result<SigningKey> load_signing_key_now(Database& db, KeyStore& keystore);

// The signing key of a path that signs once per message, kept between calls in locked memory that
// is wiped when it is replaced or dropped. Each get reads and opens the stored seed exactly as
// load_signing_key_now does, with the same errors in the same order, and derives the key pair
// again only when the opened seed differs from the kept key's: a new or restored identity replaces
// the kept key on the next call, and a removed row or a key store that no longer opens it fails
// that call as it would without the cache. What it saves is the key-pair derivation and a locked
// allocation per message. Thread-safe; blocking (run on the blocking pool).
class SigningKeyCache {
 public:
  Result<std::shared_ptr<const SigningKey>> get(Database& db, KeyStore& keystore);

 private:
  std::mutex mutex_;
  std::shared_ptr<const SigningKey> kept_;  // guarded by mutex_
};

std::shared_ptr<IdentityService> make_identity_service(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                                                       const base::Clock& clock = base::system_clock());

}  // namespace tavrel::agent
