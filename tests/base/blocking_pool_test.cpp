#include "base/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"

namespace tavrel::base {
namespace {

namespace asio = boost::asio;

void wait_until_idle(const BlockingPool& pool, std::size_t workers) {
  while (pool.idle_workers() != workers) std::this_thread::yield();
}

// Jobs handed over one at a time go to the worker that went idle last, so a caller that waits on
// each statement in turn keeps one warm thread rather than touring the pool.
TEST(BlockingPool, JobsOneAtATimeStayOnTheWorkerThatWentIdleLast) {
  BlockingPool pool(4);
  std::set<std::thread::id> workers;
  for (int i = 0; i < 20; ++i) {
    wait_until_idle(pool, 4);
    std::promise<std::thread::id> ran;
    auto done = ran.get_future();
    asio::post(pool.get_executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
    workers.insert(done.get());
  }
  EXPECT_EQ(workers.size(), 1u);
}

// Several jobs at once still spread over the workers.
TEST(BlockingPool, JobsAtOnceRunSideBySide) {
  BlockingPool pool(4);
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    done.push_back(ran->get_future());
    asio::post(pool.get_executor(), [&arrived, ran] {
      // Each job waits for all four: they can only finish if four workers hold them at once.
      arrived.fetch_add(1);
      while (arrived.load() < 4) std::this_thread::yield();
      ran->set_value();
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(arrived.load(), 4);
}

// Every job posted from many threads runs exactly once.
TEST(BlockingPool, EveryJobRunsOnceUnderContention) {
  BlockingPool pool(4);
  constexpr int kPosters = 4;
  constexpr int kJobs = 2000;
  std::atomic<int> ran{0};
  std::promise<void> all_ran;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kJobs; ++i) {
        asio::post(pool.get_executor(), [&] {
          if (ran.fetch_add(1) + 1 == kPosters * kJobs) all_ran.set_value();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  all_ran.get_future().get();
  EXPECT_EQ(ran.load(), kPosters * kJobs);
}

// A stopped pool runs nothing more: a queued job, and one posted later, are destroyed unrun, which
// lets go of what they hold.
TEST(BlockingPool, StopDestroysQueuedAndLaterJobsUnrun) {
  BlockingPool pool(1);
  std::promise<void> release;
  std::promise<void> started;
  asio::post(pool.get_executor(), [&] {
    started.set_value();
    release.get_future().wait();
  });
  started.get_future().wait();
  auto held = std::make_shared<int>(0);
  bool queued_ran = false;
  bool later_ran = false;
  asio::post(pool.get_executor(), [&queued_ran, held] { queued_ran = true; });
  EXPECT_EQ(held.use_count(), 2);
  pool.stop();
  asio::post(pool.get_executor(), [&later_ran, held] { later_ran = true; });
  EXPECT_EQ(held.use_count(), 2) << "a job posted after stop() is dropped at once";
  release.set_value();
  pool.join();
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(later_ran);
  EXPECT_EQ(held.use_count(), 1);
}

// The pool's executor serves Asio's own machinery: a coroutine spawned on it runs on a worker, and
// a strand on it keeps its handlers from overlapping.
TEST(BlockingPool, ServesCoroutinesAndStrands) {
  BlockingPool pool(4);
  auto on_worker = asio::co_spawn(
      pool,
      [&pool]() -> asio::awaitable<bool> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        co_return pool.running_in_this_thread();
      },
      asio::use_future);
  EXPECT_TRUE(on_worker.get());
  EXPECT_FALSE(pool.running_in_this_thread());

  auto strand = asio::make_strand(pool);
  constexpr int kHandlers = 4000;
  int counter = 0;  // plain on purpose: only a strand keeps it exact
  std::promise<void> finished;
  for (int i = 0; i < kHandlers; ++i) {
    asio::post(strand, [&] {
      if (++counter == kHandlers) finished.set_value();
    });
  }
  finished.get_future().get();
  EXPECT_EQ(counter, kHandlers);
}

// A strand over the executor that prefers continuations hands itself back, at the end of each job
// that ran it, to the worker that ran that job, waking no other: a coroutine there whose every step
// posts the next (as the coroutine library does once more at the end of a unit that never left its
// thread) stays on one worker while the others sleep. Waking a worker per step, each step saw one
// fewer idle.
TEST(BlockingPool, ContinuationStrandStaysOnItsWorkerWithoutWakingAnother) {
  BlockingPool pool(4);
  wait_until_idle(pool, 4);
  auto strand = asio::make_strand(asio::prefer(pool.get_executor(), asio::execution::relationship.continuation));
  constexpr int kSteps = 200;
  struct Seen {
    std::set<std::thread::id> threads;
    std::vector<std::size_t> idle;
  };
  auto stepping = asio::co_spawn(
      strand,
      [&pool]() -> asio::awaitable<Seen> {
        Seen seen;
        for (int i = 0; i < kSteps; ++i) {
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          seen.threads.insert(std::this_thread::get_id());
          seen.idle.push_back(pool.idle_workers());
        }
        co_return seen;
      },
      asio::use_future);
  ASSERT_EQ(stepping.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const Seen seen = stepping.get();
  EXPECT_EQ(seen.threads.size(), 1u);
  EXPECT_EQ(std::count(seen.idle.begin(), seen.idle.end(), 3u), kSteps) << "a step woke another worker";
}

// Only that hand-back goes without a wake-up. A job that hands work to such a strand (the strand
// idle) and then waits for it must find another worker to run it, or it would wait for itself.
TEST(BlockingPool, JobWaitingForWorkItHandedToAContinuationStrandHasAWorkerForIt) {
  BlockingPool pool(2);
  auto strand = asio::make_strand(asio::prefer(pool.get_executor(), asio::execution::relationship.continuation));
  std::promise<bool> outcome;
  auto waited = outcome.get_future();
  asio::post(pool.get_executor(), [&strand, &outcome] {
    auto ran = std::make_shared<std::promise<void>>();
    auto ran_future = ran->get_future();
    asio::dispatch(strand, [ran] { ran->set_value(); });
    // Bounded only so that the fault shows as a failure rather than a hang; it ends at the event.
    outcome.set_value(ran_future.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
  });
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waited.get()) << "the handed work waited behind the job that waits for it";
}

// A unit handed to the pool runs there and gives its caller, back on the caller's own executor,
// its value (one that has no default) or its exception.
TEST(BlockingPool, RunOnPoolHandsBackValueOrException) {
  struct NoDefault {
    explicit NoDefault(int v) : value(v) {}
    int value;
  };
  Runtime runtime(2);
  const auto unit = []() -> asio::awaitable<NoDefault> {
    co_return NoDefault(blocking_pool().running_in_this_thread() ? 7 : -1);
  };
  const bool back_home = runtime.block_on([&unit]() -> asio::awaitable<bool> {
    auto handed = run_on_pool(unit());
    const NoDefault got = co_await std::move(handed);
    co_return got.value == 7 && in_runtime();
  }());
  EXPECT_TRUE(back_home);

  const auto throws = []() -> asio::awaitable<void> {
    throw std::runtime_error("unit failed");
    co_return;
  };
  EXPECT_THROW(runtime.block_on(run_on_pool(throws())), std::runtime_error);
}

// The runtime of a caller may be destroyed the moment the caller has its value, and with it the
// loop whose executor the pool side still holds copies of while it hands the value back: under
// AddressSanitizer a use after free, before the hand-back kept its share of the loop.
TEST(BlockingPool, RuntimeGoneAsAPoolUnitHandsBack) {
  // Threads that only spin crowd the cores, so that a pool thread is often preempted in the middle
  // of its hand-back: the window the fault needs.
  std::atomic<bool> crowding{true};
  std::vector<std::jthread> crowd;
  for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
    crowd.emplace_back([&crowding] {
      while (crowding.load(std::memory_order_relaxed)) {
      }
    });
  }
  for (int round = 0; round < 1000; ++round) {
    Runtime runtime(2);
    runtime.block_on([](int round) -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      for (int i = 0; i < 16; ++i) {
        spawn_task(executor, [](int value) -> asio::awaitable<void> {
          const int got = co_await run_on_pool([](int v) -> asio::awaitable<int> { co_return v; }(value));
          EXPECT_EQ(got, value);
        }(round + i));
      }
    }(round));
    EXPECT_EQ(runtime.block_on(run_on_pool([](int v) -> asio::awaitable<int> { co_return v; }(round))), round);
  }
  crowding = false;
}

// A blocking job owns its callable, whether the callable fits inside the job or is kept on the
// heap (too large, here): every copy made on the way is destroyed exactly once, and the captures
// are gone, on the pool, before the caller resumes with the value (the empty moved-from copies may
// go later). A caller already on the pool runs the job in place, with the same accounting.
struct Tally {
  std::atomic<int> made{0};
  std::atomic<int> gone{0};
  std::atomic<int> owning{0};
  std::atomic<bool> released_on_pool{false};
};

class Owned {
 public:
  explicit Owned(Tally& tally) : tally_(&tally), owns_(true) {
    ++tally.made;
    ++tally.owning;
  }
  Owned(Owned&& other) noexcept : tally_(other.tally_), owns_(std::exchange(other.owns_, false)) { ++tally_->made; }
  Owned& operator=(Owned&&) = delete;
  ~Owned() {
    ++tally_->gone;
    if (owns_) {
      tally_->released_on_pool = blocking_pool().running_in_this_thread();
      --tally_->owning;
    }
  }

 private:
  Tally* tally_;
  bool owns_;
};

template <std::size_t kPadding>
asio::awaitable<int> blocking_with_captures(Tally& tally) {
  auto job = [owned = Owned(tally), padding = std::array<char, kPadding>{}] {
    return static_cast<int>(padding.size()) + (blocking_pool().running_in_this_thread() ? 1 : 0);
  };
  auto pending = spawn_blocking(std::move(job));
  const int got = co_await std::move(pending);
  co_return tally.owning == 0 ? got : -1;
}

TEST(BlockingPool, SpawnBlockingOwnsItsCallableOnce) {
  Runtime runtime(2);
  for (const bool from_pool : {false, true}) {
    SCOPED_TRACE(from_pool ? "caller on the pool" : "caller on the runtime");
    const auto run = [&](auto job, Tally& tally) {
      const int got = from_pool ? runtime.block_on(run_on_pool(job(tally))) : runtime.block_on(job(tally));
      EXPECT_EQ(tally.owning, 0);
      EXPECT_TRUE(tally.released_on_pool);
      // The moved-from copies left with the thread that handed the job over may go just after the
      // caller resumed on another thread; each goes once all the same.
      EXPECT_TRUE(testing::eventually([&] { return tally.gone >= tally.made; }, std::chrono::seconds(10)));
      EXPECT_EQ(tally.made, tally.gone);
      return got;
    };
    Tally small;
    EXPECT_EQ(run(blocking_with_captures<8>, small), 9);
    Tally large;
    EXPECT_EQ(run(blocking_with_captures<256>, large), 257);
  }
}

}  // namespace
}  // namespace tavrel::base
