// Real loops on 127.0.0.1, the test carrying their signals as the daemon's bridge would.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent/p2p/p2p_loop_harness.hpp"

namespace p2p_two_loops_test {

using namespace tavrel;
using namespace tavrel::agent;
using namespace tavrel::agent::p2p;
using tavrel::test::P2pLoopHarness;
using Bytes = std::vector<std::uint8_t>;

// Fills a buffer that shows lost, shifted or swapped bytes. With i * 7 alone the bytes would
// repeat every 256 positions; i / 251 adds one more step every 251 bytes and breaks that. With
// seed 1 the bytes start 1, 8, 15, and byte 251 is 1 + 1757 + 1 = 1759, stored as 223. Size 0
// gives an empty buffer.
Bytes p2p_pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

// `offerer` connects to `answerer` (known to each other as the given contact ids) and both
// channels open.
void p2p_open_channel(P2pLoopHarness& offerer, const std::string& answerer_id, P2pLoopHarness& answerer,
                      const std::string& offerer_id) {
  // The outer optional is empty when no reply came, and the inner result tells whether the connect
  // was accepted; both must hold.
  const auto reply = offerer.connect(answerer_id);
  ASSERT_TRUE(reply && *reply);
  const auto offer = offerer.next_of<P2pSignalEvent>();
  ASSERT_TRUE(offer);
  ASSERT_EQ(offer->contact_id, answerer_id);
  // The steps can't be reordered: the answerer has nothing to answer until it is handed the offer.
  // A failed ASSERT here leaves just this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  answerer.signal(offerer_id, offer->signal);
  const auto answer = answerer.next_of<P2pSignalEvent>();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->signal.type, P2PSignalKind::Answer);
  offerer.signal(answerer_id, answer->signal);
  const auto opened_here = offerer.next_of<P2pChannelOpened>();
  const auto opened_there = answerer.next_of<P2pChannelOpened>();
  ASSERT_TRUE(opened_here && opened_there);
  EXPECT_EQ(opened_here->contact_id, answerer_id);
  EXPECT_EQ(opened_there->contact_id, offerer_id);
}

// Flattens the three outcomes, no reply, success and error, into one string, so that a mismatch
// prints what really came back.
std::string p2p_reply_text(const std::optional<agent::Result<void>>& reply) {
  if (!reply) return "<no reply>";
  return *reply ? "<success>" : reply->error().display();
}

TEST(P2pTwoLoops, ConnectOpensTheChannelCarriesMessagesBothWaysAndDisconnectClosesIt) {
  P2pLoopHarness a(P2pLoopHarness::loopback_options());
  P2pLoopHarness b(P2pLoopHarness::loopback_options());
  ASSERT_NO_FATAL_FAILURE(p2p_open_channel(a, "b", b, "a"));

  // Size 0 checks that an empty message still arrives as an event of its own with empty data.
  for (const std::size_t size : {std::size_t{1024}, std::size_t{100 * 1024}, std::size_t{0}}) {
    SCOPED_TRACE(size);
    // The two directions use different seeds, so a side that got its own bytes back would fail on
    // the non-empty sizes.
    const Bytes to_b = p2p_pattern(size, 1);
    EXPECT_EQ(p2p_reply_text(a.send("b", to_b)), "<success>");
    const auto at_b = b.next_of<P2pDataReceived>();
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->contact_id, "a");
    EXPECT_EQ(at_b->data, to_b);

    const Bytes to_a = p2p_pattern(size, 9);
    EXPECT_EQ(p2p_reply_text(b.send("a", to_a)), "<success>");
    const auto at_a = a.next_of<P2pDataReceived>();
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->contact_id, "b");
    EXPECT_EQ(at_a->data, to_a);
  }
  // Over the channel's send limit on an idle channel.
  EXPECT_EQ(p2p_reply_text(a.send("b", Bytes(131'073, 0))), "p2p: DataChannel buffer full");

  a.command(P2pDisconnect{"b"});
  const auto state = a.next_of<P2pStateChanged>();
  ASSERT_TRUE(state);
  // The close reaches b: its channel closes and sends find none.
  const auto closed = tavrel::test::p2p_poll([&]() -> std::optional<std::string> {
    // Each try sends a single byte. Until the close has arrived the send may still succeed or fail
    // in another way, so just this exact text ends the polling.
    const std::string text = p2p_reply_text(b.send("a", {1}));
    if (text == "p2p: no DataChannel for this peer") return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  });
  EXPECT_TRUE(closed);
}

// The hub offers to b but answers c, so one loop holds both roles at the same time.
TEST(P2pTwoLoops, TwoContactsOfOneLoopEachGetOnlyTheirOwnDatagrams) {
  P2pLoopHarness hub(P2pLoopHarness::loopback_options());
  P2pLoopHarness b(P2pLoopHarness::loopback_options());
  P2pLoopHarness c(P2pLoopHarness::loopback_options());
  ASSERT_NO_FATAL_FAILURE(p2p_open_channel(hub, "b", b, "hub"));
  ASSERT_NO_FATAL_FAILURE(p2p_open_channel(c, "hub", hub, "c"));

  const Bytes for_b = p2p_pattern(4096, 3);
  const Bytes for_c = p2p_pattern(4096, 5);
  // Both sends go out before either side is read, and the seeds 3 and 5 differ, so crossed
  // delivery would show as wrong data.
  EXPECT_EQ(p2p_reply_text(hub.send("b", for_b)), "<success>");
  EXPECT_EQ(p2p_reply_text(hub.send("c", for_c)), "<success>");
  const auto at_b = b.next_of<P2pDataReceived>();
  const auto at_c = c.next_of<P2pDataReceived>();
  ASSERT_TRUE(at_b && at_c);
  EXPECT_EQ(at_b->data, for_b);
  EXPECT_EQ(at_c->data, for_c);

  const Bytes from_c = p2p_pattern(2048, 11);
  EXPECT_EQ(p2p_reply_text(c.send("hub", from_c)), "<success>");
  const auto at_hub = hub.next_of<P2pDataReceived>();
  ASSERT_TRUE(at_hub);
  // The hub has two open channels, so the contact id is what tells it who sent the bytes.
  EXPECT_EQ(at_hub->contact_id, "c");
  EXPECT_EQ(at_hub->data, from_c);
}

}  // namespace p2p_two_loops_test
