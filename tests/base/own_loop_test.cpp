#include "base/runtime/own_loop.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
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

// How a task waits: through the loop, or holding the loop's thread in poll on the wake descriptor
// and then through the loop.
enum class Wait { kThroughTheLoop, kInPollFirst };

// Holds the loop's thread until the wake descriptor is readable; whether it was. The hold outlasts
// the tests' own bound, so a wake that never comes shows as their failure.
bool hold_the_thread_in_poll(int wake) {
  const int hold_ms = static_cast<int>(3 * kBound / std::chrono::milliseconds(1));
  pollfd wait{wake, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&wait, 1, hold_ms)) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

// Whether the endless wait was ended by cancellation.
asio::awaitable<bool> wait_forever_on(asio::steady_timer& timer, std::promise<void>& waiting, Wait how, int wake) {
  waiting.set_value();
  if (how == Wait::kInPollFirst && !hold_the_thread_in_poll(wake)) co_return false;
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return error == asio::error::operation_aborted;
}

asio::awaitable<bool> own_endless_task(std::promise<void>& waiting, Wait how) {
  OwnLoop loop;
  asio::steady_timer timer(loop.executor(), std::chrono::hours(1));
  co_return co_await loop.run(wait_forever_on(timer, waiting, how, loop.wake_descriptor()));
}

// An owner torn down mid-wait (its runtime shutting down) abandons a task that would wait on: the
// loop stops rather than holding the teardown forever.
TEST(OwnLoop, StopsATaskItsOwnerAbandoned) {
  auto caller = std::make_unique<asio::io_context>();
  std::promise<void> waiting;
  asio::co_spawn(*caller, own_endless_task(waiting, Wait::kThroughTheLoop), asio::detached);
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

// The caller's cancellation reaches the task's wait, whether the task was in the loop's reactor or
// held the loop's thread in poll when it came.
TEST(OwnLoop, CancellationOfTheCallersWaitReachesTheTask) {
  for (const Wait how : {Wait::kThroughTheLoop, Wait::kInPollFirst}) {
    SCOPED_TRACE(how == Wait::kThroughTheLoop ? "through the loop" : "in poll first");
    asio::io_context caller;
    asio::cancellation_signal cancel;
    std::promise<void> waiting;
    std::future<bool> cancelled = asio::co_spawn(caller, own_endless_task(waiting, how),
                                                 asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    std::thread caller_thread([&caller] { caller.run_for(kBound); });
    ASSERT_EQ(waiting.get_future().wait_for(kBound), std::future_status::ready);
    asio::post(caller, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
    const bool ended = cancelled.wait_for(kBound) == std::future_status::ready;
    caller_thread.join();
    ASSERT_TRUE(ended) << "the task never saw the cancellation";
    EXPECT_TRUE(cancelled.get());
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
