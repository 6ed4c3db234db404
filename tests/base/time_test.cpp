/*
 * Checks the clocks and the ticker built on them, with time moved by hand wherever the order or
 * the due time of a wake-up matters. The pattern is to spawn coroutines, call poll() so that they
 * run up to their sleeps, advance the manual clock, and poll again to let the woken ones run on.
 * Cancellation follows the same pattern, with signals emitted once the sleepers are waiting.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string>

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;

TEST(Time, UnixReadsZeroBefore1970) {
  // Five seconds before the epoch would be -5, which an unsigned result cannot hold; it reads 0
  // instead of wrapping around.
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
  // Spawned as 3, 1, 2 so that waking in spawn order would show. Each lambda copies i, since the
  // loop variable is gone by the time the sleep ends.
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

// The quiet sleep returns true at its deadline and false when cancelled, where the plain sleep
// throws operation_aborted; either way a manual clock forgets its sleeper.
TEST(Time, QuietSleepEndsWithoutThrowingWhenCancelled) {
  for (const bool manual : {true, false}) {
    SCOPED_TRACE(manual ? "manual clock" : "system clock");
    ManualClock manual_clock;
    Clock& clock = manual ? static_cast<Clock&>(manual_clock) : system_clock();
    asio::io_context io;
    std::optional<bool> due_result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { due_result = co_await clock.sleep_until_or_cancelled(clock.steady_now()); },
        asio::detached);
    io.run();
    EXPECT_EQ(due_result, std::optional<bool>(true));

    // run() left the context stopped when its work ran out; without restart() the next poll()
    // would return at once.
    io.restart();
    std::optional<bool> quiet_result;
    std::string plain_outcome;
    asio::cancellation_signal quiet_cancel;
    asio::cancellation_signal plain_cancel;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { quiet_result = co_await clock.sleep_until_or_cancelled(clock.steady_now() + 1h); },
        asio::bind_cancellation_slot(quiet_cancel.slot(), asio::detached));
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { co_await clock.sleep_until(clock.steady_now() + 1h); },
        asio::bind_cancellation_slot(plain_cancel.slot(), [&](std::exception_ptr error) {
          try {
            if (error) std::rethrow_exception(error);
            plain_outcome = "returned";
          } catch (const boost::system::system_error& e) {
            plain_outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.code().message();
          }
        }));
    io.poll();
    io.restart();
    // On the system clock's pass both sleeps wait there, so the manual clock has no sleepers.
    EXPECT_EQ(manual_clock.sleepers(), manual ? 2u : 0u);
    quiet_cancel.emit(asio::cancellation_type::terminal);
    plain_cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(quiet_result, std::optional<bool>(false));
    EXPECT_EQ(plain_outcome, "aborted");
    EXPECT_EQ(manual_clock.sleepers(), 0u);
  }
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
        // Six ticks are asked for but only five fall due: the sixth, at 50 s, is still awaited
        // when the test ends at 40 s.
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
  // tick() gives the due time, not the wake-up time: the second tick is handed out at 35 s yet
  // reads 10 s.
  for (std::size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], start + i * 10s);
}

}  // namespace
}  // namespace tavrel::base
