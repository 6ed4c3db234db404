#include "base/runtime/strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// On a loop with several threads, the branches of a race awaited through on_strand never run at
// the same time: they share the race's state (and here a plain counter).
TEST(Strand, BranchesOfARaceTakeTurnsOnALoopWithSeveralThreads) {
  Runtime runtime(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  int steps = 0;  // plain on purpose: only branches that take turns keep it exact
  const auto branch = [&](int rounds) -> asio::awaitable<int> {
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < rounds; ++i) {
      if (inside.fetch_add(1) != 0) overlapped = true;
      const auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      ++steps;
      inside.fetch_sub(1);
      co_await asio::post(executor, asio::use_awaitable);
    }
    co_return rounds;
  };
  runtime.block_on(on_strand(branch(300) && branch(300)));
  EXPECT_EQ(steps, 600);
  // The winner of `||` cancels the other branch, which is still stepping.
  const auto raced = runtime.block_on(on_strand(branch(100) || branch(1'000'000)));
  EXPECT_EQ(raced.index(), 0u);
  EXPECT_FALSE(overlapped);
}

// A caller already on a strand keeps it: no strand is stacked on a strand, whether the strand is
// on a runtime's loop or on the blocking pool.
TEST(Strand, CallerOnAStrandRunsTheTaskWhereItIs) {
  const auto stays = []() -> asio::awaitable<bool> {
    const auto outer = co_await asio::this_coro::executor;
    auto inner_task = []() -> asio::awaitable<asio::any_io_executor> { co_return co_await asio::this_coro::executor; };
    auto nested = on_strand(inner_task());
    const auto inner = co_await std::move(nested);
    co_return is_strand(outer) && inner == outer;
  };
  Runtime runtime(2);
  EXPECT_TRUE(runtime.block_on(on_strand(stays())));
  EXPECT_TRUE(runtime.block_on(run_on_pool(stays())));
}

// The task runs elsewhere (on its strand), so a cancellation of the caller must be passed on to it:
// a race that a timer wins ends only once its other branch, waiting on a token nobody cancels,
// has been cancelled.
// The same holds for a unit on a strand of the blocking pool.
TEST(Strand, CancellationOfTheCallerReachesTheTask) {
  Runtime runtime(1);
  const auto race = [](bool on_pool) -> asio::awaitable<void> {
    CancellationToken never;
    auto elsewhere = on_pool ? run_on_pool(never.cancelled()) : on_strand(never.cancelled());
    auto both = std::move(elsewhere) || system_clock().sleep_for(1ms);
    auto raced = co_await std::move(both);
    EXPECT_EQ(raced.index(), 1u);
  };
  for (const bool on_pool : {false, true}) {
    SCOPED_TRACE(on_pool ? "run_on_pool" : "on_strand");
    auto handle = runtime.spawn(race(on_pool));
    for (int i = 0; i < 5000 && !handle.is_finished(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(handle.exception(), nullptr);
  }
}

}  // namespace
}  // namespace tavrel::base
