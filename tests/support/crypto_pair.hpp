#pragma once
// Two agents in one process for the message-cryptography tests, each with its own data directory,
// SQLCipher agent.db, identity row and the other's contact row. Envelopes travel as bytes over two
// FIFO queues whose delivery the test drives (deliver, duplicate, swap, drop, delay), and the
// receiving side plays the inbound pipeline's handling of the ratchet and resynchronisation control
// messages, the send side the epoch check before each message. All on one manual clock.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/services/crypto_service.hpp"
#include "agent/storage/keystore.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"

namespace tavrel::test {

using Bytes = std::vector<std::uint8_t>;

template <class T>
T block_on_wrapped(base::Runtime& runtime, boost::asio::awaitable<T> task) {
  auto wrap = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return std::optional<T>(co_await std::move(inner));
  };
  return std::move(*runtime.block_on(wrap(std::move(task))));
}

// Runtime::block_on for results that are not default-constructible (Result<T> among them).
template <class T>
T block_on_value(base::Runtime& runtime, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    runtime.block_on(std::move(task));
    return;
  } else {
    return block_on_wrapped(runtime, std::move(task));
  }
}
struct CryptoAgent {
  std::string name;
  TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::shared_ptr<agent::Database> db;
  std::shared_ptr<TestIdentityService> identity;
  std::unique_ptr<agent::CryptoService> crypto;
  protocol::MailboxId id{};
  std::string contact_id_of_peer;

  // What the inbound side saw.
  std::vector<std::string> texts;  // bodies of opened text messages, in order
  std::uint64_t failures = 0;      // Failed outcomes
  std::string last_failure;        // the error text of the latest one
  std::uint64_t desyncs = 0;       // Desync outcomes
  std::uint64_t resyncs_completed = 0;
  std::uint64_t acks_refused = 0;  // SessionResyncAck whose nonce was not our latest request
  std::uint64_t control_dropped = 0;  // repeated EpochRatchet or an already applied SessionResync
};

// A fresh agent with an in-memory key store (or the given one) and an identity row.
std::unique_ptr<CryptoAgent> make_crypto_agent(std::string name, const base::Clock& clock,
                                               std::shared_ptr<agent::KeyStore> keystore = nullptr);
// Adds `other` as a contact of `self` (contacts row only).
void add_contact(CryptoAgent& self, const CryptoAgent& other);

class AgentPair {
 public:
  struct Sent {
    std::string label;  // "Text", "EpochRatchet", "EpochRatchetAck", "SessionResync", "SessionResyncAck"
    Bytes bytes;
  };

  // Two agents, each the other's contact, paired with one shared secret.
  explicit AgentPair(std::shared_ptr<agent::KeyStore> a_keys = nullptr, std::shared_ptr<agent::KeyStore> b_keys = nullptr);
  ~AgentPair();

  base::ManualClock clock;
  base::Runtime runtime{2};
  std::unique_ptr<CryptoAgent> a;
  std::unique_ptr<CryptoAgent> b;
  std::array<std::uint8_t, 32> pairing_secret{};

  CryptoAgent& peer_of(const CryptoAgent& agent) { return &agent == a.get() ? *b : *a; }
  // Envelopes waiting for `agent`, oldest first.
  std::deque<Sent>& inbox(const CryptoAgent& agent) { return &agent == a.get() ? to_a_ : to_b_; }
  // Every envelope `agent` sent, in order.
  const std::vector<Sent>& sent_by(const CryptoAgent& agent) const { return &agent == a.get() ? sent_by_a_ : sent_by_b_; }

  // The send path: an epoch step first when one is due, then the text (index of the text in the queue).
  void send_text(CryptoAgent& from, const std::string& text);
  // Delivers the oldest envelope waiting for `to`; false when none waits.
  bool deliver_one(CryptoAgent& to);
  // Delivers on both sides until both queues are empty.
  void deliver_all();
  // Offers `bytes` to `to` as if the relay delivered it.
  void deliver_bytes(CryptoAgent& to, const Bytes& bytes);
  // Restarts `agent`: a new service over the same files, sessions loaded from the database.
  std::uint64_t restart(CryptoAgent& agent);

  // Runs `task` on the runtime and returns its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return block_on_value(runtime, std::move(task));
  }

 private:
  boost::asio::awaitable<void> send_text_async(CryptoAgent& from, std::string text);
  boost::asio::awaitable<void> handle_incoming(CryptoAgent& to, Bytes bytes);
  boost::asio::awaitable<void> send_session_resync(CryptoAgent& from);
  void queue(CryptoAgent& from, std::string label, const protocol::Envelope& envelope);

  std::deque<Sent> to_a_, to_b_;
  std::vector<Sent> sent_by_a_, sent_by_b_;
};

}  // namespace tavrel::test
