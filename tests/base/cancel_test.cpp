/*
 * Checks that a CancellationToken releases the coroutines waiting on it, whether it is cancelled
 * before or during the wait. Each test spawns its waits on a local io_context; where the cancel
 * must find them suspended, it polls the loop first so that they reach the wait, then cancels and
 * runs the loop.
 */
#include "base/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <exception>
#include <optional>
#include <thread>

namespace tavrel::base {
namespace asio = boost::asio;
namespace {

TEST(Cancel, CancelBeforeWaitCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool done = false;
  asio::co_spawn(
      io,
      [&, copy = token]() -> asio::awaitable<void> {
        co_await copy.cancelled();
        done = true;
      },
      asio::detached);
  // The spawned coroutine counts as work, so run() returns only once it has ended; a wait that
  // missed the earlier cancel would hang here.
  io.run();
  EXPECT_TRUE(done);
  EXPECT_TRUE(token.is_cancelled());
}

TEST(Cancel, EightWaitersOnFourThreadsAllWake) {
  asio::io_context io;
  CancellationToken token;
  std::atomic<int> woken{0};
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await token.cancelled();
          ++woken;
        },
        asio::detached);
  }
  // Brings all eight coroutines to their wait before any thread starts. They still count as work
  // while suspended, so run() on the four threads blocks instead of returning at once.
  io.poll();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  EXPECT_EQ(woken.load(), 0);
  token.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 8);
}

// The quiet wait reports how it ended as a value: true once the token is cancelled (also when it
// already was), false when the wait itself is cancelled, which the plain wait reports by throwing.
TEST(Cancel, QuietWaitReportsTokenOrAbortWithoutThrowing) {
  // Each row sets exactly one of the three flags. The expected value is also the token's final
  // state, since aborting a wait must leave the token uncancelled.
  struct Case {
    const char* name;
    bool cancel_token_first;
    bool abort_wait;
    bool cancel_token_after;
    bool expected;
  };
  const Case cases[] = {
      {"token already cancelled", true, false, false, true},
      {"token cancelled while waiting", false, false, true, true},
      {"wait cancelled", false, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    CancellationToken token;
    if (c.cancel_token_first) token.cancel();
    asio::cancellation_signal signal;
    std::optional<bool> result;
    std::exception_ptr failure;
    asio::co_spawn(io, token.cancelled_or_aborted(),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool woke) {
                     failure = e;
                     if (!e) result = woke;
                   }));
    io.poll();
    // Terminal is the only cancellation type that a co_spawned coroutine lets through by default.
    if (c.abort_wait) signal.emit(asio::cancellation_type::terminal);
    if (c.cancel_token_after) token.cancel();
    // Bounded, so a wait that never wakes leaves result empty and fails the assertion below.
    io.run_for(std::chrono::seconds(5));
    EXPECT_FALSE(failure);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
    EXPECT_EQ(token.is_cancelled(), c.expected);
  }
}

}  // namespace
}  // namespace tavrel::base
