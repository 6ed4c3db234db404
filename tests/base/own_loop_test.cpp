#include "base/runtime/own_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

namespace tavrel::base {
namespace {

namespace asio = boost::asio;

constexpr auto kBound = std::chrono::seconds(10);

// A task that starts a wait owned by another loop, its completion bound here, and ends at once.
asio::awaitable<void> start_wait_bound_here(asio::steady_timer& timer, std::atomic<bool>& ran) {
  timer.async_wait(asio::bind_executor(co_await asio::this_coro::executor, [&ran](boost::system::error_code) {
    ran = true;
  }));
}

asio::awaitable<void> own_task_then_let_go(asio::steady_timer& timer, std::atomic<bool>& ran) {
  OwnLoop loop;
  co_await loop.run(start_wait_bound_here(timer, ran));
}

// The other loop hands a completion over and lets go of this loop a moment later, from its own
// thread. The owner of a task that ended may let go of the loop before either happens: the loop
// must still take the completion and outlive that last step.
TEST(OwnLoop, OutlivesACompletionOnItsWayBackFromAnotherLoop) {
  asio::io_context caller;
  asio::io_context other;
  asio::steady_timer timer(other);
  timer.expires_after(std::chrono::seconds(0));
  std::atomic<bool> ran{false};
  auto other_busy = asio::make_work_guard(other);
  std::thread other_thread([&other] { other.run_for(kBound); });
  std::future<void> done = asio::co_spawn(caller, own_task_then_let_go(timer, ran), asio::use_future);
  std::thread caller_thread([&caller] { caller.run_for(kBound); });
  const bool ended = done.wait_for(kBound) == std::future_status::ready;
  other_busy.reset();
  other_thread.join();
  caller_thread.join();
  ASSERT_TRUE(ended) << "the owner did not let go of the loop";
  EXPECT_TRUE(ran);
}

asio::awaitable<void> wait_forever_on(asio::steady_timer& timer, std::promise<void>& waiting) {
  waiting.set_value();
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> own_endless_task(std::promise<void>& waiting) {
  OwnLoop loop;
  asio::steady_timer timer(loop.executor(), std::chrono::hours(1));
  co_await loop.run(wait_forever_on(timer, waiting));
}

// An owner torn down mid-wait (its runtime shutting down) abandons a task that would wait on: the
// loop stops rather than holding the teardown forever.
TEST(OwnLoop, StopsATaskItsOwnerAbandoned) {
  auto caller = std::make_unique<asio::io_context>();
  std::promise<void> waiting;
  asio::co_spawn(*caller, own_endless_task(waiting), asio::detached);
  std::thread caller_thread([&caller] { caller->run_for(kBound); });
  ASSERT_EQ(waiting.get_future().wait_for(kBound), std::future_status::ready);
  caller->stop();
  caller_thread.join();
  auto torn_down = std::async(std::launch::async, [&caller] { caller.reset(); });
  if (torn_down.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "tearing the owner down hung";
    std::abort();  // the teardown still holds this test's loop
  }
}

// Work spawned here and awaited by its owner ends before the loop goes, on the loop's thread.
TEST(OwnLoop, RunsATaskOnAThreadOfItsOwn) {
  asio::io_context caller;
  std::thread::id task_thread;
  auto task = [&]() -> asio::awaitable<int> {
    task_thread = std::this_thread::get_id();
    co_return 7;
  };
  std::future<int> result = asio::co_spawn(caller, on_own_loop(task()), asio::use_future);
  caller.run_for(kBound);
  ASSERT_EQ(result.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
  EXPECT_NE(task_thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tavrel::base
