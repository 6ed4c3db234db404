#include "base/runtime/rw_lock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/cancellation.hpp"

namespace tavrel::base {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

TEST(RwLock, WriterWaitsForSuspendedReaders) {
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
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"read 0", "read 1"}));
  // A waiting writer holds back new readers.
  EXPECT_FALSE(lock.try_read().has_value());
  release_readers.cancel();
  io.run();
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log.back(), "write");
  EXPECT_TRUE(lock.try_write().has_value());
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
