/*
 * Drives AsyncRwLock with coroutines on an io_context and checks who gets in and when. On a single
 * thread, poll() runs everything that can proceed and returns once the rest are suspended, so the
 * state between steps is exact; a token or a release then lets the waiters finish under run(). A
 * later stretch puts the same lock under four threads, where only totals can be checked.
 */
#include "base/runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "base/runtime/cancellation.hpp"

namespace tavrel::base {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

TEST(AsyncRwLockConcurrent, WriterWaitsForSuspendedReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  CancellationToken release_readers;
  std::vector<std::string> log;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await lock.read();
          log.push_back("read " + std::to_string(i));
          co_await release_readers.cancelled();  // suspended while holding the lock
          log.push_back("read done " + std::to_string(i));
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.write();
        log.push_back("write");
      },
      asio::detached);
  // Both readers hold the lock and the writer is queued when this returns. The suspended
  // coroutines still count as work, so io isn't stopped and run() below needs no restart.
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"read 0", "read 1"}));
  // A waiting writer holds back new readers.
  EXPECT_FALSE(lock.try_read().has_value());
  // Must come before run(), which would otherwise wait forever on the readers.
  release_readers.cancel();
  io.run();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.back(), "write");
  // The temporary guard dies with this statement, leaving the lock free for the coroutines below.
  EXPECT_TRUE(lock.try_write().has_value());

  // The same lock from four threads: writers change a plain counter that readers read twice around
  // a suspension; a reader never sees it move, and a race detector sees no unguarded access.
  asio::io_context pool(4);
  int counter = 0;
  std::atomic<int> torn = 0;
  for (int i = 0; i < 400; ++i) {
    asio::co_spawn(
        pool,
        [&, i]() -> asio::awaitable<void> {
          // Every fourth coroutine writes: 400 / 4 gives the 100 expected below, and the other 300
          // read.
          if (i % 4 == 0) {
            auto guard = co_await lock.write();
            ++counter;
          } else {
            auto guard = co_await lock.read();
            const int before = counter;
            // Resumes on whichever pool thread is free, so a guard may be held across a change of
            // thread.
            co_await asio::post(pool, asio::use_awaitable);
            if (counter != before) ++torn;
          }
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { pool.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 100);
  EXPECT_EQ(torn.load(), 0);
}

TEST(RwLock, WriterExcludesEveryoneAndCancelledWaitTakesNothing) {
  asio::io_context io;
  AsyncRwLock lock;
  auto held = lock.try_write();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(lock.try_read().has_value());
  EXPECT_FALSE(lock.try_write().has_value());

  CancellationToken give_up;
  bool writer_gave_up = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto first = co_await (lock.write() || give_up.cancelled());
        // Index 1 means the token finished first; index 0 would be the lock.
        writer_gave_up = first.index() == 1;
      },
      asio::detached);
  bool reader_ran = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await lock.read();
        reader_ran = true;
      },
      asio::detached);
  io.poll();
  give_up.cancel();
  io.poll();
  EXPECT_TRUE(writer_gave_up);
  EXPECT_FALSE(reader_ran);  // the first writer still holds the lock
  held->release();
  io.run();
  EXPECT_TRUE(reader_ran);
  EXPECT_TRUE(lock.try_write().has_value());  // nothing left held by the cancelled writer
}

}  // namespace
}  // namespace tavrel::base
