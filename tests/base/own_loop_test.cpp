#include "base/runtime/own_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace tavrel::base {
namespace {

namespace asio = boost::asio;

constexpr auto kBound = std::chrono::seconds(10);

// A wait owned by another loop whose completion comes back here: that loop hands the completion
// over and lets go of this one a moment later, from its own thread. The owner may let go of the
// loop before either happens; the loop must still take the completion and outlive the last step.
TEST(OwnLoop, OutlivesACompletionOnItsWayBackFromAnotherLoop) {
  asio::io_context other;
  asio::steady_timer timer(other);
  timer.expires_after(std::chrono::seconds(0));
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  auto loop = std::make_unique<OwnLoop>();
  timer.async_wait(asio::bind_executor(loop->executor(), [&](boost::system::error_code) {
    ran_on = std::this_thread::get_id();
    ran = true;
  }));

  std::promise<void> letting_go;
  auto released = std::async(std::launch::async, [&] {
    letting_go.set_value();
    loop.reset();
  });
  ASSERT_EQ(letting_go.get_future().wait_for(kBound), std::future_status::ready);
  other.run_for(kBound);

  ASSERT_EQ(released.wait_for(kBound), std::future_status::ready) << "the loop was not let go";
  EXPECT_TRUE(ran);
  EXPECT_NE(ran_on, std::this_thread::get_id()) << "the completion ran on the other loop's thread";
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
