// Name lookups that neither a deadline nor the process's end waits for: a stand-in resolver that
// blocks until the test lets it go plays a name server that never answers.
#include "zizaru/relay/name_lookup.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "tests/support/block_on.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// A hang guard, not a timing rule.
constexpr auto kBound = 10s;

// The stuck name server: lookups wait here until released, and the test sees them start and end.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool open = false;

  bool wait_for(int Gate::*counter, int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kBound, [&] { return this->*counter >= count; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};
Gate& gate() {
  static Gate g;
  return g;
}

NameLookup stuck_lookup(const std::string&, const std::string& port) {
  Gate& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.started;
  g.changed.notify_all();
  g.changed.wait_for(lock, kBound, [&] { return g.open; });
  ++g.finished;
  g.changed.notify_all();
  return NameLookup{{}, {tcp::endpoint(asio::ip::make_address("192.0.2.7"), static_cast<std::uint16_t>(std::stoi(port)))}};
}

NameLookup refusing_lookup(const std::string&, const std::string&) {
  return NameLookup{asio::error::host_not_found, {}};
}

NameLookup unreachable_lookup(const std::string&, const std::string&) {
  ADD_FAILURE() << "an address literal went to the resolver";
  return NameLookup{asio::error::host_not_found, {}};
}

// Which side of a race against `wait` finished first: 0 the lookup, 1 the timer.
asio::awaitable<std::size_t> race(std::string host, std::chrono::milliseconds wait, NameResolver resolve) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto raced = co_await base::on_strand(look_up_name(std::move(host), "443", resolve) ||
                                        timer.async_wait(asio::use_awaitable));
  co_return raced.index();
}

TEST(NameLookup, AnswersAndFailuresReachTheCaller) {
  struct Case {
    const char* host;
    const char* port;
    NameResolver resolve;
    bool fails;
    const char* address;  // the one endpoint expected, when it does not fail
  };
  const Case cases[] = {
      {"127.0.0.1", "8443", &unreachable_lookup, false, "127.0.0.1"},
      {"::1", "8443", &unreachable_lookup, false, "::1"},
      {"relay.example", "8443", &refusing_lookup, true, nullptr},
  };
  base::Runtime runtime(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const NameLookup found = test::block_on(runtime, look_up_name(c.host, c.port, c.resolve));
    EXPECT_EQ(static_cast<bool>(found.error), c.fails);
    if (c.fails) continue;
    ASSERT_EQ(found.endpoints.size(), 1u);
    EXPECT_EQ(found.endpoints[0], tcp::endpoint(asio::ip::make_address(c.address), 8443));
  }
}

// The lookup that never answers: a caller's deadline wins the race while it still runs, and the
// runtime's end neither waits for it nor loses its late answer into freed memory.
TEST(NameLookup, AStuckLookupHoldsNeitherADeadlineNorTheRuntimesEnd) {
  auto runtime = std::make_unique<base::Runtime>(2);
  const auto raced_at = SteadyClock::now();
  EXPECT_EQ(test::block_on(*runtime, race("stuck.example", 50ms, &stuck_lookup)), 1u);
  EXPECT_LT(SteadyClock::now() - raced_at, kBound / 2);
  ASSERT_TRUE(gate().wait_for(&Gate::started, 1));
  EXPECT_EQ(gate().finished, 0);

  const auto ended_at = SteadyClock::now();
  EXPECT_FALSE(runtime->shutdown(std::chrono::milliseconds(kBound)));  // a job is in flight: not joined
  runtime.reset();
  EXPECT_LT(SteadyClock::now() - ended_at, kBound / 2);
  EXPECT_EQ(gate().finished, 0);

  gate().release();
  EXPECT_TRUE(gate().wait_for(&Gate::finished, 1));
}

TEST(NameLookup, AnOpenLookupAnswersWithItsEndpoints) {
  gate().release();
  base::Runtime runtime(2);
  const NameLookup found = test::block_on(runtime, look_up_name("open.example", "9000", &stuck_lookup));
  ASSERT_FALSE(found.error);
  ASSERT_EQ(found.endpoints.size(), 1u);
  EXPECT_EQ(found.endpoints[0], tcp::endpoint(asio::ip::make_address("192.0.2.7"), 9000));
}

}  // namespace
}  // namespace tavrel::zizaru
