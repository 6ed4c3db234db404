#pragma once
// Agents for the messaging tests: each a real SQLCipher agent.db in its own temporary directory,
// opened with AgentCore::open over an in-memory key store holding a fixed key, on one manual clock,
// with an identity row. AgentPairFixture pairs two of them through accept_pairing with one shared
// secret, so that either side can send to the other.

#include <sodium.h>

#include <array>
#include <memory>
#include <string>

#include "agent/core/agent_core.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

struct MessagingAgent {
  MessagingAgent(base::ManualClock& clock, base::Runtime& runtime, bool local_mesh = false,
                 std::shared_ptr<agent::KeyStore> keys = nullptr)
      : runtime_(runtime) {
    if (!keys) {
      std::array<std::uint8_t, 32> fixed{};
      fixed.fill(0x42);
      keys = std::make_shared<InMemoryKeyStore>(std::span<const std::uint8_t, 32>(fixed));
    }
    keystore = keys;
    if (local_mesh) {
      // The flag is read when the core is built, so it goes in before the open.
      auto pre = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock});
      if (!pre || !(*pre)->db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('local_mesh_enabled', 'true')")) {
        std::abort();
      }
    }
    auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock});
    if (!opened) std::abort();
    core = std::move(*opened);
    if (!run(core->identity->create_identity(std::nullopt))) std::abort();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      runtime_.block_on(std::move(task));
    } else {
      return block_on(runtime_, std::move(task));
    }
  }

  protocol::PublicKey public_key() {
    auto row = run(core->identity->get_identity());
    protocol::PublicKey out{};
    std::copy(row->pubkey.begin(), row->pubkey.end(), out.begin());
    return out;
  }
  protocol::MailboxId mailbox() {
    auto row = run(core->identity->get_identity());
    protocol::MailboxId out{};
    auto bytes = base::hex_decode(row->mailbox_id);
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
  }
  // A contact that is no agent of this test: a fresh key pair's public half.
  std::string add_stranger(const std::string& name = "stranger") {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    auto id = run(core->contacts->add_contact(pk, name, "test"));
    if (!id) std::abort();
    return *id;
  }
  std::int64_t count(const std::string& sql) {
    auto v = core->db->with_connection([&](agent::Connection& c) { return c.query_value<std::int64_t>(sql); });
    return v && *v ? **v : -1;
  }
  std::string text(const std::string& sql) {
    auto v = core->db->with_connection([&](agent::Connection& c) { return c.query_value<std::string>(sql); });
    return v && *v ? **v : std::string("<none>");
  }

  TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::unique_ptr<agent::AgentCore> core;

 private:
  base::Runtime& runtime_;
};

struct AgentPairFixture {
  explicit AgentPairFixture(bool a_local_mesh = false)
      : a(clock, runtime, a_local_mesh), b(clock, runtime) {
    std::array<std::uint8_t, 32> secret{};
    randombytes_buf(secret.data(), secret.size());
    auto ab = a.run(a.core->accept_pairing->accept_pairing(b.public_key(), secret, std::string("B"), std::nullopt,
                                                           "pairing_code", std::nullopt));
    auto ba = b.run(b.core->accept_pairing->accept_pairing(a.public_key(), secret, std::string("A"), std::nullopt,
                                                           "pairing_code", std::nullopt));
    if (!ab || !ba) std::abort();
    b_at_a = *ab;
    a_at_b = *ba;
  }

  base::ManualClock clock;
  base::Runtime runtime{2};
  MessagingAgent a;
  MessagingAgent b;
  std::string b_at_a;  // B's contact id in A's store
  std::string a_at_b;
};

}  // namespace tavrel::test
