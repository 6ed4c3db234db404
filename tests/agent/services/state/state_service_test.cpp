/*
 * Drives an in-memory state service, built over an in-memory database and a hand-moved clock,
 * through its asynchronous setters and getters. Each test runs the service's coroutines to
 * completion on a one-thread runtime, so a setter has finished before the next read starts. The
 * status combines held values (connection state, relay node id) with counts read from the
 * database, and the onboarding stage is derived from both. Time passes only through clock.advance,
 * which makes the expiry and failure-duration checks exact.
 */
#include "agent/services/state.hpp"

#include <gtest/gtest.h>

#include "agent/storage/database.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/statement_threads.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;
using K = ConnectionStateKind;

class StateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    auto opened = Database::open(":memory:", key);
    // A fatal failure in SetUp keeps the test body from running, so no test touches a null db or
    // service.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db = std::move(opened).value();
    service = std::make_unique<InMemoryStateService>(db, clock);
  }
  template <class T>
  T run(boost::asio::awaitable<Result<T>> task) {
    // Uses EXPECT because the ASSERT macros return void and cannot be used in a function that
    // returns T.
    auto r = test::block_on(rt, std::move(task));
    EXPECT_TRUE(r.has_value());
    return std::move(r).value();
  }
  // The result is dropped, so a setter that fails shows up only in the reads that follow.
  void set(ConnectionState s) { (void)test::block_on(rt, service->set_connection_state(std::move(s))); }
  // Writes the identity row directly. Its key columns hold one zero byte each, so tests using it
  // may rely on the row being present but not on usable keys.
  void add_identity() {
    ASSERT_TRUE(db->execute("INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, created_at) "
                            "VALUES (1, x'00', x'00', 'm', 't', 0)")
                    .has_value());
  }

  // Members are destroyed in reverse order, so the service goes before the database, runtime and
  // clock it works with.
  base::ManualClock clock;
  base::Runtime rt{1};
  std::shared_ptr<Database> db;
  std::unique_ptr<InMemoryStateService> service;
};

TEST_F(StateServiceTest, FreshServiceOverEmptyDatabase) {
  const AgentStatus s = run(service->status());
  // A literal, so it has to change together with the agent's version.
  EXPECT_EQ(s.version, "0.1.22");
  EXPECT_EQ(s.connection_state, ConnectionState{});
  EXPECT_FALSE(s.identity_exists);
  EXPECT_EQ(s.contact_count, 0u);
  EXPECT_EQ(s.onboarding_stage, OnboardingStage::Installed);
  EXPECT_EQ(s.relay_node_id, std::nullopt);
  EXPECT_EQ(run(service->auth_failed_for()), std::nullopt);
}

TEST_F(StateServiceTest, OnboardingStageFollowsTheConnectionOnceAnIdentityExists) {
  add_identity();
  struct Case {
    ConnectionState state;
    const char* stage;
    const char* display;
  };
  // Drift and plain reconnecting share both the stage and the display name; only the whole-state
  // comparison at the end of the loop tells them apart.
  for (const Case& tc : {Case{ConnectionState::of(K::Disconnected), "identity_created", "Disconnected"},
                         Case{ConnectionState::of(K::Connecting), "relay_connecting", "Connecting"},
                         Case{ConnectionState::of(K::Connected), "invite_ready", "Connected"},
                         Case{ConnectionState::of(K::Reconnecting), "relay_connecting", "Reconnecting"},
                         Case{ConnectionState::clock_drift(-5), "relay_connecting", "Reconnecting"},
                         Case{ConnectionState::of(K::Degraded), "invite_ready", "Degraded"},
                         Case{ConnectionState::auth_failed("auth failed: x"), "relay_connecting", "AuthFailed"}}) {
    set(tc.state);
    const AgentStatus s = run(service->status());
    EXPECT_TRUE(s.identity_exists);
    EXPECT_EQ(onboarding_stage_text(s.onboarding_stage), tc.stage) << tc.state.debug();
    EXPECT_EQ(s.connection_state.display_name(), tc.display);
    EXPECT_EQ(s.connection_state, tc.state);  // payloads copied
  }
}

TEST_F(StateServiceTest, StatusFailsWhenACountCannotRun) {
  // With its table gone the contact count fails, and the status must pass that error on instead of
  // reporting zero contacts.
  ASSERT_TRUE(db->execute("DROP TABLE contacts").has_value());
  auto r = test::block_on(rt, service->status());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "database: no such table: contacts");
}

// The counts run on the blocking pool: with the database busy, an I/O thread would stall for the
// whole busy timeout, and every task on it with it.
TEST_F(StateServiceTest, StatusCountsRunOffTheIoThreads) {
  add_identity();
  // Watching starts after the identity insert, so the two entries expected below come from the
  // status call alone.
  test::StatementThreads threads(*db);
  const AgentStatus s = run(service->status());
  EXPECT_TRUE(s.identity_exists);
  EXPECT_EQ(threads.all().size(), 2u);
  // The streamed part is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(threads.on_io_threads().empty()) << threads.on_io_threads().front();
}

// A repeated failure updates the reason but keeps the start time: 30 s, a second failure, then 15
// s gives 45 s, not 15 s. Leaving the failed state clears the start, so the next failure counts
// from zero again.
TEST_F(StateServiceTest, AuthFailedMeasuresFromTheFirstFailure) {
  set(ConnectionState::auth_failed("auth error 401: first"));
  clock.advance(30s);
  set(ConnectionState::auth_failed("auth error 401: second"));
  clock.advance(15s);
  EXPECT_EQ(run(service->auth_failed_for()), std::optional<std::chrono::nanoseconds>(45s));
  EXPECT_EQ(run(service->connection_state()).reason, "auth error 401: second");
  set(ConnectionState::of(K::Connected));
  EXPECT_EQ(run(service->auth_failed_for()), std::nullopt);
  set(ConnectionState::auth_failed("again"));
  clock.advance(1s);
  EXPECT_EQ(run(service->auth_failed_for()), std::optional<std::chrono::nanoseconds>(1s));
}

TEST_F(StateServiceTest, TurnCredentialLifetimes) {
  const std::uint64_t now = clock.unix_seconds_now();
  auto store = [&](std::uint32_t ttl, std::uint64_t at) {
    (void)test::block_on(rt, service->set_turn_credentials(protocol::TurnCredentials{"u", "c", ttl, {"turn:x"}}, at));
  };
  // ttl 0: expiring at once; the next read removes it, after which nothing is expiring.
  store(0, now);
  EXPECT_TRUE(run(service->turn_credentials_expiring()));
  EXPECT_EQ(run(service->turn_credentials()), std::nullopt);
  EXPECT_FALSE(run(service->turn_credentials_expiring()));

  // The margin is inclusive: 120 s left counts as expiring and 121 s does not. Once the clock
  // moves by 1 s, the 121 s entry has 120 s left and is expiring too.
  store(120, now);
  EXPECT_TRUE(run(service->turn_credentials_expiring()));
  store(121, now);
  EXPECT_FALSE(run(service->turn_credentials_expiring()));
  auto kept = run(service->turn_credentials());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->received_at, now);
  EXPECT_EQ(kept->expires_at, now + 121);
  EXPECT_EQ(kept->credentials.uris, std::vector<std::string>{"turn:x"});
  clock.advance(1s);
  EXPECT_TRUE(run(service->turn_credentials_expiring()));

  // New credentials replace the old entry, expiry included.
  store(3600, now + 1);
  EXPECT_EQ(run(service->turn_credentials())->expires_at, now + 3601);
  // The clock now stands at now + 3601, exactly the expiry, so an entry is already gone in the
  // second it expires.
  clock.advance(3600s);
  EXPECT_EQ(run(service->turn_credentials()), std::nullopt);
}

TEST_F(StateServiceTest, RelayNodeIdCanBeCleared) {
  (void)test::block_on(rt, service->set_relay_node_id(std::string("edge-7")));
  EXPECT_EQ(run(service->status()).relay_node_id, "edge-7");
  (void)test::block_on(rt, service->set_relay_node_id(std::nullopt));
  EXPECT_EQ(run(service->relay_node_id()), std::nullopt);
  EXPECT_EQ(run(service->status()).relay_node_id, std::nullopt);
}

}  // namespace
}  // namespace tavrel::agent
