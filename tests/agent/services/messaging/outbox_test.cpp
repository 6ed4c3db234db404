// The outbox retry schedule: back-off bounds, the deferral streak, which rows are due, and the
// give-up of exhausted rows.

#include <gtest/gtest.h>

#include "agent/use_cases/send_message.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

// Rows are written with raw SQL, so a test can put a message straight at attempt 99 or at a past
// due time. The manual clock stands still unless a test advances it, which makes waits comparable
// to the second.
class Outbox : public ::testing::Test {
 protected:
  // Declaration order matters here: agent is built from clock and runtime, and contact and outbox
  // are then taken from agent.
  base::ManualClock clock;
  base::Runtime runtime{2};
  MessagingAgent agent{clock, runtime};
  std::string contact = agent.add_stranger();
  agent::OutboxService& outbox = *agent.core->outbox;
  std::int64_t now() { return static_cast<std::int64_t>(clock.unix_seconds_now()); }

  // A message with one outbox row; returns its outbox id.
  std::string row(const std::string& name, std::int64_t attempts, std::int64_t next_retry_at, std::int64_t allowed = 1,
                  std::optional<std::int64_t> defer_count = 0) {
    EXPECT_TRUE(agent.core->db->execute(
        "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
        "VALUES (?1, ?2, 'outgoing', 'Text', 'sent', 0)",
        {name, contact}));
    // max_retries is fixed at 100, so 100 attempts count as exhausted and 99 do not. An empty
    // defer_count is bound as SQL NULL.
    EXPECT_TRUE(agent.core->db->execute(
        "INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, max_retries, created_at, "
        "relay_drain_allowed, defer_count) VALUES (?1, ?2, x'01', ?3, ?4, 100, 0, ?5, ?6)",
        {"o-" + name, name, attempts, next_retry_at, allowed,
         defer_count ? agent::SqlValue(*defer_count) : agent::SqlValue(std::monostate{})}));
    return "o-" + name;
  }
  // Reads a row as "attempts/seconds until retry/defer_count". A row with 2 attempts, due in 30 s
  // and deferred once gives "2/30/1".
  std::string state(const std::string& outbox_id) {
    return agent.text("SELECT attempts || '/' || (next_retry_at - " + std::to_string(now()) + ") || '/' || "
                      "COALESCE(defer_count, 'null') FROM outbox WHERE outbox_id = '" + outbox_id + "'");
  }
};

TEST_F(Outbox, RetryDelayStaysWithinItsJitterBand) {
  const agent::RetryPolicy policy;
  // The bounds fit a 5 s base that doubles per attempt, is capped at 3600 s, varies by 20% either
  // way and is cut to whole seconds. Attempts 4 gives 80 s, so 64 to 95; attempts 10 would give
  // 5120 s, is capped, and lands in 2880 to 4319. A negative count behaves like 0.
  struct Case {
    std::int64_t attempts, low, high;
  } cases[] = {{-3, 4, 5}, {0, 4, 5}, {1, 8, 11}, {4, 64, 95}, {10, 2880, 4319}, {12, 2880, 4319}};
  for (const Case& c : cases) {
    std::int64_t lowest = INT64_MAX, highest = INT64_MIN;
    for (int i = 0; i < 4000; ++i) {
      const std::int64_t d = policy.next_delay(c.attempts);
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
    }
    EXPECT_GE(lowest, c.low) << c.attempts;
    EXPECT_LE(highest, c.high) << c.attempts;
    if (c.attempts >= 1) {
      EXPECT_LT(lowest, highest) << "jitter must vary, attempts " << c.attempts;
    }
  }
  // With a 1 s base and 0.99 jitter the raw delay can come close to 0.01 s, which would be cut to
  // 0. The result must still be at least 1, or the row would be due again at once.
  const agent::RetryPolicy tiny{1, 3600, 0.99};
  for (int i = 0; i < 1000; ++i) EXPECT_GE(tiny.next_delay(0), 1);
}

TEST_F(Outbox, DueEntriesFilters) {
  // A row whose next_retry_at equals now is already due; one second later it is not. The last two
  // rows are overdue but held back, one by relay_drain_allowed = 0 and the other by its attempts.
  row("due-now", 0, now());
  row("due-past", 3, now() - 50);
  row("future", 0, now() + 1);
  row("barred", 0, now() - 100, 0);
  row("exhausted", 100, now() - 100);
  auto due = agent.run(outbox.due_entries());
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 2u);
  // The longest overdue row comes first, although it was inserted second.
  EXPECT_EQ((*due)[0].message_id, "due-past");
  EXPECT_EQ((*due)[0].attempts, 3);
  EXPECT_EQ((*due)[1].message_id, "due-now");
  // One unreadable row fails the whole read.
  ASSERT_TRUE(agent.core->db->execute("UPDATE outbox SET attempts = 1.5 WHERE outbox_id = 'o-due-now'"));
  // SQLite keeps 1.5 as a real number, which does not read as an integer count. The intact
  // due-past row is not returned on its own; the call gives an error instead of a shorter list.
  EXPECT_FALSE(agent.run(outbox.due_entries()));
}

TEST_F(Outbox, DeferStreakTurnsEveryFourthIntoAnAttempt) {
  const auto id = row("streak", 0, now());
  const auto null_id = row("legacy", 2, now(), 1, std::nullopt);
  // A NULL count is taken as 0, so the first deferral makes it 1 and leaves attempts at 2.
  ASSERT_TRUE(agent.run(outbox.defer_after_send(null_id)));
  EXPECT_EQ(state(null_id), "2/30/1");
  // The first three deferrals each wait a flat 30 s and raise only the streak, not attempts.
  for (const char* expected : {"0/30/1", "0/30/2", "0/30/3"}) {
    ASSERT_TRUE(agent.run(outbox.defer_after_send(id)));
    EXPECT_EQ(state(id), expected);
  }
  ASSERT_TRUE(agent.run(outbox.defer_after_send(id)));
  const std::string fourth = state(id);
  // The fourth deferral counts as an attempt: attempts goes from 0 to 1, the streak returns to 0,
  // and the wait is the jittered 4 to 5 s for attempts 0.
  EXPECT_TRUE(fourth == "1/4/0" || fourth == "1/5/0") << fourth;
  ASSERT_TRUE(agent.run(outbox.defer_after_send(id)));
  ASSERT_TRUE(agent.run(outbox.reset_defer_count(id)));
  // The extra deferral had started a new streak at "1/30/1". The reset clears only the count and
  // keeps attempts and the wait.
  EXPECT_EQ(state(id), "1/30/0");
  ASSERT_TRUE(agent.run(outbox.record_attempt(id)));
  const std::string attempt = state(id);
  // Just the attempts part is compared, because the wait after it is jittered.
  EXPECT_TRUE(attempt.starts_with("2/")) << attempt;
  for (const char* missing : {"nope"}) {
    // An unknown id is a success that changes nothing, not an error.
    EXPECT_TRUE(agent.run(outbox.record_attempt(missing)));
    EXPECT_TRUE(agent.run(outbox.defer_after_send(missing)));
    EXPECT_TRUE(agent.run(outbox.reset_defer_count(missing)));
  }
}

TEST_F(Outbox, RecordAttemptBacksOffFromTheCountRead) {
  const auto fresh = row("fresh", 0, now());
  const auto old = row("old", 12, now());
  ASSERT_TRUE(agent.run(outbox.record_attempt(fresh)));
  ASSERT_TRUE(agent.run(outbox.record_attempt(old)));
  const auto wait_fresh = agent.count("SELECT next_retry_at FROM outbox WHERE outbox_id = 'o-fresh'") - now();
  const auto wait_old = agent.count("SELECT next_retry_at FROM outbox WHERE outbox_id = 'o-old'") - now();
  // The delay comes from the count before it is raised: attempts 0 waits 4 to 5 s, where the new
  // count of 1 would give 8 to 11.
  EXPECT_GE(wait_fresh, 4);
  EXPECT_LE(wait_fresh, 5);
  EXPECT_GE(wait_old, 2880);
  EXPECT_LE(wait_old, 4319);
  EXPECT_EQ(agent.count("SELECT attempts FROM outbox WHERE outbox_id = 'o-old'"), 13);
}

TEST_F(Outbox, GiveUpAndGiveUpExhausted) {
  row("live", 99, now());
  // This row is not due for another 500 s, yet it is given up: the attempts decide, not the due
  // time.
  row("spent", 100, now() + 500);
  row("overspent", 130, now());
  // A second exhausted row for the same message. Its id must still be reported once.
  ASSERT_TRUE(agent.core->db->execute(
      "INSERT INTO outbox (outbox_id, message_id, envelope_blob, attempts, next_retry_at, max_retries, created_at, "
      "relay_drain_allowed) VALUES ('o-spent-2', 'spent', x'01', 100, 0, 100, 0, 1)"));
  auto given = agent.run(outbox.give_up_exhausted());
  ASSERT_TRUE(given);
  std::sort(given->begin(), given->end());
  EXPECT_EQ(*given, (std::vector<std::string>{"overspent", "spent"}));
  EXPECT_EQ(agent.text("SELECT group_concat(message_id || ':' || status, ',') FROM (SELECT * FROM messages ORDER BY "
                       "message_id)"),
            "live:sent,overspent:failed,spent:failed");
  // Both rows of "spent" and the one of "overspent" are deleted, which leaves the row of "live".
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_TRUE(agent.run(outbox.give_up_exhausted())->empty());

  // give_up needs no outbox row.
  ASSERT_TRUE(agent.core->db->execute("DELETE FROM outbox"));
  ASSERT_TRUE(agent.run(outbox.give_up("live")));
  EXPECT_EQ(agent.text("SELECT status FROM messages WHERE message_id = 'live'"), "failed");
}

// The relay drain's path over the daemon's key store: a queued message outlives a restart that has
// to unseal the master key from its file again, comes out of due_entries, backs off after a failed
// attempt, opens at the peer when it is finally carried, and settles as delivered by the relay.
TEST_F(Outbox, QueuedMessageDrainsAfterARestartWithThePassphraseKeyStore) {
  // This test runs on the pair's own agents and clock, not on those of the fixture.
  AgentPairFixture pair(false, Keys::kPassphrase);
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  auto sent = a.run(agent::send_message(*a.core, pair.b_at_a, "waiting for the relay", protocol::ContentKind::Text));
  ASSERT_TRUE(sent) << sent.error().display();
  const std::string id = base::hex_encode(sent->message_id);

  a.restart();
  auto due = a.run(a.core->outbox->due_entries());
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  // Copied, because due is assigned again below while the first entry is still needed for
  // comparison.
  const agent::OutboxEntry entry = (*due)[0];
  EXPECT_EQ(entry.message_id, id);
  EXPECT_EQ(entry.attempts, 0);

  // The relay was unreachable: the row waits out its back-off, then is due again.
  ASSERT_TRUE(a.run(a.core->outbox->record_attempt(entry.outbox_id)));
  EXPECT_TRUE(a.run(a.core->outbox->due_entries())->empty());
  // 5 s is the longest back-off for attempts 0, so the row is due whatever the jitter chose.
  pair.clock.advance(std::chrono::seconds(5));
  due = a.run(a.core->outbox->due_entries());
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ((*due)[0].attempts, 1);
  // A retry carries the same stored bytes; the message is not sealed anew.
  EXPECT_EQ((*due)[0].envelope_blob, entry.envelope_blob);

  auto envelope = protocol::decode_envelope((*due)[0].envelope_blob);
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(b.run(b.core->handle_incoming->handle_incoming(*envelope)));
  auto received = b.run(b.core->messaging->get_message(id));
  ASSERT_TRUE(received && *received && (*received)->body);
  EXPECT_NE((*received)->body->find("waiting for the relay"), std::string::npos);

  // One call removes the outbox row, sets the status and records the route.
  ASSERT_TRUE(a.run(a.core->messaging->mark_delivered_via_outbox(id, entry.outbox_id, agent::DeliveryVia::Relay)));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);
  auto own = a.run(a.core->messaging->get_message(id));
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->status, "delivered");
  EXPECT_EQ((*own)->body, "waiting for the relay");
  EXPECT_EQ(a.text("SELECT delivered_via FROM messages WHERE message_id = '" + id + "'"), "relay");
}

}  // namespace
}  // namespace tavrel::test
