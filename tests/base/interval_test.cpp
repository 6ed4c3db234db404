#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/supervise.hpp"

namespace tavrel::base {
namespace {

using log::ScopedCapture;

using namespace std::chrono_literals;

struct ScheduleCase {
  const char* name;
  std::optional<std::pair<Nanos, Nanos>> jitter;
  std::chrono::seconds period;
  UniformDraw draw;
  Nanos expected_first_delay;
  const char* expected_jittered;
};

std::uint64_t max_draw(std::uint64_t bound) { return bound - 1; }

TEST(Interval, ScheduleIntervalFirstTickAndSchedulingEvent) {
  const ScheduleCase cases[] = {
      {"no_jitter", std::nullopt, 1s, max_draw, 0ns, "false"},
      {"empty_range", std::make_pair(Nanos(2s), Nanos(2s)), 1s, max_draw, 0ns, "true"},
      {"period_5s", std::make_pair(Nanos(0), Nanos(500ms)), 5s, [](std::uint64_t) { return 0ull; }, 0ns, "true"},
      // relay_outbound's range includes its end: the largest draw is exactly 100 ms.
      {"relay_outbound_max", std::make_pair(Nanos(0), Nanos(100ms) + 1ns), 1s, max_draw, 100ms, "true"},
      {"outbox_max", std::make_pair(Nanos(0), Nanos(500ms)), 5s, max_draw, 500ms - 1ns, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapture capture("tavrel_zizaru=debug");
    ManualClock clock;
    const IntervalTask task{c.name, Criticality::restart(), c.jitter};
    Ticker ticker = schedule_interval(task, c.period, clock, c.draw);
    EXPECT_EQ(ticker.next_due() - clock.steady_now(), c.expected_first_delay);

    const auto events = capture.events_with_message("supervisor: scheduling interval task");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::kDebug);
    EXPECT_EQ(events[0].target, "tavrel_zizaru::supervisor");
    EXPECT_EQ(events[0].field("task_name"), c.name);
    EXPECT_EQ(events[0].field("criticality"), "Restart { window: 60s, cap: 5 }");
    EXPECT_EQ(events[0].field("period_ms"), std::to_string(c.period.count() * 1000));
    EXPECT_EQ(events[0].field("jittered"), c.expected_jittered);
  }
}

TEST(Interval, StallOfThreePeriodsGivesThreeTicksBackToBack) {
  asio::io_context io;
  ManualClock clock;
  const IntervalTask task{"outbox", Criticality::restart(), std::nullopt};
  Ticker ticker = schedule_interval(task, 5s, clock);
  std::vector<SteadyTime> ticks;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) ticks.push_back(co_await ticker.tick());
      },
      asio::detached);
  io.poll();
  ASSERT_EQ(ticks.size(), 1u);
  clock.advance(15s);
  io.poll();
  EXPECT_EQ(ticks.size(), 4u);
  clock.advance(4s);
  io.poll();
  EXPECT_EQ(ticks.size(), 4u);  // back on the normal schedule: 20 s is not due at 19 s
  clock.advance(1s);
  io.poll();
  EXPECT_EQ(ticks.size(), 5u);
}

TEST(Interval, SpawnBlockingReturnsRethrowsAndLeavesTimersFree) {
  Runtime runtime(2);
  EXPECT_EQ(runtime.block_on(spawn_blocking([] { return 41 + 1; })), 42);
  EXPECT_THROW(runtime.block_on(spawn_blocking([]() -> int { throw std::runtime_error("boom"); })),
               std::runtime_error);

  // A 1 s blocking job must not hold up a 20 ms timer on the I/O threads; the bound leaves a loaded
  // machine room to run the timer late, and still tells it from a timer that waited for the job.
  auto elapsed = runtime.block_on([]() -> asio::awaitable<std::chrono::milliseconds> {
    auto executor = co_await asio::this_coro::executor;
    const auto start = std::chrono::steady_clock::now();
    auto job = spawn_task(executor, []() -> asio::awaitable<void> {
      co_await spawn_blocking([] { std::this_thread::sleep_for(1000ms); });
    }());
    co_await system_clock().sleep_for(20ms);
    const auto timer_done = std::chrono::steady_clock::now() - start;
    co_await job.wait();
    co_return std::chrono::duration_cast<std::chrono::milliseconds>(timer_done);
  }());
  EXPECT_LT(elapsed, 800ms);
}

// A shutdown that runs out of time leaves its I/O thread detached inside a handler. When that
// handler ends, the thread must finish on its own context, not on freed memory that a newer
// runtime may occupy by then (that stopped the newer runtime's loop, or crashed).
TEST(Interval, RuntimeOutlivedByADetachedThreadLeavesTheNextRuntimeWorking) {
  // Static: the detached thread may touch them after the test's frame is gone. Reset on entry so
  // that a repeated run starts from the same state.
  static std::atomic<bool> entered, release, left;
  entered = false;
  release = false;
  left = false;
  {
    Runtime stuck(1);
    asio::post(stuck.context(), [] {
      entered = true;
      while (!release) std::this_thread::sleep_for(1ms);
      left = true;
    });
    while (!entered) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(stuck.shutdown(20ms));
  }
  Runtime next(1);
  release = true;
  while (!left) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the detached thread leaves run() now
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(next.block_on([](int v) -> asio::awaitable<int> { co_return v; }(i)), i);
  }
}

// A runtime may go away while blocking jobs started on it still run or are handing their results
// back; here some results land before its loop stops, some while it stops and some after it is
// gone. Each job still finishes writing into its caller's frame, and no pool thread touches a loop
// that is no longer there.
TEST(Interval, RuntimeGoneAsBlockingResultsArrive) {
  const auto spin = [](std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  for (int round = 0; round < 200; ++round) {
    Runtime runtime(2);
    runtime.block_on([](int round, auto spin) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < 4; ++i) {
        const auto lasting = std::chrono::microseconds((round * 7 + i * 13) % 80);
        spawn_task(executor, [](std::chrono::microseconds lasting, auto spin) -> asio::awaitable<void> {
          std::int64_t written = -1;  // in the caller's frame: the job writes through a reference
          const std::int64_t got = co_await spawn_blocking([&written, lasting, spin] {
            spin(lasting);
            written = lasting.count();
            return lasting.count();
          });
          EXPECT_EQ(got, written);
        }(lasting, spin));
      }
    }(round, spin));
    // One more result, awaited, arrives just as the runtime is destroyed.
    EXPECT_EQ(runtime.block_on(spawn_blocking([round] { return round; })), round);
  }
  // The jobs of the last rounds may still be running; they end on their own.
  for (int i = 0; i < 10'000 && blocking_jobs_in_flight() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(blocking_jobs_in_flight(), 0u);
}

// A caller cancelled while its job runs (here it loses a race against a timer) still waits for the
// job, which may be using the caller's frame, and gets the race's answer once the job has ended.
TEST(Interval, SpawnBlockingThatLosesARaceStillWaitsForItsJob) {
  Runtime runtime(1);
  const auto outcome = runtime.block_on([]() -> asio::awaitable<std::pair<std::size_t, int>> {
    using namespace asio::experimental::awaitable_operators;
    int written = 0;
    auto job = spawn_blocking([&written] {
      std::this_thread::sleep_for(50ms);
      written = 1;
      return 1;
    });
    auto race = std::move(job) || system_clock().sleep_for(1ms);
    const auto raced = co_await std::move(race);
    co_return std::pair{raced.index(), written};
  }());
  EXPECT_EQ(outcome.first, 1u);
  EXPECT_EQ(outcome.second, 1);
  EXPECT_EQ(blocking_jobs_in_flight(), 0u);
}

TEST(Interval, SpawnBlockingOnThePoolRunsInPlace) {
  Runtime runtime(1);
  // From an I/O thread the job moves to a pool thread.
  const auto threads = runtime.block_on([]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto io_thread = std::this_thread::get_id();
    const auto moved = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{io_thread, moved};
  }());
  EXPECT_NE(threads.first, threads.second);

  // From a coroutine already on the pool it runs on that same thread, and its value or exception
  // comes back alike. Started from this thread, so that no I/O loop is left waiting on the pool.
  struct Seen {
    std::thread::id caller, job;
    bool threw = false;
  } seen;
  auto on_pool = [&seen]() -> asio::awaitable<int> {
    seen.caller = std::this_thread::get_id();
    seen.job = co_await spawn_blocking([] { return std::this_thread::get_id(); });
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error&) {
      seen.threw = true;
    }
    co_return co_await spawn_blocking([] { return 7; });
  };
  auto task = on_pool();
  auto value = asio::co_spawn(blocking_pool(), std::move(task), asio::use_future);
  EXPECT_EQ(value.get(), 7);
  EXPECT_EQ(seen.job, seen.caller);
  EXPECT_TRUE(seen.threw);
  EXPECT_EQ(blocking_jobs_in_flight(), 0u);
}

}  // namespace
}  // namespace tavrel::base
