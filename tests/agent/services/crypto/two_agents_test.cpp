// Two agents with real SQLCipher files exchanging envelopes as bytes, with the inbound pipeline's
// control-message handling played by the harness, under deliveries the tests disturb on purpose.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "agent/storage/keystore.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "tests/support/crypto_pair.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;
using test::AgentPair;
using test::CryptoAgent;

std::uint64_t epoch_of(AgentPair& pair, CryptoAgent& agent) {
  return pair.run(agent.crypto->session_epoch(pair.peer_of(agent).id))->first;
}

void exchange(AgentPair& pair, int rounds, const std::string& tag) {
  for (int i = 0; i < rounds; ++i) {
    pair.send_text(*pair.a, tag + " a" + std::to_string(i));
    pair.send_text(*pair.b, tag + " b" + std::to_string(i));
    pair.deliver_all();
  }
}

// Everything of `agent`'s session that a restart has to bring back, as text.
std::string chains_of(AgentPair& pair, CryptoAgent& agent) {
  auto s = pair.run(agent.crypto->session_snapshot(pair.peer_of(agent).id));
  if (!s) return "none";
  return std::to_string(s->epoch) + " send " + std::to_string(s->send_index) + ":" +
         base::hex_encode(s->send_key.span()) + " receive " + std::to_string(s->receive_index) + ":" +
         base::hex_encode(s->receive_key.span());
}

std::int64_t session_rows(CryptoAgent& agent) {
  auto n = agent.db->with_connection(
      [](agent::Connection& c) { return c.query_value<std::int64_t>("SELECT COUNT(*) FROM forward_secrecy_sessions"); });
  return n && *n ? **n : -1;
}

// Opens `envelope` at `agent` on the runtime and holds the open's persist until release(): the
// open's step is in memory, its row not yet written.
class HeldOpen {
 public:
  HeldOpen(AgentPair& pair, CryptoAgent& agent, const protocol::Envelope& envelope) : crypto_(*agent.crypto) {
    crypto_.set_before_open_persist_hook([this] {
      if (!first_.exchange(false)) return;
      entered_.set_value();
      released_.wait_for(kBound);
    });
    auto as_optional = [](boost::asio::awaitable<Result<protocol::PlaintextPayload>> inner)
        -> boost::asio::awaitable<std::optional<Result<protocol::PlaintextPayload>>> { co_return co_await std::move(inner); };
    opening_ = boost::asio::co_spawn(pair.runtime.context(), as_optional(crypto_.decrypt(envelope)),
                                     boost::asio::use_future);
    held_ = entered_.get_future().wait_for(kBound) == std::future_status::ready;
  }
  ~HeldOpen() {
    if (!released_now_) (void)release();
    crypto_.set_before_open_persist_hook(nullptr);
  }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  bool held() const { return held_; }
  // Lets the persist run; the open's result, or nothing when it did not end in time.
  std::optional<Result<protocol::PlaintextPayload>> release() {
    released_now_ = true;
    release_.set_value();
    if (opening_.wait_for(kBound) != std::future_status::ready) return std::nullopt;
    return opening_.get();
  }

 private:
  static constexpr auto kBound = std::chrono::seconds(60);
  agent::CryptoService& crypto_;
  std::atomic<bool> first_{true};
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::future<std::optional<Result<protocol::PlaintextPayload>>> opening_;
  bool held_ = false;
  bool released_now_ = false;
};

protocol::Envelope take_first(AgentPair& pair, CryptoAgent& to) {
  auto envelope = protocol::decode_envelope(pair.inbox(to).front().bytes);
  pair.inbox(to).pop_front();
  return *envelope;
}

std::string body_of(const std::optional<Result<protocol::PlaintextPayload>>& opened) {
  if (!opened) return "<still held>";
  if (!*opened) return "<" + opened->error().display() + ">";
  return std::string((*opened)->body.begin(), (*opened)->body.end());
}

// The epochs of the session rows `agent` keeps for its peer, as stored.
std::vector<std::int64_t> stored_epochs(CryptoAgent& agent) {
  return agent.db->with_connection([&](Connection& c) {
    std::vector<std::int64_t> out;
    auto stmt = c.prepare("SELECT epoch FROM forward_secrecy_sessions WHERE contact_id = ?1 ORDER BY epoch").value();
    const SqlValue id[] = {agent.contact_id_of_peer};
    EXPECT_TRUE(stmt.bind_all(id).has_value());
    while (stmt.step().value()) out.push_back(stmt.get<std::int64_t>(0).value());
    return out;
  });
}

void refuse_session_rows(CryptoAgent& on) {
  ASSERT_TRUE(on.db->execute(
      "CREATE TRIGGER refuse_fs BEFORE INSERT ON forward_secrecy_sessions BEGIN SELECT RAISE(ABORT, 'refused'); END"));
}

TEST(TwoAgents, BurstsAcrossEpochSteps) {
  AgentPair pair;
  for (int burst = 0; burst < 40; ++burst) {
    for (int i = 0; i < 5; ++i) {
      pair.send_text(*pair.a, "a" + std::to_string(burst * 5 + i));
      pair.send_text(*pair.b, "b" + std::to_string(burst * 5 + i));
    }
    pair.deliver_all();
  }
  ASSERT_EQ(pair.b->texts.size(), 200u);
  ASSERT_EQ(pair.a->texts.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(pair.b->texts[i], "a" + std::to_string(i));
    EXPECT_EQ(pair.a->texts[i], "b" + std::to_string(i));
  }
  EXPECT_EQ(pair.a->failures + pair.b->failures, 0u);
  EXPECT_EQ(pair.a->desyncs + pair.b->desyncs, 0u);
  EXPECT_EQ(pair.a->resyncs_completed + pair.b->resyncs_completed, 0u);
  EXPECT_GE(epoch_of(pair, *pair.a), 5u);
  EXPECT_EQ(epoch_of(pair, *pair.a), epoch_of(pair, *pair.b));
}

TEST(TwoAgents, DuplicateAndSwappedDelivery) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;

  // A duplicated envelope, and three redeliveries of an opened one: nothing moves, no desync.
  pair.send_text(a, "m0");
  auto copy = pair.inbox(b).front();
  pair.inbox(b).push_back(copy);
  pair.inbox(b).push_back(copy);
  pair.inbox(b).push_back(copy);
  pair.deliver_all();
  EXPECT_EQ(b.texts, std::vector<std::string>{"m0"});
  EXPECT_EQ(b.desyncs, 0u);

  // A swapped pair: i+1 fails without moving the chain, i opens, i+1 opens when delivered again.
  pair.send_text(a, "m1");
  pair.send_text(a, "m2");
  std::swap(pair.inbox(b)[0], pair.inbox(b)[1]);
  const auto m2 = pair.inbox(b)[0];
  pair.deliver_all();
  EXPECT_EQ(b.texts.back(), "m1");
  pair.deliver_bytes(b, m2.bytes);
  EXPECT_EQ(b.texts.back(), "m2");

  // An epoch step whose acknowledgement is late: the step is re-sent with the same key after
  // 300 s; the peer drops the repeat, and a duplicated EpochRatchet changes nothing either.
  for (int i = 0; i < 17; ++i) pair.send_text(a, "fill");
  pair.deliver_all();
  pair.send_text(a, "starts a step");
  ASSERT_EQ(pair.inbox(b).front().label, "EpochRatchet");
  const auto step = pair.inbox(b).front();
  pair.deliver_one(b);
  pair.deliver_bytes(b, step.bytes);  // duplicate copy
  pair.deliver_one(b);                // the text
  const auto ack = pair.inbox(a).front();
  pair.inbox(a).clear();              // the acknowledgement is held back
  pair.clock.advance(300s);
  pair.send_text(a, "re-sends the step");
  ASSERT_EQ(pair.inbox(b).front().label, "EpochRatchet");
  pair.deliver_all();
  EXPECT_EQ(b.control_dropped, 1u);
  pair.deliver_bytes(a, ack.bytes);
  EXPECT_EQ(epoch_of(pair, a), 1u);
  EXPECT_EQ(epoch_of(pair, b), 1u);
  exchange(pair, 3, "after");
  EXPECT_EQ(b.texts.back(), "after a2");
  EXPECT_EQ(a.texts.back(), "after b2");
  EXPECT_EQ(a.desyncs + b.desyncs, 0u);
}

TEST(TwoAgents, CrossingEpochSteps) {
  AgentPair pair;
  for (int i = 0; i < 20; ++i) {
    pair.send_text(*pair.a, "x");
    pair.send_text(*pair.b, "y");
  }
  pair.deliver_all();
  // Both are due now and start their steps before either hears of the other's.
  pair.send_text(*pair.a, "a crosses");
  pair.send_text(*pair.b, "b crosses");
  pair.deliver_all();
  EXPECT_EQ(epoch_of(pair, *pair.a), 1u);
  EXPECT_EQ(epoch_of(pair, *pair.b), 1u);
  exchange(pair, 25, "then");
  EXPECT_EQ(pair.a->texts.back(), "then b24");
  EXPECT_EQ(pair.b->texts.back(), "then a24");
  EXPECT_EQ(pair.a->failures + pair.b->failures, 0u);
  EXPECT_EQ(epoch_of(pair, *pair.a), epoch_of(pair, *pair.b));
}

TEST(TwoAgents, DesyncRecoversAndRefusesReplayedAck) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;
  pair.send_text(a, "lost");
  pair.inbox(b).clear();
  for (int i = 0; i < 3; ++i) pair.send_text(a, "unreadable " + std::to_string(i));
  pair.deliver_all();  // b: failed, failed, desync -> SessionResync -> a resets and acknowledges -> b resets
  EXPECT_EQ(b.desyncs, 1u);
  EXPECT_EQ(a.resyncs_completed, 1u);
  EXPECT_EQ(b.resyncs_completed, 1u);
  const std::uint64_t epoch = epoch_of(pair, a);
  EXPECT_NE(epoch & (std::uint64_t{1} << 63), 0u);
  EXPECT_EQ(epoch_of(pair, b), epoch);

  exchange(pair, 70, "resumed");  // pushes the resync envelopes out of the duplicate window
  EXPECT_EQ(b.texts.back(), "resumed a69");
  EXPECT_EQ(a.texts.back(), "resumed b69");

  // Replays of the request and of the acknowledgement, once they are out of the duplicate window.
  const auto& sent_by_a = pair.sent_by(a);
  const auto ack = std::find_if(sent_by_a.begin(), sent_by_a.end(), [](auto& s) { return s.label == "SessionResyncAck"; });
  const auto& sent_by_b = pair.sent_by(b);
  const auto request = std::find_if(sent_by_b.begin(), sent_by_b.end(), [](auto& s) { return s.label == "SessionResync"; });
  ASSERT_NE(ack, sent_by_a.end());
  ASSERT_NE(request, sent_by_b.end());
  const auto ack_bytes = ack->bytes;
  const auto request_bytes = request->bytes;
  const std::uint64_t epoch_now = epoch_of(pair, b);
  pair.deliver_bytes(b, ack_bytes);
  EXPECT_EQ(b.acks_refused, 1u);
  pair.deliver_bytes(a, request_bytes);
  EXPECT_EQ(a.control_dropped, 1u);
  EXPECT_EQ(epoch_of(pair, b), epoch_now);
  exchange(pair, 2, "still");
  EXPECT_EQ(b.texts.back(), "still a1");
}

TEST(TwoAgents, PersistFailureRefusesThenOpens) {
  AgentPair pair;
  exchange(pair, 2, "before");
  refuse_session_rows(*pair.b);
  pair.send_text(*pair.a, "held");
  const auto held = pair.inbox(*pair.b).front();
  pair.deliver_all();
  EXPECT_EQ(pair.b->texts.back(), "before a1");
  ASSERT_TRUE(pair.b->db->execute("DROP TRIGGER refuse_fs"));
  pair.deliver_bytes(*pair.b, held.bytes);  // the relay delivers it again
  EXPECT_EQ(pair.b->texts.back(), "held");
  exchange(pair, 2, "after");
  EXPECT_EQ(pair.b->texts.back(), "after a1");
  EXPECT_EQ(pair.a->texts.back(), "after b1");
}

TEST(TwoAgents, SealDuringPendingUndoKeepsIndexesUnique) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;
  refuse_session_rows(b);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first{true};
  b.crypto->set_before_open_persist_hook([&] {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
  });

  pair.send_text(a, "to be undone");
  auto envelope = *protocol::decode_envelope(pair.inbox(b).front().bytes);
  auto as_optional = [](boost::asio::awaitable<Result<protocol::PlaintextPayload>> inner)
      -> boost::asio::awaitable<std::optional<Result<protocol::PlaintextPayload>>> { co_return co_await std::move(inner); };
  auto opening = boost::asio::co_spawn(pair.runtime.context(), as_optional(b.crypto->decrypt(envelope)),
                                       boost::asio::use_future);
  entered.get_future().wait();

  // b seals while its failed open waits to be undone.
  auto during = pair.run(b.crypto->encrypt(a.id, protocol::PlaintextPayload{}));
  ASSERT_TRUE(during);
  release.set_value();
  auto opened = opening.get();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(*opened);
  auto after = pair.run(b.crypto->encrypt(a.id, protocol::PlaintextPayload{}));
  ASSERT_TRUE(after);
  EXPECT_EQ(during->message_index, 0u);
  EXPECT_EQ(after->message_index, 1u);
  EXPECT_TRUE(pair.run(a.crypto->decrypt(*during)));
  EXPECT_TRUE(pair.run(a.crypto->decrypt(*after)));
}

TEST(TwoAgents, RestartMidConversationAndAfterReset) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;
  exchange(pair, 12, "first");  // crosses an epoch step
  EXPECT_EQ(pair.restart(b), 1u);
  EXPECT_EQ(pair.restart(a), 1u);
  exchange(pair, 3, "restarted");
  EXPECT_EQ(b.texts.back(), "restarted a2");
  EXPECT_EQ(a.texts.back(), "restarted b2");

  // A resync, then a restart: the reset state comes back.
  pair.send_text(a, "lost");
  pair.inbox(b).clear();
  for (int i = 0; i < 3; ++i) pair.send_text(a, "unreadable");
  pair.deliver_all();
  const std::uint64_t reset_epoch = epoch_of(pair, a);
  ASSERT_NE(reset_epoch & (std::uint64_t{1} << 63), 0u);
  pair.restart(a);
  pair.restart(b);
  EXPECT_EQ(epoch_of(pair, a), reset_epoch);
  exchange(pair, 2, "after reset");
  EXPECT_EQ(b.texts.back(), "after reset a1");

  // A reset whose row transaction fails, then one successful seal, then a restart.
  refuse_session_rows(a);
  ResyncNonce nonce{};
  base::random_bytes(nonce);
  ASSERT_TRUE(pair.run(a.crypto->reset_session(b.id, nonce)));
  ASSERT_TRUE(pair.run(b.crypto->reset_session(a.id, nonce)));
  const std::uint64_t second_reset = epoch_of(pair, a);
  ASSERT_TRUE(a.db->execute("DROP TRIGGER refuse_fs"));
  pair.send_text(a, "purges the old rows");
  pair.deliver_all();
  // Only the second reset's row is left: a stale row left beside it would be loaded after a
  // restart whenever its epoch sorts above, which for two drawn epochs is half the time.
  EXPECT_EQ(stored_epochs(a), std::vector<std::int64_t>{static_cast<std::int64_t>(second_reset)});
  pair.restart(a);
  EXPECT_EQ(epoch_of(pair, a), second_reset);
  exchange(pair, 2, "final");
  EXPECT_EQ(b.texts.back(), "final a1");
  EXPECT_EQ(a.texts.back(), "final b1");
}

TEST(TwoAgents, RepairingDropsStaleRows) {
  AgentPair pair;
  exchange(pair, 45, "old pairing");  // rows of epochs 0, 1 and 2
  ASSERT_GE(epoch_of(pair, *pair.a), 2u);
  std::array<std::uint8_t, 32> secret{};
  base::random_bytes(secret);
  ASSERT_TRUE(pair.run(pair.a->crypto->install_psk(pair.a->id, pair.b->id, secret)));
  ASSERT_TRUE(pair.run(pair.b->crypto->install_psk(pair.b->id, pair.a->id, secret)));
  exchange(pair, 2, "new pairing");
  pair.restart(*pair.a);
  pair.restart(*pair.b);
  EXPECT_EQ(epoch_of(pair, *pair.a), 0u);
  exchange(pair, 2, "after restart");
  EXPECT_EQ(pair.b->texts.back(), "after restart a1");
  EXPECT_EQ(pair.a->texts.back(), "after restart b1");
  EXPECT_EQ(pair.a->failures + pair.b->failures, 0u);
}

// A send's row lands while an earlier open's row waits: the open's older state must not overwrite
// it, or after a restart the sender reuses an index its peer has spent.
TEST(TwoAgents, CrossingSendAndOpenPersistInOrder) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;
  exchange(pair, 2, "before");
  pair.send_text(a, "held");
  const protocol::Envelope held_envelope = take_first(pair, b);
  {
    HeldOpen held(pair, b, held_envelope);
    ASSERT_TRUE(held.held());
    pair.send_text(b, "crosses");  // its row holds the open's step and its own
    EXPECT_EQ(body_of(held.release()), "held");
  }
  pair.deliver_all();
  ASSERT_EQ(a.texts.back(), "crosses");

  const std::string a_before = chains_of(pair, a);
  const std::string b_before = chains_of(pair, b);
  pair.restart(a);
  pair.restart(b);
  EXPECT_EQ(chains_of(pair, a), a_before);
  EXPECT_EQ(chains_of(pair, b), b_before);
  exchange(pair, 1, "after");
  EXPECT_EQ(b.texts.back(), "after a0");
  EXPECT_EQ(a.texts.back(), "after b0");
  EXPECT_EQ(a.failures + b.failures, 0u);
}

// The persist of an open of the old session, held across a new pairing, lands after it: it must
// neither replace nor join the new session's row.
TEST(TwoAgents, RepairingOutlivesAHeldPersistOfTheOldSession) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;
  exchange(pair, 25, "old pairing");  // crosses an epoch step: the old rows are of epoch 1
  ASSERT_GE(epoch_of(pair, b), 1u);
  pair.send_text(a, "old session");
  const protocol::Envelope old_envelope = take_first(pair, b);
  {
    HeldOpen held(pair, b, old_envelope);
    ASSERT_TRUE(held.held());
    std::array<std::uint8_t, 32> secret{};
    base::random_bytes(secret);
    ASSERT_TRUE(pair.run(a.crypto->install_psk(a.id, b.id, secret)));
    ASSERT_TRUE(pair.run(b.crypto->install_psk(b.id, a.id, secret)));
    pair.send_text(b, "new session");  // the new session's first row
    EXPECT_TRUE(held.release());
  }
  EXPECT_EQ(session_rows(b), 1);
  pair.deliver_all();
  ASSERT_EQ(a.texts.back(), "new session");

  const std::string b_before = chains_of(pair, b);
  pair.restart(b);
  EXPECT_EQ(chains_of(pair, b), b_before);
  EXPECT_EQ(epoch_of(pair, b), 0u);
  exchange(pair, 1, "after restart");
  EXPECT_EQ(b.texts.back(), "after restart a0");
  EXPECT_EQ(a.texts.back(), "after restart b0");
  EXPECT_EQ(a.failures + b.failures, 0u);
}

// A payload that opens but does not decode has used its message key: the step is kept and stored,
// and the envelope is known as opened, so its copies are duplicates rather than failures that
// count toward a desynchronisation.
TEST(TwoAgents, UndecodablePayloadKeepsItsStepAcrossARestart) {
  AgentPair pair;
  CryptoAgent& a = *pair.a;
  CryptoAgent& b = *pair.b;
  exchange(pair, 1, "before");
  protocol::PlaintextPayload bad;
  bad.forwarded_from = std::string("\xff");  // sealed as it is, refused as text when read
  auto sealed = pair.run(a.crypto->encrypt(b.id, bad));
  ASSERT_TRUE(sealed);
  const test::Bytes bad_bytes = *protocol::encode_envelope(*sealed);

  pair.deliver_bytes(b, bad_bytes);
  EXPECT_EQ(b.failures, 1u);
  EXPECT_TRUE(b.last_failure.starts_with("crypto: deserialize plaintext: ")) << b.last_failure;
  pair.deliver_bytes(b, bad_bytes);  // copies of it from the relay
  pair.deliver_bytes(b, bad_bytes);
  EXPECT_EQ(b.failures, 3u);
  EXPECT_EQ(b.desyncs, 0u);  // the message counted once

  pair.restart(b);
  pair.send_text(a, "next");
  pair.deliver_all();
  EXPECT_EQ(b.texts.back(), "next");
  pair.deliver_bytes(b, bad_bytes);  // once more after the restart: one failure, nothing moves
  EXPECT_EQ(b.failures, 4u);
  exchange(pair, 1, "after");
  EXPECT_EQ(b.texts.back(), "after a0");
  EXPECT_EQ(a.texts.back(), "after b0");
  EXPECT_EQ(a.desyncs + b.desyncs, 0u);
}

TEST(TwoAgents, PassphraseKeyStoreDerivesOncePerProcess) {
  test::TempDir keys;
  std::atomic<int> derivations{0};
  auto counting = [&](std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t, 32> salt) {
    ++derivations;
    return derive_passphrase_key(passphrase, salt);
  };
  const std::string passphrase = "correct horse battery staple";
  auto store = std::make_shared<PassphraseKeyStore>(
      keys / "master_key.enc",
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()),
      counting);
  AgentPair pair(store);
  exchange(pair, 25, "with passphrase");
  EXPECT_EQ(pair.b->texts.back(), "with passphrase a24");
  EXPECT_EQ(pair.a->texts.back(), "with passphrase b24");
  pair.restart(*pair.a);
  exchange(pair, 1, "restarted");
  EXPECT_EQ(derivations.load(), 1);
}

}  // namespace
}  // namespace tavrel::agent
