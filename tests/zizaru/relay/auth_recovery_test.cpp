// Short-link auth recovery on a manual clock, with the test writing the two things a relay
// connection writes after authenticating: the token cache, then auth_completed.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>

#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "tests/support/child_process.hpp"
#include "zizaru/relay/auth_recovery.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

class AuthRecovery : public ::testing::Test {
 protected:
  struct Outcome {
    bool done = false;
    std::optional<std::string> token;
  };

  std::shared_ptr<Outcome> start() {
    auto outcome = std::make_shared<Outcome>();
    boost::asio::co_spawn(io_, zizaru::recover_short_link_auth(state_, cache_, clock_),
                          [outcome](std::exception_ptr error, std::optional<std::string> token) {
                            ASSERT_FALSE(error);
                            outcome->done = true;
                            outcome->token = std::move(token);
                          });
    settle();
    return outcome;
  }
  // The connection's side of a successful authentication that stored `token`.
  void authenticated_with(const std::string& token) {
    cache_.set(token);
    state_.auth_completed.write(state_.generation.load());
    settle();
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  std::size_t timeouts() const {
    return capture_.events_with_message("short_link auth recovery timed out waiting for relay reconnect").size();
  }

  base::log::ScopedCapture capture_{"tavrel_zizaru::auth_recovery=warn"};
  boost::asio::io_context io_;
  base::ManualClock clock_;
  zizaru::AuthTokenCache cache_;
  zizaru::AuthRecoveryState state_;
};

TEST_F(AuthRecovery, ReturnsTheNewTokenOfTheNextAuthentication) {
  cache_.set("rejected-token");
  auto outcome = start();
  EXPECT_FALSE(outcome->done);
  EXPECT_EQ(cache_.get(), std::nullopt);  // the next authentication goes by signature
  EXPECT_EQ(state_.reconnect_request.read().value, 1u);
  const auto asked = capture_.events_with_message("short_link 401/403 requested relay reconnect for fresh auth_token");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].field("generation"), "1");

  authenticated_with("fresh-token");
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->token, "fresh-token");
  EXPECT_EQ(timeouts(), 0u);
}

TEST_F(AuthRecovery, TheSameTokenBackGivesUpAtOnce) {
  cache_.set("rejected-token");
  auto outcome = start();
  authenticated_with("rejected-token");
  ASSERT_TRUE(outcome->done);  // no clock movement needed
  EXPECT_EQ(outcome->token, std::nullopt);
  EXPECT_EQ(timeouts(), 1u);
}

TEST_F(AuthRecovery, WithoutARelayGivesUpAfterFifteenSecondsAndLeavesTheCacheEmpty) {
  cache_.set("rejected-token");
  auto outcome = start();
  // An empty token and an authentication that did not answer this recovery change nothing.
  cache_.set("");
  state_.auth_completed.write(0);
  settle();
  clock_.advance(15s - 1ns);
  settle();
  EXPECT_FALSE(outcome->done);
  clock_.advance(1ns);
  settle();
  ASSERT_TRUE(outcome->done);
  EXPECT_EQ(outcome->token, std::nullopt);
  EXPECT_EQ(cache_.get(), "");
  EXPECT_EQ(timeouts(), 1u);
}

TEST_F(AuthRecovery, TwoRecoveriesTakeTwoGenerationsAndOneAuthenticationAnswersBoth) {
  auto first = start();
  auto second = start();
  EXPECT_EQ(state_.generation.load(), 2u);
  EXPECT_EQ(state_.reconnect_request.read().value, 2u);
  // The cache was empty: any non-empty token counts as new.
  authenticated_with("fresh-token");
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(first->token, "fresh-token");
  EXPECT_EQ(second->token, "fresh-token");
}

// The quiet wait of a watch cell reports how it ended as a value, without throwing: true when the
// version moved (also before the wait began), false when the cell closed or the wait was cancelled.
TEST(WatchCellQuietWait, ReportsChangeCloseOrAbortAsAValue) {
  enum class Then { kNothing, kWrite, kClose, kAbort };
  struct Case {
    const char* name;
    bool written_before;
    Then then;
    bool expected;
  };
  const Case cases[] = {
      {"moved before the wait", true, Then::kNothing, true},
      {"moved during the wait", false, Then::kWrite, true},
      {"closed during the wait", false, Then::kClose, false},
      {"wait cancelled", false, Then::kAbort, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    zizaru::WatchCell cell;
    const std::uint64_t seen = cell.read().version;
    if (c.written_before) cell.write(1);
    boost::asio::cancellation_signal signal;
    std::optional<bool> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, cell.changed_or_aborted(seen),
                          boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool moved) {
                            failure = e;
                            if (!e) result = moved;
                          }));
    io.poll();
    if (c.then == Then::kWrite) cell.write(2);
    if (c.then == Then::kClose) cell.close();
    if (c.then == Then::kAbort) signal.emit(boost::asio::cancellation_type::terminal);
    io.restart();
    io.run_for(5s);
    EXPECT_FALSE(failure);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, c.expected);
  }
}

// Runs only inside the child process started by TokenCache.SeedingMovesTheVariableIntoTheCache.
TEST(TokenCacheChild, SeedsAndRemoves) {
  const char* marker = std::getenv("TAVREL_TOKEN_CACHE_CHILD");
  if (marker == nullptr) GTEST_SKIP() << "runs in the child process only";
  zizaru::AuthTokenCache cache;
  zizaru::seed_auth_token_cache(cache);
  EXPECT_EQ(cache.get(), std::string(marker));
  EXPECT_EQ(std::getenv("TAVREL_AUTH_TOKEN"), nullptr);
  // A later authentication stores a new token; a process spawned now inherits none.
  cache.set("rotated-token");
  const auto env = testing::run_child({"/usr/bin/env"});
  EXPECT_EQ(env.out.find("TAVREL_AUTH_TOKEN"), std::string::npos);
  EXPECT_EQ(env.out.find("rotated-token"), std::string::npos);
}

TEST(TokenCache, SeedingMovesTheVariableIntoTheCache) {
  for (const std::string token : {"seeded-token-42", ""}) {
    const auto child = testing::run_child(
        {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=TokenCacheChild.SeedsAndRemoves"},
        {.extra_env = {"TAVREL_AUTH_TOKEN=" + token, "TAVREL_TOKEN_CACHE_CHILD=" + token}});
    EXPECT_EQ(child.status, 0) << child.out << child.err;
    EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  }
}

}  // namespace
}  // namespace tavrel::test
