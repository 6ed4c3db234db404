#pragma once
// Agents for the messaging tests: each a real SQLCipher agent.db in its own temporary directory,
// opened with AgentCore::open on one manual clock, with an identity row. Most hold a fixed key in an
// in-memory key store; Keys::kPassphrase gives an agent the daemon's own kind of key store instead:
// master_key.enc beside agent.db, sealed under a passphrase with the full Argon2id cost, its master
// key made by AgentCore::open on first use. AgentPairFixture pairs two agents through
// accept_pairing with one shared secret, so that either side can send to the other.

#include <sodium.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "base/hex.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::test {

// Which master-key store an agent opens its data directory with.
enum class Keys {
  kFixed,       // in memory, one fixed key: no derivation cost
  kPassphrase,  // a PassphraseKeyStore over <data dir>/master_key.enc, as the daemon builds it
};

struct MessagingAgent {
  MessagingAgent(base::ManualClock& clock, base::Runtime& runtime, bool local_mesh = false,
                 std::shared_ptr<agent::KeyStore> keys = nullptr)
      : keystore(keys ? std::move(keys) : fixed_keystore()), clock_(clock), runtime_(runtime) {
    start(local_mesh);
  }
  MessagingAgent(base::ManualClock& clock, base::Runtime& runtime, Keys keys, bool local_mesh = false)
      : clock_(clock), runtime_(runtime), passphrase_keys_(keys == Keys::kPassphrase) {
    if (passphrase_keys_) {
      // A random passphrase per agent, as a first start writes to its auto-passphrase file.
      std::array<std::uint8_t, 24> raw{};
      randombytes_buf(raw.data(), raw.size());
      passphrase_ = base::hex_encode(raw);
      keystore = passphrase_keystore();
    } else {
      keystore = fixed_keystore();
    }
    start(local_mesh);
  }

  // A process restart: the core is closed and opened again over the same data directory, and, as
  // the daemon does at start, the sessions of the paired contacts are loaded. A passphrase agent
  // builds a fresh key store, which has to derive the file key and unseal the master key from
  // master_key.enc again.
  void restart() {
    core.reset();
    if (passphrase_keys_) keystore = passphrase_keystore();
    auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock_});
    if (!opened) std::abort();
    core = std::move(*opened);
    auto contacts = run(core->contacts->list_contacts());
    if (!contacts) std::abort();
    std::vector<protocol::MailboxId> peers;
    for (const auto& contact : *contacts) {
      if (contact.pairing_state != "paired") continue;
      auto mailbox = base::hex_decode_array<32>(contact.mailbox_id);
      if (mailbox) peers.push_back(*mailbox);
    }
    auto loaded = run(core->crypto->load_session(std::move(peers)));
    if (!loaded) std::abort();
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
  std::int64_t count(const std::string& sql) { return query_count(*core, sql); }
  std::string text(const std::string& sql) { return query_text(*core, sql); }

  TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::unique_ptr<agent::AgentCore> core;

 private:
  void start(bool local_mesh) {
    if (local_mesh) {
      // The flag is read when the core is built, so it goes in before the open.
      auto pre = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock_});
      if (!pre || !(*pre)->db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('local_mesh_enabled', 'true')")) {
        std::abort();
      }
    }
    auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock_});
    if (!opened) std::abort();
    core = std::move(*opened);
    if (!run(core->identity->create_identity(std::nullopt))) std::abort();
  }
  static std::shared_ptr<agent::KeyStore> fixed_keystore() {
    std::array<std::uint8_t, 32> fixed{};
    fixed.fill(0x42);
    return std::make_shared<InMemoryKeyStore>(std::span<const std::uint8_t, 32>(fixed));
  }
  std::shared_ptr<agent::KeyStore> passphrase_keystore() const {
    return std::make_shared<agent::PassphraseKeyStore>(
        dir.path() / "master_key.enc",
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(passphrase_.data()), passphrase_.size()));
  }

  base::ManualClock& clock_;
  base::Runtime& runtime_;
  bool passphrase_keys_ = false;
  std::string passphrase_;
};

// The same-host route of the tests: an envelope for `target` goes through its agent core's
// handle_incoming; delivered over the mesh when the pipeline takes it, failed with its error when
// it refuses, no way for any other recipient. `target` is read at each call, so the route keeps
// working across target.restart().
class LoopbackPipelineRoute final : public agent::EnvelopeTransport {
 public:
  explicit LoopbackPipelineRoute(MessagingAgent& target) : target_(target), mailbox_(target.mailbox()) {}
  boost::asio::awaitable<agent::PublishOutcome> publish(const protocol::Envelope& envelope) override {
    if (envelope.recipient_mailbox_id != mailbox_) co_return agent::publish_outcome::NoWay{};
    protocol::Envelope copy = envelope;
    auto handled = co_await target_.core->handle_incoming->handle_incoming(std::move(copy));
    if (!handled) co_return agent::publish_outcome::Failed{handled.error().display()};
    co_return agent::publish_outcome::Delivered{agent::DeliveryVia::Mesh};
  }
  std::string_view name() const override { return "loopback"; }

 private:
  MessagingAgent& target_;
  const protocol::MailboxId mailbox_;
};

// A same-host registry in which exactly one mailbox is present.
class PresentRegistry final : public agent::PeerRegistry {
 public:
  explicit PresentRegistry(protocol::MailboxId id) : id_(id) {}
  bool contains(const protocol::MailboxId& mailbox_id) const override { return mailbox_id == id_; }
  std::optional<std::string> lookup(const protocol::MailboxId& mailbox_id) const override {
    if (mailbox_id != id_) return std::nullopt;
    return std::string("in-process");
  }
  std::size_t peer_count() const override { return 1; }
  agent::Result<void> publish_self(std::span<const std::uint8_t>, const protocol::MailboxId&,
                                   const std::string&) override {
    return {};
  }

 private:
  protocol::MailboxId id_;
};

struct AgentPairFixture {
  explicit AgentPairFixture(bool a_local_mesh = false, Keys keys = Keys::kFixed)
      : a(clock, runtime, keys, a_local_mesh), b(clock, runtime, keys) {
    pair_up();
  }
  // A over the given key store, B over a fixed key.
  explicit AgentPairFixture(std::shared_ptr<agent::KeyStore> a_keys)
      : a(clock, runtime, false, std::move(a_keys)), b(clock, runtime, Keys::kFixed) {
    pair_up();
  }

  base::ManualClock clock;
  base::Runtime runtime{2};
  MessagingAgent a;
  MessagingAgent b;
  std::string b_at_a;  // B's contact id in A's store
  std::string a_at_b;

 private:
  void pair_up() {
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
};

}  // namespace tavrel::test
