#include "base/time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, UnixReadsZeroBefore1970) {
  ManualClock clock(SystemTime{} - 5s);
  EXPECT_EQ(clock.unix_seconds_now(), 0u);
  EXPECT_EQ(clock.unix_millis_now(), 0u);
  clock.set_system(SystemTime{} + 1500ms);
  EXPECT_EQ(clock.unix_seconds_now(), 1u);
  EXPECT_EQ(clock.unix_millis_now(), 1500u);
}

TEST(Interval, ManualClockWakesSleepersInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  std::vector<int> order;
  const auto start = clock.steady_now();
  for (int i : {3, 1, 2}) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          co_await clock.sleep_until(start + i * 1s);
          order.push_back(i);
        },
        asio::detached);
  }
  io.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(1500ms);
  io.poll();
  EXPECT_EQ(order, (std::vector<int>{1}));
  clock.advance(10s);
  io.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Interval, TickerCatchesUpWithoutSkippingOrShifting) {
  asio::io_context io;
  ManualClock clock;
  const auto start = clock.steady_now();
  Ticker ticker(clock, start, 10s);
  std::vector<SteadyTime> ticks;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) ticks.push_back(co_await ticker.tick());
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(ticks.size(), 1u);  // the first tick is due at once
  clock.advance(35s);            // three periods missed
  io.poll();
  ASSERT_EQ(ticks.size(), 4u);
  clock.advance(4s);  // 39 s: the next tick (40 s) is not due yet
  io.poll();
  EXPECT_EQ(ticks.size(), 4u);
  clock.advance(1s);
  io.poll();
  ASSERT_EQ(ticks.size(), 5u);
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], start + i * 10s);
}

}  // namespace
}  // namespace tavrel::base
