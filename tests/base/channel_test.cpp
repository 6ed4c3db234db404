/*
 * Checks the rules of the bounded channel: a full buffer suspends send and makes try_send report
 * it, closing either end keeps the items already buffered, and a receive given up on cancellation
 * takes nothing out. Most tests drive both ends on one thread, using poll() to bring a coroutine
 * to its waiting point before the other end acts. The last one puts sender and receiver on
 * separate threads and loops.
 */
#include "base/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "base/runtime/cancellation.hpp"

namespace tavrel::base {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

TEST(Channel, SixtyFifthSendWaitsForOneReceive) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>();
  int sent = 0;
  asio::co_spawn(
      io,
      [&, tx = tx]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 65; ++i) {
          EXPECT_EQ(co_await tx.send(i), SendStatus::kOk);
          ++sent;
        }
      },
      asio::detached);
  // The default capacity is 64: items 0 to 63 fill the buffer and the send of item 64 suspends,
  // until the receive below takes item 0 and frees a slot.
  io.poll();
  EXPECT_EQ(sent, 64);
  std::optional<int> first;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await rx.receive(); }, asio::detached);
  io.poll();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(sent, 65);
}

TEST(Channel, TrySendReportsFullThenClosed) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::kOk);
  EXPECT_EQ(tx.try_send(2), SendStatus::kOk);
  EXPECT_EQ(tx.try_send(3), SendStatus::kFull);
  rx.close();
  // Closed takes precedence over full: 1 and 2 still fill the buffer here.
  EXPECT_EQ(tx.try_send(4), SendStatus::kClosed);
  // Items already buffered survive the close.
  EXPECT_EQ(rx.try_receive(), 1);
}

TEST(Channel, SenderCloseDrainsBufferThenEnds) {
  asio::io_context io;
  std::vector<std::optional<int>> got;
  {
    auto [tx, rx] = bounded_channel<int>();
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          // Four receives for two items, so the end must be reported again when asked for a second
          // time.
          for (int i = 0; i < 4; ++i) got.push_back(co_await rx.receive());
        },
        asio::detached);
    io.poll();  // the receiver waits on an empty channel
    EXPECT_EQ(tx.try_send(1), SendStatus::kOk);
    EXPECT_EQ(tx.try_send(2), SendStatus::kOk);
  }  // the last sender goes away
  // The sender must be gone by now, or the third receive would wait forever and run() would not
  // return.
  io.run();
  EXPECT_EQ(got, (std::vector<std::optional<int>>{1, 2, std::nullopt, std::nullopt}));
}

TEST(Channel, CancelledReceiveLosesNoItem) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>();
  CancellationToken token;
  bool cancelled_branch_won = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Whichever branch finishes first cancels the other; index 1 means the token's wait won
        // and the receive was given up.
        auto result = co_await (rx.receive() || token.cancelled());
        cancelled_branch_won = result.index() == 1;
      },
      asio::detached);
  io.poll();
  token.cancel();
  // The item arrives in the same turn as the cancellation.
  EXPECT_EQ(tx.try_send(42), SendStatus::kOk);
  io.run();
  // The run above ended for lack of work and left the loop stopped; without restart() the next
  // run() would return at once.
  io.restart();
  EXPECT_TRUE(cancelled_branch_won);
  std::optional<int> later;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { later = co_await rx.receive(); }, asio::detached);
  io.run();
  EXPECT_EQ(later, 42);
}

TEST(Channel, CrossThreadProducerOnItsOwnContextDeliversInOrder) {
  constexpr int kItems = 100'000;
  asio::io_context consumer_io;
  auto [tx, rx] = bounded_channel<int>();
  std::thread producer([tx = std::move(tx)]() mutable {
    asio::io_context producer_io;
    asio::co_spawn(
        producer_io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kItems; ++i) co_await tx.send(i);
        },
        asio::detached);
    producer_io.run();
    // tx is released when the thread ends, which closes the channel for the receiver.
  });
  int expected = 0;
  bool in_order = true;
  asio::co_spawn(
      consumer_io,
      [&]() -> asio::awaitable<void> {
        // Tests whether an item is present, not its value, so item 0 does not end the loop.
        while (auto item = co_await rx.receive()) {
          if (*item != expected) in_order = false;
          // Counts each item even after a mismatch: if item 5 were lost, item 6 would meet
          // expected 5 and clear in_order, and the final count would be 99,999.
          ++expected;
        }
      },
      asio::detached);
  consumer_io.run();
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(expected, kItems);
}

}  // namespace
}  // namespace tavrel::base
