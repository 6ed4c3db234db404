// tavrel_task_schedule_message and tavrel_task_schedule_cancel over a real agent.db with one contact.

#include <gtest/gtest.h>

#include <string>

#include "agent/services/messaging.hpp"
#include "tests/agent/mcp/dispatcher/tools/message_tools_fixture.hpp"

namespace tavrel::test {
namespace schedule_tools_test {

using nlohmann::ordered_json;

// Schedules and cancels messages through the tools and checks both the answers and the
// scheduled_messages rows behind them. The constructor adds the contact that valid schedules point
// to, since the table refuses an unknown one. Rows the schedule tool makes are read back with
// their body opened by the fixture's key store, while rows in later states are written directly,
// as no sweep runs here. Refusals are checked by their text and by the table staying empty.
class ScheduleTools : public MessageToolFixture {
 protected:
  ScheduleTools() { contact_ = add_contact("bob"); }

  // A query that yields no value gives -1, which cannot be mistaken for a count.
  std::int64_t count(const std::string& query) {
    return core_->db->with_connection([&](agent::Connection& c) {
      return c.query_value<std::int64_t>(query).value().value_or(-1);
    });
  }

  // "target|send_at|status|attempts|created_at" of the row, and its body opened.
  std::string row_of(const std::string& schedule_id, std::string* body) {
    return core_->db->with_connection([&](agent::Connection& c) {
      auto stmt = c.prepare(
          "SELECT target_contact_id || '|' || send_at || '|' || status || '|' || attempts || '|' || created_at, "
          "plaintext_body_encrypted FROM scheduled_messages WHERE schedule_id = ?1");
      const agent::SqlValue key[] = {schedule_id};
      EXPECT_TRUE(stmt && stmt->bind_all(key));
      auto row = stmt->step();
      if (!row || !*row) return std::string("<none>");
      auto blob = stmt->get<agent::Blob>(1).value();
      *body = agent::open_with_purpose(*keystore_, blob, agent::kPurposeBody).value_or("<sealed wrongly>");
      return stmt->get<std::string>(0).value();
    });
  }

  // A schedule row written directly in the given state.
  void stored_schedule(const std::string& schedule_id, const std::string& status) {
    // The body is a single zero byte, enough for the cancel tests because they do not open it. The
    // contact must be a real one, or the foreign key refuses the row.
    auto done = core_->db->execute(
        "INSERT INTO scheduled_messages (schedule_id, target_contact_id, plaintext_body_encrypted, send_at, status, "
        "created_at, attempts) VALUES (?1, ?2, x'00', 1, ?3, 0, 1)",
        {schedule_id, contact_, status});
    ASSERT_TRUE(done) << done.error().display();
  }

  std::string contact_;
};

TEST_F(ScheduleTools, ScheduleStoresASealedPendingRowEvenForAPastTime) {
  // An hour ago: the time is neither refused nor moved up to the present, and both the answer and
  // the row carry it unchanged.
  const std::int64_t past = now() - 3600;
  auto answer = call("tavrel_task_schedule_message", {{"contact_id", contact_}, {"text", "hi later"}, {"send_at", past}});
  ASSERT_TRUE(answer) << answer.error().display();
  const std::string id = answer->value("schedule_id", "");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(answer->dump(), ordered_json({{"status", "scheduled"}, {"schedule_id", id}, {"send_at", past}}).dump());
  std::string body;
  // The expected created_at is read again after the call, so the check relies on the fixture's
  // now() not moving in between.
  EXPECT_EQ(row_of(id, &body), contact_ + "|" + std::to_string(past) + "|pending|0|" + std::to_string(now()));
  EXPECT_EQ(body, "hi later");
}

TEST_F(ScheduleTools, ScheduleRefusalsStoreNothing) {
  // "c" is no contact either, yet those cases report an argument, so the arguments are checked
  // before the database is reached. The "nobody" case passes these checks and is stopped by the
  // foreign key. The largest send_at is one above what a signed 64-bit integer holds and counts as
  // missing, not wrapped to a negative time.
  const struct {
    ordered_json args;
    std::string expected;
  } cases[] = {
      {{{"text", "x"}, {"send_at", 1}}, "error: messaging: missing contact_id"},
      {{{"contact_id", 7}, {"text", "x"}, {"send_at", 1}}, "error: messaging: missing contact_id"},
      {{{"contact_id", "c"}, {"send_at", 1}}, "error: messaging: missing text"},
      // The first missing argument in reading order is the one reported.
      {{{"send_at", 1}}, "error: messaging: missing contact_id"},
      {{{"contact_id", "c"}, {"text", "x"}}, "error: messaging: missing send_at unix epoch"},
      {{{"contact_id", "c"}, {"text", "x"}, {"send_at", "1"}}, "error: messaging: missing send_at unix epoch"},
      {{{"contact_id", "c"}, {"text", "x"}, {"send_at", 1.5}}, "error: messaging: missing send_at unix epoch"},
      {{{"contact_id", "c"}, {"text", "x"}, {"send_at", 9223372036854775808ull}},
       "error: messaging: missing send_at unix epoch"},
      {{{"contact_id", ""}, {"text", "x"}, {"send_at", 1}}, "error: messaging: missing contact_id"},
      {{{"contact_id", "nobody"}, {"text", "x"}, {"send_at", 1}}, "error: database: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(value_of("tavrel_task_schedule_message", c.args), c.expected);
  }
  // Comes after the table because the key stays gone for the rest of the test. The arguments that
  // follow are valid and the contact exists, so the missing key is the one thing left to fail:
  // without it the body cannot be sealed, and no row may be stored.
  ASSERT_TRUE(keystore_->delete_master_key());
  EXPECT_EQ(value_of("tavrel_task_schedule_message", {{"contact_id", contact_}, {"text", "x"}, {"send_at", 1}}),
            "error: messaging: keystore unavailable: keystore: read: No such file or directory");
  // Covers the refusals of the table and the key store failure together.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_messages"), 0);
}

TEST_F(ScheduleTools, CancelWithdrawsPendingAndReportsWhatTheSweepAlreadyHandled) {
  auto scheduled = call("tavrel_task_schedule_message", {{"contact_id", contact_}, {"text", "x"}, {"send_at", now()}});
  ASSERT_TRUE(scheduled) << scheduled.error().display();
  const std::string pending = scheduled->value("schedule_id", "");
  stored_schedule("went-out", "sent");
  stored_schedule("gave-up", "failed");

  // Order matters for the first two entries: the first cancel removes the row and the second meets
  // its absence. An id that was never scheduled gets the same answer, so "cancelled" means that
  // nothing is left to send, not that this call withdrew something.
  const struct {
    std::string schedule_id;
    std::string expected;
  } cases[] = {
      {pending, R"({"status":"cancelled","schedule_id":")" + pending + R"("})"},
      // Twice: the row is gone, which reads as cancelled again.
      {pending, R"({"status":"cancelled","schedule_id":")" + pending + R"("})"},
      {"never-made", R"({"status":"cancelled","schedule_id":"never-made"})"},
      {"went-out", R"({"status":"not_pending","schedule_id":"went-out","current_status":"sent"})"},
      {"gave-up", R"({"status":"not_pending","schedule_id":"gave-up","current_status":"failed"})"},
      {"", "error: messaging: missing schedule_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schedule_id);
    EXPECT_EQ(value_of("tavrel_task_schedule_cancel", {{"schedule_id", c.schedule_id}}), c.expected);
  }
  EXPECT_EQ(value_of("tavrel_task_schedule_cancel", {{"schedule_id", 3}}), "error: messaging: missing schedule_id");
  EXPECT_EQ(value_of("tavrel_task_schedule_cancel"), "error: messaging: missing schedule_id");
  // The pending row is deleted, not marked as cancelled.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_messages WHERE schedule_id = '" + pending + "'"), 0);
  // Rows already sent or given up survive a cancel, so their outcome can still be looked up.
  EXPECT_EQ(count("SELECT COUNT(*) FROM scheduled_messages WHERE schedule_id IN ('went-out', 'gave-up')"), 2);
}

}  // namespace schedule_tools_test
}  // namespace tavrel::test
