#pragma once
// A whole agent for the identity and pairing tests: a fresh data directory with a passphrase key
// store (a cheap key derivation in place of Argon2), an encrypted database migrated to the current
// schema, the real services and the pairing use cases, all on one clock. `run` drives a coroutine to
// its end on a private io_context (blocking work goes to the shared pool).

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/services/contacts.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/pairing_code.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "agent/use_cases/accept_pairing.hpp"
#include "agent/use_cases/complete_invite_pairing.hpp"
#include "agent/use_cases/create_invite_link.hpp"
#include "agent/use_cases/respond_to_invite.hpp"
#include "base/time.hpp"
#include "base/hex.hpp"
#include "protocol/frame.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  auto wrapper = [](boost::asio::awaitable<T> t, std::optional<T>& slot) -> boost::asio::awaitable<void> {
    slot.emplace(co_await std::move(t));
  };
  auto future = boost::asio::co_spawn(io, wrapper(std::move(task), out), boost::asio::use_future);
  io.run();
  future.get();
  return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  future.get();
}

inline agent::PassphraseDeriver cheap_passphrase_deriver() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> agent::Result<agent::MasterKey> {
    agent::MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

inline std::shared_ptr<agent::KeyStore> open_keystore(const std::filesystem::path& dir) {
  static constexpr std::uint8_t kPass[] = {'p', 'a', 's', 's'};
  return std::make_shared<agent::PassphraseKeyStore>(dir / "master_key.enc", kPass, cheap_passphrase_deriver());
}

// The database of `dir`, keyed from the key store's master key (made when absent), at schema 17.
inline std::shared_ptr<agent::Database> open_database(const std::filesystem::path& dir, agent::KeyStore& keystore,
                                                      const base::Clock& clock = base::system_clock()) {
  agent::MasterKey fresh;
  randombytes_buf(fresh.data(), fresh.size());
  (void)keystore.store_master_key_if_absent(fresh.span());
  auto master = keystore.load_master_key();
  if (!master) std::abort();
  auto db = agent::Database::open(dir / "agent.db", agent::derive_db_key(master->span()).span());
  if (!db) std::abort();
  if (!(*db)->migrate(keystore, clock)) std::abort();
  return *db;
}

struct PairingAgent {
  explicit PairingAgent(const base::Clock& clock = base::system_clock(), bool with_identity = true)
      : keystore(open_keystore(dir.path())),
        db(open_database(dir.path(), *keystore, clock)),
        identity(agent::make_identity_service(db, keystore, clock)),
        contacts(agent::make_contact_service(db, clock)),
        links(agent::make_invite_link_service(db, clock)),
        crypto(std::make_shared<agent::CryptoService>(identity, keystore, db, clock)),
        accept(std::make_shared<agent::AcceptPairing>(identity, crypto, contacts)),
        create(std::make_shared<agent::CreateInviteLink>(identity, links)),
        complete(std::make_shared<agent::CompleteInvitePairing>(identity, links, accept)),
        respond(std::make_shared<agent::RespondToInvite>(identity, accept, clock)),
        codes(std::make_shared<agent::PairingCodeService>(clock)) {
    if (with_identity && !run(identity->create_identity(std::nullopt))) std::abort();
  }

  protocol::PublicKey public_key() {
    auto row = run(identity->get_identity());
    protocol::PublicKey out{};
    std::copy(row->pubkey.begin(), row->pubkey.end(), out.begin());
    return out;
  }
  protocol::MailboxId mailbox() {
    auto row = run(identity->get_identity());
    protocol::MailboxId out{};
    auto bytes = base::hex_decode(row->mailbox_id);
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }

  TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::shared_ptr<agent::Database> db;
  std::shared_ptr<agent::IdentityService> identity;
  std::shared_ptr<agent::ContactService> contacts;
  std::shared_ptr<agent::InviteLinkService> links;
  std::shared_ptr<agent::CryptoService> crypto;
  std::shared_ptr<agent::AcceptPairing> accept;
  std::shared_ptr<agent::CreateInviteLink> create;
  std::shared_ptr<agent::CompleteInvitePairing> complete;
  std::shared_ptr<agent::RespondToInvite> respond;
  std::shared_ptr<agent::PairingCodeService> codes;
};

// A pairing answer as the other side reads it: encoded as a pairing result and decoded again, so a
// field the wire form drops is dropped here too.
inline protocol::PairingFrame pairing_result_through_wire(const protocol::Frame& reply) {
  const auto* frame = reply.get_if<protocol::PairingFrame>();
  auto bytes = protocol::encode_frame(protocol::Frame::pairing_result(*frame)).value();
  auto decoded = protocol::decode_frame(bytes).value();
  EXPECT_EQ(decoded.kind(), protocol::FrameKind::PairingResult);
  return *decoded.get_if<protocol::PairingFrame>();
}

}  // namespace tavrel::test
