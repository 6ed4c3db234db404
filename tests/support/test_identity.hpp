#pragma once
// An IdentityService for tests: writes the identity row as the real service does (BLAKE2b-256
// mailbox id of the Ed25519 public key, seed sealed under the master key with "identity-privkey")
// and reads it back through the same statements. Runs its statements inline.

#include <memory>

#include "agent/services/identity.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "protocol/ids.hpp"

namespace tavrel::test {

class TestIdentityService final : public agent::IdentityService {
 public:
  TestIdentityService(std::shared_ptr<agent::Database> db, std::shared_ptr<agent::KeyStore> keystore)
      : db_(std::move(db)), keystore_(std::move(keystore)) {}

  boost::asio::awaitable<agent::Result<void>> create_identity(std::optional<std::string> display_name) override;
  boost::asio::awaitable<agent::Result<void>> set_display_name(std::string name) override;
  boost::asio::awaitable<agent::Result<agent::IdentityRow>> get_identity() override;
  boost::asio::awaitable<agent::Result<bool>> has_identity() override;
  boost::asio::awaitable<agent::Result<agent::SigningKey>> load_signing_key() override;

  // The same as create_identity, synchronously; gives the mailbox id and the public key.
  agent::Result<void> create_now(std::optional<std::string> display_name = std::nullopt);
  const protocol::MailboxId& mailbox_id() const { return mailbox_id_; }
  const protocol::PublicKey& public_key() const { return public_key_; }

 private:
  std::shared_ptr<agent::Database> db_;
  std::shared_ptr<agent::KeyStore> keystore_;
  protocol::MailboxId mailbox_id_{};
  protocol::PublicKey public_key_{};
};

// BLAKE2b-256 of an Ed25519 public key.
protocol::MailboxId mailbox_id_of(const protocol::PublicKey& public_key);

}  // namespace tavrel::test
