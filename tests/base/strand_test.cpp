#include "base/runtime/strand.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <utility>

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

// Branches of the race below: one wins after a step, the other launches a race of its own right
// after the winner has finished, so the cancellation that the win sends arrives just after launch.
asio::awaitable<void> win_after_a_step() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

asio::awaitable<void> race_after_a_step() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  CancellationToken never;
  co_await (never.cancelled() || never.cancelled());
}

asio::awaitable<std::size_t> race_cancelled_right_after_its_launch() {
  auto raced = co_await (win_after_a_step() || race_after_a_step());
  co_return raced.index();
}

// A race launched on a strand of the blocking pool has started its branches by the time it can
// be cancelled: a branch cancelled before its first step would take the whole process down.
TEST(Strand, ARaceOnAPoolStrandCancelledRightAfterItsLaunchEndsCleanly) {
  Runtime runtime(1);
  for (int i = 0; i < 20; ++i) {
    auto raced = asio::co_spawn(runtime.context(), run_on_pool(race_cancelled_right_after_its_launch()), asio::use_future);
    ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(raced.get(), 0u);
  }
}

// Holds every worker of the shared blocking pool until released, so that a unit handed to the pool
// waits in its queue meanwhile. The held jobs share what they touch, so they may still be returning
// from their wait when the holder is gone.
class BlockingPoolHeld {
 public:
  BlockingPoolHeld() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int posted = 0;
    while (blocking_pool().idle_workers() != 0 && std::chrono::steady_clock::now() < deadline) {
      asio::post(blocking_pool().get_executor(), [started = started_, released = released_] {
        ++*started;
        released.wait();
      });
      ++posted;
      while (*started_ != posted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    }
  }
  ~BlockingPoolHeld() { release(); }
  BlockingPoolHeld(const BlockingPoolHeld&) = delete;
  BlockingPoolHeld& operator=(const BlockingPoolHeld&) = delete;

  bool holds_all() const { return blocking_pool().idle_workers() == 0; }
  void release() {
    if (!released_once_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_once_{false};  // released from the loop, and again by the destructor
  std::shared_ptr<std::atomic<int>> started_ = std::make_shared<std::atomic<int>>(0);
};

// Wins the race below after a step, and lets the pool go only after the win's cancellation has
// been handed on.
asio::awaitable<void> win_then_release(BlockingPoolHeld& pool) {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  asio::post(executor, [&pool] { pool.release(); });
}

asio::awaitable<std::size_t> cancel_a_pool_unit_before_it_starts(BlockingPoolHeld& pool) {
  CancellationToken never;
  auto raced = co_await (run_on_pool(never.cancelled()) || win_then_release(pool));
  co_return raced.index();
}

// A unit handed to the pool and cancelled by its caller before a worker took it up ends by that
// cancellation once it runs: the cancellation reaches it through its strand, after its first step,
// where a dispatch from the caller's thread runs later even though the pool's executor may block.
TEST(Strand, ACallerCancelledBeforeItsPoolUnitStartedEndsItCleanly) {
  Runtime runtime(1);
  BlockingPoolHeld pool;
  ASSERT_TRUE(pool.holds_all());
  auto raced = asio::co_spawn(runtime.context(), cancel_a_pool_unit_before_it_starts(pool), asio::use_future);
  ASSERT_EQ(raced.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(raced.get(), 1u);
}

}  // namespace
}  // namespace tavrel::base
