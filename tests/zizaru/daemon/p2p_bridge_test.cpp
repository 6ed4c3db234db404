// The daemon's P2P signal bridge between a real P2P loop in B's core and the relay side of two
// paired agents: signals from A reach B's loop, B's answers leave sealed in B's outbound queue and
// A opens them, and the channel the two loops then open is reported in B's log.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "agent/p2p/rtc/connection.hpp"
#include "agent/p2p/service.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"
#include "tests/agent/p2p/p2p_loop_harness.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/child_process.hpp"
#include "zizaru/daemon/p2p_bridge.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Every wait here is a hang guard.
template <class Pred>
bool p2p_bridge_eventually(Pred pred) {
  return tavrel::testing::eventually(std::move(pred), 20s);
}

class P2pBridge : public ::testing::Test {
 protected:
  P2pBridge() : b_mailbox_(pair_.b.mailbox()), b_core_(std::move(pair_.b.core)) {}
  ~P2pBridge() override {
    shutdown_.cancel();
    if (task_.valid()) {
      EXPECT_EQ(task_.wait_for(10s), std::future_status::ready);
    }
  }

  void give_b_a_loop() {
    auto started = agent::p2p::start_p2p_service(b_core_->db, test::P2pLoopHarness::loopback_options());
    ASSERT_TRUE(started) << started.error();
    b_core_->p2p = std::move(started).value();
  }
  void start_bridge() {
    task_ = asio::co_spawn(pair_.runtime.context(), p2p_signal_bridge(b_core_, shutdown_), asio::use_future);
  }

  // A real message from A, sealed with A's session and taken in by B's pipeline.
  agent::Result<void> deliver_to_b(protocol::ContentKind kind, std::string_view body) {
    protocol::PlaintextPayload payload;
    payload.content_type = kind;
    payload.body.assign(body.begin(), body.end());
    auto sealed = pair_.a.run(pair_.a.core->crypto->encrypt(b_mailbox_, payload));
    if (!sealed) return base::unexpected(sealed.error());
    return pair_.b.run(b_core_->handle_incoming->handle_incoming(std::move(*sealed)));
  }
  agent::Result<void> deliver_to_b(const agent::p2p::P2PSignal& signal) {
    return deliver_to_b(protocol::ContentKind::P2PSignal, agent::p2p::write_p2p_signal(signal));
  }

  // Takes B's queued Send frames to A's pipeline; the signals A's pipeline read from them.
  std::vector<agent::p2p::InboundP2PSignal> carry_b_frames_to_a() {
    std::vector<protocol::Frame> frames;
    {
      auto queue = b_core_->outbound_queue->try_lock();
      if (!queue) return {};
      frames = (*queue)->drain();
    }
    std::vector<agent::p2p::InboundP2PSignal> signals;
    for (auto& frame : frames) {
      const auto* envelope = frame.get_if<protocol::Envelope>();
      if (envelope == nullptr) continue;
      EXPECT_TRUE(pair_.a.run(pair_.a.core->handle_incoming->handle_incoming(*envelope)));
    }
    auto slot = pair_.a.core->p2p_signals->try_lock();
    if (slot && **slot) {
      while (auto signal = (**slot)->try_receive()) signals.push_back(std::move(*signal));
    }
    return signals;
  }

  // A Connect command to B's loop for A: the loop answers with an offer signal for the bridge.
  void ask_b_loop_to_connect_to_a() {
    auto [reply, answer] = agent::p2p::p2p_reply_channel();
    agent::p2p::P2pCommand command = agent::p2p::P2pConnect{pair_.a_at_b, std::move(reply)};
    ASSERT_TRUE(pair_.b.run([&]() -> asio::awaitable<agent::Result<base::SendStatus>> {
      co_return co_await b_core_->p2p->send_command(std::move(command));
    }()));
  }

  test::AgentPairFixture pair_;
  protocol::MailboxId b_mailbox_;
  std::shared_ptr<agent::AgentCore> b_core_;
  base::CancellationToken shutdown_;
  std::future<void> task_;
};

TEST_F(P2pBridge, WithoutAnEventLoopEndsAtOnce) {
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  ASSERT_EQ(task_.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(capture.events_with_message("P2P bridge: no event loop, exiting").size(), 1u);
}

TEST_F(P2pBridge, AnOfferFromAIsAnsweredThroughTheRelaySideAndTheChannelOpens) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  // A's side of the connection: a loop of its own, its signals carried by the test.
  test::P2pLoopHarness a_loop(test::P2pLoopHarness::loopback_options());
  ASSERT_TRUE(a_loop.connect("b"));
  const auto offer = a_loop.next_of<agent::p2p::P2pSignalEvent>();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(deliver_to_b(offer->signal));
  ASSERT_TRUE(p2p_bridge_eventually([&] {
    return !capture.events_with_message("P2P signal queued for relay").empty();
  }));
  const auto queued = capture.events_with_message("P2P signal queued for relay");
  EXPECT_EQ(queued[0].field("contact_id"), pair_.a_at_b);
  EXPECT_EQ(queued[0].field("signal_type"), "Discriminant(1)");
  const auto routed = capture.events_with_message("inbound P2P signal routed to event loop");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].field("contact_id"), pair_.a_at_b);

  const auto at_a = carry_b_frames_to_a();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].first, pair_.b_at_a);
  ASSERT_EQ(at_a[0].second.type, agent::P2PSignalKind::Answer);
  a_loop.signal("b", at_a[0].second);
  ASSERT_TRUE(a_loop.next_of<agent::p2p::P2pChannelOpened>());
  ASSERT_TRUE(p2p_bridge_eventually([&] { return !capture.events_with_message("P2P DataChannel opened").empty(); }));
  EXPECT_EQ(capture.events_with_message("P2P DataChannel opened")[0].field("contact_id"), pair_.a_at_b);

  const auto sent = a_loop.send("b", std::vector<std::uint8_t>(1024, 7));
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(p2p_bridge_eventually([&] { return !capture.events_with_message("P2P data received").empty(); }));
  const auto received = capture.events_with_message("P2P data received");
  EXPECT_EQ(received[0].field("contact_id"), pair_.a_at_b);
  EXPECT_EQ(received[0].field("len"), "1024");
  const auto states = capture.events_with_message("P2P connection state changed");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back().field("state"), "Connected");
}

TEST_F(P2pBridge, KeepsTakingSignalsBeyondTheQueuesCapacity) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  // Candidates for a contact without a peer: the loop ignores them, the pipeline must not wait.
  constexpr int kSignals = 2 * static_cast<int>(agent::p2p::kP2PSignalQueueCapacity);
  auto delivering = std::async(std::launch::async, [&] {
    for (int i = 0; i < kSignals; ++i) {
      if (!deliver_to_b({agent::P2PSignalKind::IceCandidate, "{}"})) return false;
    }
    return true;
  });
  ASSERT_EQ(delivering.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(delivering.get());
  EXPECT_TRUE(p2p_bridge_eventually([&] {
    return capture.events_with_message("inbound P2P signal routed to event loop").size() == kSignals;
  }));
}

TEST_F(P2pBridge, OutgoingSignalsThatCannotBeSentAreLoggedAndForgotten) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  struct Row {
    std::string contact_id;
    std::string warning;
  };
  // A contact row with a broken mailbox id.
  ASSERT_TRUE(b_core_->db->execute("UPDATE contacts SET mailbox_id = 'zz' WHERE contact_id = ?1", {pair_.a_at_b}));
  const Row rows[] = {{"nobody", "P2P signal: contact not found"}, {pair_.a_at_b, "P2P signal: invalid mailbox_id hex"}};
  for (const auto& row : rows) {
    auto [reply, answer] = agent::p2p::p2p_reply_channel();
    agent::p2p::P2pCommand command = agent::p2p::P2pConnect{row.contact_id, std::move(reply)};
    const auto sent = pair_.b.run([&]() -> asio::awaitable<agent::Result<base::SendStatus>> {
      co_return co_await b_core_->p2p->send_command(std::move(command));
    }());
    ASSERT_TRUE(sent);
    EXPECT_TRUE(p2p_bridge_eventually([&] { return capture.events_with_message(row.warning).size() == 1; }))
        << row.warning;
  }
  auto queue = b_core_->outbound_queue->try_lock();
  ASSERT_TRUE(queue);
  EXPECT_EQ((*queue)->size(), 0u);
}

// An epoch step of B's still waiting in B's outbox (sealed before any signal): its envelope.
protocol::Envelope p2p_bridge_queue_epoch_step(test::AgentPairFixture& pair, agent::AgentCore& b_core,
                                               const protocol::MailboxId& a_mailbox, const std::string& a_at_b) {
  protocol::PlaintextPayload payload;
  payload.content_type = protocol::ContentKind::Text;
  payload.body = {'s', 't', 'e', 'p'};
  auto sealed = pair.b.run(b_core.crypto->encrypt(a_mailbox, payload));
  EXPECT_TRUE(sealed);
  const auto blob = protocol::encode_envelope(*sealed).value();
  EXPECT_TRUE(b_core.db->execute("INSERT INTO messages (message_id, contact_id, direction, content_type, status, "
                                 "created_at) VALUES ('step-1', ?1, 'outgoing', 'EpochRatchet', 'sending', 1)",
                                 {a_at_b}));
  EXPECT_TRUE(b_core.db->execute("INSERT INTO outbox (outbox_id, message_id, envelope_blob, next_retry_at, created_at) "
                                 "VALUES ('o-1', 'step-1', ?1, 1, 1)",
                                 {blob}));
  return *sealed;
}

TEST_F(P2pBridge, ASignalGoesBehindTheContactsQueuedEpochStepOrNotAtAll) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  const protocol::Envelope step = p2p_bridge_queue_epoch_step(pair_, *b_core_, pair_.a.mailbox(), pair_.a_at_b);
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  const auto connect_b_to_a = [&] {
    auto [reply, answer] = agent::p2p::p2p_reply_channel();
    agent::p2p::P2pCommand command = agent::p2p::P2pConnect{pair_.a_at_b, std::move(reply)};
    ASSERT_TRUE(pair_.b.run([&]() -> asio::awaitable<agent::Result<base::SendStatus>> {
      co_return co_await b_core_->p2p->send_command(std::move(command));
    }()));
  };
  // With room, the step goes first and A opens the signal sealed after it.
  connect_b_to_a();
  ASSERT_TRUE(p2p_bridge_eventually([&] { return !capture.events_with_message("P2P signal queued for relay").empty(); }));
  std::vector<protocol::Frame> frames;
  {
    auto queue = b_core_->outbound_queue->try_lock();
    ASSERT_TRUE(queue);
    frames = (*queue)->drain();
  }
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_NE(frames[0].get_if<protocol::Envelope>(), nullptr);
  EXPECT_EQ(*frames[0].get_if<protocol::Envelope>(), step);
  for (const auto& frame : frames) {
    const auto opened = pair_.a.run(pair_.a.core->handle_incoming->handle_incoming(*frame.get_if<protocol::Envelope>()));
    EXPECT_TRUE(opened) << opened.error().display();
  }
  {
    auto slot = pair_.a.core->p2p_signals->try_lock();
    ASSERT_TRUE(slot && **slot);
    const auto signal = (**slot)->try_receive();
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->second.type, agent::P2PSignalKind::Offer);
  }
  // The step still waits in the outbox: room for the signal alone is not enough, nothing is queued.
  {
    auto queue = b_core_->outbound_queue->try_lock();
    ASSERT_TRUE(queue);
    for (std::size_t i = 0; i + 1 < agent::OutboundQueue::kControlCap; ++i) {
      ASSERT_TRUE((*queue)->enqueue(protocol::Frame::send(protocol::Envelope{})));
    }
  }
  connect_b_to_a();
  const std::string dropped =
      "OutboundQueue backpressure — P2P signal frame dropped (caller will retry on next ICE tick)";
  ASSERT_TRUE(p2p_bridge_eventually([&] { return capture.events_with_message(dropped).size() == 1; }));
  EXPECT_EQ(capture.events_with_message(dropped)[0].field("callsite"), "daemon::P2P_signal");
  {
    auto queue = b_core_->outbound_queue->try_lock();
    ASSERT_TRUE(queue);
    EXPECT_EQ((*queue)->size(), agent::OutboundQueue::kControlCap - 1);
  }
}

TEST_F(P2pBridge, ASignalDroppedForBackpressureCostsTheContactNoLaterSignal) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  {
    auto queue = b_core_->outbound_queue->try_lock();
    ASSERT_TRUE(queue);
    for (std::size_t i = 0; i < agent::OutboundQueue::kControlCap; ++i) {
      ASSERT_TRUE((*queue)->enqueue(protocol::Frame::send(protocol::Envelope{})));
    }
  }
  ASSERT_NO_FATAL_FAILURE(ask_b_loop_to_connect_to_a());
  const std::string dropped =
      "OutboundQueue backpressure — P2P signal frame dropped (caller will retry on next ICE tick)";
  ASSERT_TRUE(p2p_bridge_eventually([&] { return capture.events_with_message(dropped).size() == 1; }));
  {
    auto queue = b_core_->outbound_queue->try_lock();
    ASSERT_TRUE(queue);
    (void)(*queue)->drain();
  }
  // The dropped signal never reaches A; the next one, sealed after it, must still open there.
  ASSERT_NO_FATAL_FAILURE(ask_b_loop_to_connect_to_a());
  ASSERT_TRUE(p2p_bridge_eventually([&] { return capture.events_with_message("P2P signal queued for relay").size() == 1; }));
  const auto at_a = carry_b_frames_to_a();
  ASSERT_EQ(at_a.size(), 1u);
  EXPECT_EQ(at_a[0].first, pair_.b_at_a);
  EXPECT_EQ(at_a[0].second.type, agent::P2PSignalKind::Offer);
}

// A sender of offers that never connects: a valid description with no candidate.
std::string p2p_bridge_lone_offer() {
  auto connection = agent::p2p::rtc::Connection::create(std::chrono::steady_clock::now());
  EXPECT_TRUE(connection);
  if (!connection) return {};
  (*connection)->add_data_channel("tavrel-data");
  const auto offer = (*connection)->create_offer(std::chrono::steady_clock::now());
  EXPECT_TRUE(offer);
  return offer ? agent::p2p::rtc::write_sdp(offer->offer) : std::string();
}

// A contact's burst of offers: each one the loop answers puts an event in the queue the bridge
// reads, while the bridge puts the next offers in the queue the loop reads. With both queues full
// (the test holds the event lock until they are), neither side may wait on the other for ever, and
// the pipeline behind them keeps taking messages.
TEST_F(P2pBridge, ABurstOfOffersWedgesNeitherTheLoopNorTheBridgeNorTheContactsMessages) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  base::log::ScopedCapture capture("tavrel_zizaru=debug,tavrel_agent::p2p::event_loop=debug");
  const std::string offer = p2p_bridge_lone_offer();
  ASSERT_FALSE(offer.empty());
  constexpr std::size_t kQueue = agent::p2p::kP2pCommandQueueCapacity;
  constexpr std::size_t kOffers = 210;  // more than both queues, the loop's and the pipeline's hands
  static_assert(kOffers > 2 * kQueue + 2 + agent::p2p::kP2PSignalQueueCapacity);
  const std::string routed = "inbound P2P signal routed to event loop";
  const std::string queued = "P2P signal queued for relay";
  const std::string dropped = "OutboundQueue backpressure — P2P signal frame dropped (caller will retry on next ICE tick)";

  auto held = b_core_->p2p->events().try_lock();
  ASSERT_TRUE(held);
  start_bridge();
  std::atomic<std::size_t> offers_in{0};
  auto delivering = std::async(std::launch::async, [&]() -> std::string {
    for (std::size_t i = 0; i < kOffers; ++i) {
      if (auto sent = deliver_to_b({agent::P2PSignalKind::Offer, offer}); !sent) return sent.error().display();
      ++offers_in;
    }
    auto text = deliver_to_b(protocol::ContentKind::Text, "after the burst");
    return text ? "" : text.error().display();
  });
  // The loop takes no more commands (its events fill their queue), the command queue is full (the
  // loop's command pump may hold one more, taken from the queue but not yet by the loop), the bridge
  // holds the next offer and the inbound queue behind it is full.
  const auto counts = [&] {
    return std::pair{capture.events_with_message(routed).size(),
                     capture.events_with_message("P2P signal received").size()};
  };
  const bool wedged = p2p_bridge_eventually([&] {
    const auto [to_loop, in_loop] = counts();
    const std::size_t waiting = to_loop - in_loop;
    return (waiting == kQueue || waiting == kQueue + 1) &&
           offers_in.load() == to_loop + 1 + agent::p2p::kP2PSignalQueueCapacity;
  });
  held.reset();
  ASSERT_TRUE(wedged) << counts().first << " routed, " << counts().second << " taken by the loop, "
                      << offers_in.load() << " taken in by the pipeline";

  const bool delivered = delivering.wait_for(60s) == std::future_status::ready;
  if (!delivered) {
    // Unwedge by closing the event queue, so that the case ends as a failure rather than a hang.
    if (auto events = b_core_->p2p->events().try_lock(); events && **events) (**events)->close();
    EXPECT_EQ(delivering.wait_for(60s), std::future_status::ready);
  }
  ASSERT_TRUE(delivered) << "the burst wedged the loop and the bridge";
  EXPECT_EQ(delivering.get(), "");
  EXPECT_EQ(test::query_count(*b_core_, "SELECT COUNT(*) FROM messages WHERE direction = 'incoming' AND "
                                        "content_type = 'Text'"),
            1);
  // Every offer reaches the loop and is answered, the answer queued for A or counted as dropped.
  EXPECT_TRUE(p2p_bridge_eventually([&] {
    return capture.events_with_message(queued).size() + capture.events_with_message(dropped).size() == kOffers;
  })) << capture.events_with_message(queued).size() << " queued, " << capture.events_with_message(dropped).size()
      << " dropped";
  EXPECT_EQ(capture.events_with_message(routed).size(), kOffers);
  // Events were handled while inbound signals still waited for the loop.
  std::size_t routed_before_first_answer = 0;
  for (const auto& event : capture.events()) {
    if (event.message == queued || event.message == dropped) break;
    if (event.message == routed) ++routed_before_first_answer;
  }
  EXPECT_LT(routed_before_first_answer, kOffers);
}

// The contact's epoch steps waiting in the outbox cannot be read (a blob that does not decode):
// the signal is dropped before it is sealed, so the ratchet moves on for nothing and the next
// ordinary message still opens at A.
TEST_F(P2pBridge, ASignalIsDroppedUnsealedWhenTheEpochStepsCannotBeRead) {
  ASSERT_NO_FATAL_FAILURE(give_b_a_loop());
  ASSERT_TRUE(b_core_->db->execute("INSERT INTO messages (message_id, contact_id, direction, content_type, status, "
                                   "created_at) VALUES ('step-1', ?1, 'outgoing', 'EpochRatchet', 'sending', 1)",
                                   {pair_.a_at_b}));
  ASSERT_TRUE(b_core_->db->execute("INSERT INTO outbox (outbox_id, message_id, envelope_blob, next_retry_at, "
                                   "created_at) VALUES ('o-1', 'step-1', X'C1', 1, 1)"));
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  start_bridge();
  ASSERT_NO_FATAL_FAILURE(ask_b_loop_to_connect_to_a());
  const std::string unread = "P2P signal: pending epoch steps could not be read";
  ASSERT_TRUE(p2p_bridge_eventually([&] { return capture.events_with_message(unread).size() == 1; }));
  const auto warned = capture.events_with_message(unread)[0];
  EXPECT_EQ(warned.level, base::log::Level::kWarn);
  EXPECT_EQ(warned.field("contact_id"), pair_.a_at_b);
  EXPECT_FALSE(warned.field("error").empty());
  EXPECT_TRUE(capture.events_with_message("P2P signal queued for relay").empty());
  {
    auto queue = b_core_->outbound_queue->try_lock();
    ASSERT_TRUE(queue);
    EXPECT_EQ((*queue)->size(), 0u);
  }
  protocol::PlaintextPayload payload;
  payload.content_type = protocol::ContentKind::Text;
  payload.body = {'n', 'e', 'x', 't'};
  auto sealed = pair_.b.run(b_core_->crypto->encrypt(pair_.a.mailbox(), payload));
  ASSERT_TRUE(sealed);
  const auto opened = pair_.a.run(pair_.a.core->handle_incoming->handle_incoming(std::move(*sealed)));
  EXPECT_TRUE(opened) << opened.error().display();
}

}  // namespace
}  // namespace tavrel::zizaru
