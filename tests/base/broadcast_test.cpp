#include "base/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrel::base {
namespace {

TEST(Broadcast, SlowReceiverGetsLaggedThenOldestRetained) {
  auto tx = BroadcastSender<int>::create(4);
  auto slow = tx.subscribe();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto first = slow.try_receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), (BroadcastError{BroadcastError::kLagged, 2}));
  for (int expected = 3; expected <= 6; ++expected) {
    auto item = slow.try_receive();
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(item->value(), expected);
  }
  EXPECT_FALSE(slow.try_receive().has_value());  // nothing new yet
}

TEST(Broadcast, NoReceiversDropsAndNewReceiverStartsAtNextItem) {
  auto tx = BroadcastSender<int>::create(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto item = rx.try_receive();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ(item->value(), 2);
}

TEST(Broadcast, ClosedAfterTheSendersGoAndEveryReceiverWakes) {
  asio::io_context io;
  std::vector<Expected<int, BroadcastError>> results;
  {
    auto tx = BroadcastSender<int>::create(8);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            results.push_back(co_await rx.receive());
            results.push_back(co_await rx.receive());
          },
          asio::detached);
    }
    io.poll();
    EXPECT_EQ(tx.send(7), 3u);
  }
  io.run();
  ASSERT_EQ(results.size(), 6u);
  int values = 0, closed = 0;
  for (const auto& r : results) {
    if (r.has_value()) {
      EXPECT_EQ(r.value(), 7);
      ++values;
    } else if (r.error().kind == BroadcastError::kClosed) {
      ++closed;
    }
  }
  EXPECT_EQ(values, 3);
  EXPECT_EQ(closed, 3);
}

}  // namespace
}  // namespace tavrel::base
