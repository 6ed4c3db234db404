#include "base/runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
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
  io.poll();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  EXPECT_EQ(woken.load(), 0);
  token.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 8);
}

}  // namespace
}  // namespace tavrel::base
