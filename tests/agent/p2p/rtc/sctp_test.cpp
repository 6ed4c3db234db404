/*
 * These tests join two usrsctp associations directly, handing packets from one to the other in
 * memory and collecting the events each side reports. Messages go in through send and come out as
 * events, so the tests can compare content, order, stream and packet size under chosen losses.
 * exchange() moves only what is ready now; anything that depends on a retransmission needs
 * run_until, which also drives the timers in real time.
 */
#include "agent/p2p/rtc/sctp.hpp"
#include "agent/p2p/rtc/sdp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace sctp_test {

using namespace tavrel::agent::p2p::rtc;
using namespace std::chrono_literals;

// Two associations whose packets are handed across in memory (no DTLS in between). usrsctp's timers
// run on the real clock, so waits are real and bounded.
struct SctpPair {
  std::unique_ptr<SctpAssociation> a = SctpAssociation::create().value();
  std::unique_ptr<SctpAssociation> b = SctpAssociation::create().value();
  std::vector<SctpEvent> a_events;
  std::vector<SctpEvent> b_events;
  std::size_t largest_packet = 0;
  // When false, packets in both directions are still taken and counted but go nowhere.
  bool carry = true;
  std::size_t a_to_b_packets = 0;
  std::set<std::size_t> lose_a_to_b;  // packets from a to b (counted from 1) that never arrive

  // Moves packets and then events until a round carries no packet. Events are drained in that last
  // round as well, so callers see everything delivered so far.
  void exchange() {
    for (int round = 0; round < 10000; ++round) {
      bool moved = false;
      for (auto* from : {a.get(), b.get()}) {
        auto* to = from == a.get() ? b.get() : a.get();
        while (auto packet = from->poll_transmit()) {
          moved = true;
          largest_packet = std::max(largest_packet, packet->size());
          // The short-circuit means only a's packets advance the counter, and the increment comes
          // first, so the first packet is number 1. The count also runs while carry is false.
          const bool lost = from == a.get() && lose_a_to_b.contains(++a_to_b_packets);
          if (carry && !lost) to->handle_packet(*packet);
        }
      }
      while (auto e = a->poll_event()) a_events.push_back(std::move(*e));
      while (auto e = b->poll_event()) b_events.push_back(std::move(*e));
      if (!moved) return;
    }
    ADD_FAILURE() << "the associations never went quiet";
  }

  // Exchanges before testing the condition, so done() sees the latest events. Returns false at the
  // limit, leaving the caller to fail the test.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {  // a hang guard
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      exchange();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
      // A static call, tied to no single association. exchange() never makes it, so a test that
      // waits for a retransmission has to go through this loop.
      SctpAssociation::handle_timers();
    }
  }

  // Both sides connect before any packet is carried, so their INITs cross and neither is purely
  // the responder.
  void connect() {
    ASSERT_TRUE(a->connect(kSctpLocalPort).has_value());
    ASSERT_TRUE(b->connect(kSctpLocalPort).has_value());
    ASSERT_TRUE(run_until([&] { return a->connected() && b->connected(); }));
  }
};

// Leaves out the other kinds of event, so counts and indexes in the tests refer to messages only.
std::vector<SctpEvent> sctp_messages(const std::vector<SctpEvent>& events) {
  std::vector<SctpEvent> out;
  for (const auto& e : events) {
    if (e.kind == SctpEventKind::kMessage) out.push_back(e);
  }
  return out;
}

TEST(RtcSctp, CrossingInitsConnectAndMessagesArriveWholeWithTheirStreamAndPpid) {
  SctpPair pair;
  pair.connect();
  std::vector<std::uint8_t> big(kMaxMessageSize);
  // The pattern repeats only every 256 bytes because 7 is odd; byte 37, for instance, is 259 mod
  // 256 = 3. A lost or misplaced piece therefore shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_EQ(pair.a->send(1, 53, big).value(), SctpSendOutcome::kSent);
  ASSERT_EQ(pair.b->send(0, 51, std::vector<std::uint8_t>{'h', 'i'}).value(), SctpSendOutcome::kSent);
  ASSERT_TRUE(pair.run_until(
      [&] { return !sctp_messages(pair.b_events).empty() && !sctp_messages(pair.a_events).empty(); }));
  const auto to_b = sctp_messages(pair.b_events);
  ASSERT_EQ(to_b.size(), 1u);  // delivered in pieces by usrsctp, joined into one
  EXPECT_EQ(to_b[0].stream, 1);
  EXPECT_EQ(to_b[0].ppid, 53u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole message.
  EXPECT_TRUE(to_b[0].data == big);
  const auto to_a = sctp_messages(pair.a_events);
  ASSERT_EQ(to_a.size(), 1u);
  EXPECT_EQ(to_a[0].stream, 0);
  EXPECT_EQ(to_a[0].ppid, 51u);
  EXPECT_EQ(to_a[0].data, (std::vector<std::uint8_t>{'h', 'i'}));
  EXPECT_LE(pair.largest_packet, kSctpMaxPacket);
  EXPECT_GT(pair.largest_packet, kSctpMaxPacket - 100);  // the big message filled whole packets
}

TEST(RtcSctp, AMessageOverTheAdvertisedMaximumIsDroppedAndTheStreamGoesOn) {
  SctpPair pair;
  pair.connect();
  // One byte over the limit still reports kSent: the maximum is enforced where the message is
  // received, not where it is sent.
  ASSERT_EQ(pair.a->send(1, 53, std::vector<std::uint8_t>(kMaxMessageSize + 1, 3)).value(), SctpSendOutcome::kSent);
  ASSERT_EQ(pair.a->send(1, 53, std::vector<std::uint8_t>{4}).value(), SctpSendOutcome::kSent);
  ASSERT_TRUE(pair.run_until([&] { return !sctp_messages(pair.b_events).empty(); }));
  // One more exchange after the small message, so that a late delivery of the large one would be
  // counted too.
  pair.exchange();
  const auto to_b = sctp_messages(pair.b_events);
  ASSERT_EQ(to_b.size(), 1u);
  EXPECT_EQ(to_b[0].data, std::vector<std::uint8_t>{4});
}

// A packet lost inside a large message lets the messages behind it arrive first, while usrsctp has
// begun handing the large one over in pieces: each must still come out whole, once and in order.
TEST(RtcSctp, MessagesBehindOneDeliveredInPiecesComeOutWholeAndInOrder) {
  const std::vector<std::size_t> sizes = {kMaxMessageSize, 1, 17, 1200, 200000, 65537, kMaxMessageSize, 3};
  // Packets inside the first large message and inside the 200,000-byte one.
  for (const std::size_t lost : {150u, 230u}) {
    SCOPED_TRACE(lost);
    SctpPair pair;
    pair.connect();
    // Restarts the count after the handshake, so the lost packet's number refers to the traffic of
    // the messages below.
    pair.a_to_b_packets = 0;
    pair.lose_a_to_b = {lost};
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Each message gets its own fill byte and, if long enough, a second byte that breaks the
      // run. Message 2 is seventeen bytes of 3 with 26 in second place, so pieces joined to the
      // wrong message are noticed.
      sent.emplace_back(sizes[i], static_cast<std::uint8_t>(i + 1));
      if (sent.back().size() >= 2) sent.back()[1] = static_cast<std::uint8_t>(i * 13);
      ASSERT_EQ(pair.a->send(1, 53, sent.back()).value(), SctpSendOutcome::kSent);
    }
    ASSERT_TRUE(pair.run_until([&] { return sctp_messages(pair.b_events).size() >= sent.size(); }));
    pair.exchange();
    const auto to_b = sctp_messages(pair.b_events);
    ASSERT_EQ(to_b.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(to_b[i].data.size(), sent[i].size()) << "message " << i;
      EXPECT_TRUE(to_b[i].data == sent[i]) << "message " << i;
    }
  }
}

TEST(RtcSctp, BufferedAmountCountsUnacknowledgedBytesUntilTheSack) {
  SctpPair pair;
  pair.connect();
  EXPECT_EQ(pair.a->buffered_amount(), 0u);
  pair.carry = false;  // the packet stays unanswered
  ASSERT_EQ(pair.a->send(1, 53, std::vector<std::uint8_t>(1000, 1)).value(), SctpSendOutcome::kSent);
  pair.exchange();
  // A lower bound, so the test does not depend on what else the buffer may count.
  EXPECT_GE(pair.a->buffered_amount(), 1000u);
  pair.carry = true;
  // The lost packet is sent again after the retransmission timeout, then acknowledged.
  EXPECT_TRUE(pair.run_until([&] { return pair.a->buffered_amount() == 0; }));
  // Sent more than once but delivered only once.
  EXPECT_EQ(sctp_messages(pair.b_events).size(), 1u);
}

TEST(RtcSctp, AnOutgoingStreamResetReachesThePeerAsAnIncomingReset) {
  SctpPair pair;
  pair.connect();
  ASSERT_TRUE(pair.a->reset_stream(3).has_value());
  ASSERT_TRUE(pair.run_until([&] {
    for (const auto& e : pair.b_events) {
      if (e.kind == SctpEventKind::kStreamReset) return true;
    }
    return false;
  }));
  for (const auto& e : pair.b_events) {
    if (e.kind == SctpEventKind::kStreamReset) {
      EXPECT_EQ(e.stream, 3);
    }
  }
  // The side that asked for the reset must not see it reported as one from its peer.
  for (const auto& e : pair.a_events) EXPECT_NE(e.kind, SctpEventKind::kStreamReset);
}

// All four associations use the same port, so the port cannot tell the pairs apart. Their connects
// are interleaved to have both handshakes under way together.
TEST(RtcSctp, TwoAssociationPairsAtOnceKeepTheirPacketsApart) {
  SctpPair first;
  SctpPair second;
  ASSERT_TRUE(first.a->connect(kSctpLocalPort).has_value());
  ASSERT_TRUE(second.a->connect(kSctpLocalPort).has_value());
  ASSERT_TRUE(first.b->connect(kSctpLocalPort).has_value());
  ASSERT_TRUE(second.b->connect(kSctpLocalPort).has_value());
  // run_until pumps only the first pair, so the condition has to pump the second itself.
  ASSERT_TRUE(first.run_until([&] {
    second.exchange();
    return first.a->connected() && first.b->connected() && second.a->connected() && second.b->connected();
  }));
  ASSERT_TRUE(first.a->send(0, 53, std::vector<std::uint8_t>{1}).has_value());
  ASSERT_TRUE(second.a->send(0, 53, std::vector<std::uint8_t>{2}).has_value());
  ASSERT_TRUE(first.run_until([&] {
    second.exchange();
    return !sctp_messages(first.b_events).empty() && !sctp_messages(second.b_events).empty();
  }));
  // The payloads differ between the pairs, so a packet delivered to the wrong one would show in
  // the data, and the counts below rule out extras.
  EXPECT_EQ(sctp_messages(first.b_events).at(0).data, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(sctp_messages(second.b_events).at(0).data, (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(sctp_messages(first.b_events).size(), 1u);
  EXPECT_EQ(sctp_messages(second.b_events).size(), 1u);
}

}  // namespace sctp_test
