/*
 * Checks how OutboundQueue splits frames between a capped arrival-order fifo and coalesced storage
 * that does not count towards the cap. Registrations and sends go to the fifo, where a full queue
 * refuses the newcomer. Pairing lookups are kept per pairing code, and ping and pong have one slot
 * each, so a newer frame replaces the older. The last test puts the queue behind base::Guarded and
 * drives a waiting coroutine by hand to show that access is exclusive.
 */
#include "agent/core/outbound_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/async_mutex.hpp"

namespace tavrel::agent {
namespace {

using protocol::Frame;

// The marker travels in the timestamp, so two lookups with the same code still compare unequal and
// a test can tell which one survived.
Frame lookup(std::string code, std::uint64_t marker = 0) {
  protocol::PairingFrame f;
  f.pairing_code = std::move(code);
  f.timestamp = marker;
  return Frame::pairing_lookup(std::move(f));
}
Frame ping(std::uint64_t ts) { return Frame::ping(protocol::PingFrame{ts}); }
Frame pong(std::uint64_t ts) { return Frame::pong(protocol::PongFrame{ts, std::nullopt, std::nullopt}); }
// The pairing code is the same in each registration on purpose: these frames must queue up rather
// than coalesce, and just the marker tells them apart.
Frame registration(std::uint64_t marker) {
  protocol::PairingFrame f;
  f.pairing_code = "CODE";
  f.timestamp = marker;
  return Frame::pairing_register(std::move(f));
}

TEST(OutboundQueue, FifoCapRefusesTheNextFrameAndKeepsTheQueue) {
  OutboundQueue q;
  // Even indexes add registrations and odd ones add sends, proving that both kinds share one cap.
  // The last index is 255, which is odd, so the back of the fifo is a send.
  for (std::uint64_t i = 0; i < OutboundQueue::kControlCap; ++i) {
    ASSERT_TRUE(q.enqueue(i % 2 == 0 ? registration(i) : Frame::send(protocol::Envelope{})).has_value()) << i;
  }
  auto refused = q.enqueue(registration(999));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kOutboundBackpressure);
  EXPECT_EQ(refused.error().display(), "outbound queue is full; the message will retry shortly");
  EXPECT_EQ(refused.error().http_status(), 429);
  EXPECT_EQ(q.fifo().size(), 256u);
  EXPECT_EQ(q.fifo().front(), registration(0));  // arrival order kept, nothing displaced
  EXPECT_EQ(q.fifo().back(), Frame::send(protocol::Envelope{}));

  // The coalesced kinds live outside the cap.
  EXPECT_TRUE(q.enqueue(lookup("A")).has_value());
  EXPECT_TRUE(q.enqueue(ping(1)).has_value());
  EXPECT_TRUE(q.enqueue(pong(1)).has_value());
  // 256 fifo frames plus one lookup, one ping and one pong.
  EXPECT_EQ(q.size(), 259u);
}

TEST(OutboundQueue, CoalescedKindsKeepTheNewest) {
  OutboundQueue q;
  ASSERT_TRUE(q.enqueue(lookup("A", 1)).has_value());
  ASSERT_TRUE(q.enqueue(lookup("A", 2)).has_value());
  ASSERT_TRUE(q.enqueue(lookup("B", 3)).has_value());
  ASSERT_EQ(q.pairing_lookups().size(), 2u);
  EXPECT_EQ(q.pairing_lookups().at("A"), lookup("A", 2));
  EXPECT_EQ(q.pairing_lookups().at("B"), lookup("B", 3));

  for (std::uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(q.enqueue(ping(i)).has_value());
  ASSERT_TRUE(q.ping_slot().has_value());
  EXPECT_EQ(*q.ping_slot(), ping(10));

  ASSERT_TRUE(q.enqueue(pong(1)).has_value());
  ASSERT_TRUE(q.enqueue(pong(2)).has_value());
  EXPECT_EQ(*q.pong_slot(), pong(2));
  EXPECT_TRUE(q.fifo().empty());
  // Two lookups, one ping, one pong and an empty fifo, although fifteen frames were enqueued.
  EXPECT_EQ(q.size(), 4u);
}

// The queue lives behind an awaited mutex: a second holder waits until the first one lets go, and
// a try_lock during that time fails instead of waiting.
TEST(OutboundQueue, GuardedQueueSerialisesHolders) {
  base::Guarded<OutboundQueue> guarded;
  boost::asio::io_context io;
  std::vector<std::string> order;
  auto first = guarded.try_lock();
  ASSERT_TRUE(first.has_value());
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto held = co_await guarded.lock();
        order.push_back("second:" + std::to_string((*held).fifo().size()));
      },
      boost::asio::detached);
  // Runs the coroutine up to its co_await and returns instead of blocking. With run() the test
  // would hang here, since the lock is released further down on this same thread.
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(guarded.try_lock().has_value());
  // Added while the first guard is still held, so the second holder must see a size of 1 once it
  // gets in.
  ASSERT_TRUE((*first)->enqueue(registration(1)).has_value());
  order.push_back("first");
  first.reset();
  // An io_context that has stopped makes run() return at once, so any stopped state left by poll()
  // is cleared first.
  io.restart();
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second:1"}));
  EXPECT_TRUE(guarded.try_lock().has_value());
}

}  // namespace
}  // namespace tavrel::agent
