// The agent-task store on a real SQLCipher file: its statements, what it refuses and the shared
// envelope and argument helpers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_task/store.hpp"
#include "tests/agent/agent_task/task_core.hpp"

namespace tavrel::agent::agent_task {
namespace store_test {

using ordered_json = nlohmann::ordered_json;

// Each helper takes the database lock for a single store operation, and the manual clock lets the
// tests state exact timestamps as offsets from a saved second.
class TaskStore : public agent_task_support::TaskCore {
 protected:
  // Writes the task row alone, with no participant or event, so tests can count those from zero.
  // It returns a value, which rules out ASSERT; a failure is recorded and the id comes back empty.
  std::string draft() {
    auto id = locked([&](Connection& c) {
      return insert_agent_task(c, clock_, "review", "topic", 3, std::nullopt, R"({"a":1})");
    });
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id.value_or("");
  }
  void participant(const std::string& task, const std::string& contact, ParticipantRole role) {
    auto done = locked([&](Connection& c) { return insert_participant(c, clock_, task, contact, role); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  // There are three outcomes: an error when the statement fails, an empty optional when the source
  // message is already recorded for an event, and the new event's id when a row was written.
  Result<std::optional<std::string>> event(const std::string& task, std::optional<std::string> source) {
    return locked([&](Connection& c) {
      return insert_task_event(c, clock_, task, "task.message", "peer", "{}", source);
    });
  }
};

TEST_F(TaskStore, DraftReadsBackAsWritten) {
  const std::string id = draft();
  EXPECT_EQ(id.size(), 36u);
  // The outer result tells whether the read worked and the inner optional whether the task exists,
  // so both are checked before the double dereference.
  auto row = locked([&](Connection& c) { return get_agent_task(c, id); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  const AgentTaskRow& task = **row;
  EXPECT_EQ(task.kind, "review");
  EXPECT_EQ(task.topic, "topic");
  EXPECT_EQ(task.state, AgentTaskState::SubmittedDraft);
  EXPECT_EQ(task.initiator_contact_id, std::nullopt);
  EXPECT_EQ(task.max_rounds, 3);
  EXPECT_EQ(task.deadline_at, std::nullopt);
  EXPECT_EQ(task.metadata_json, R"({"a":1})");
  EXPECT_EQ(task.created_at, now());
  EXPECT_EQ(task.updated_at, task.created_at);
  EXPECT_EQ(task.closed_at, std::nullopt);

  // An id without a row is a successful read with an empty optional, not an error, so a caller has
  // to test both layers.
  auto unknown = locked([&](Connection& c) { return get_agent_task(c, "no-such-task"); });
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

// With the first join at second T, the repeated responder insert at T+5 must leave that row at T,
// while the reviewer row, new at T+5, gets the later time.
TEST_F(TaskStore, ParticipantsKeepTheirFirstJoinAndListNullJoinFirst) {
  const std::string id = draft();
  const std::int64_t first = now();
  participant(id, "alice", ParticipantRole::Responder);
  advance_seconds(5);
  participant(id, "alice", ParticipantRole::Responder);  // ignored: same task, contact and role
  participant(id, "alice", ParticipantRole::Reviewer);   // a second role is a second row
  // Leaves joined_at NULL. The row is inserted last yet must be listed first, which shows that the
  // order follows joined_at and not insertion.
  sql("INSERT INTO agent_task_participants (task_id, contact_id, role) VALUES ('" + id + "', 'early', 'observer')");

  auto rows = locked([&](Connection& c) { return list_participants(c, id); });
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  // Four inserts, three rows: the repeated one succeeds without adding anything.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].contact_id, "early");
  EXPECT_EQ((*rows)[0].joined_at, std::nullopt);
  EXPECT_EQ((*rows)[1].role, ParticipantRole::Responder);
  EXPECT_EQ((*rows)[1].joined_at, first);
  // The ignored insert does not refresh last_active_at either; it stays at the first join.
  EXPECT_EQ((*rows)[1].last_active_at, first);
  EXPECT_EQ((*rows)[1].capabilities_snapshot, std::nullopt);
  EXPECT_EQ((*rows)[2].role, ParticipantRole::Reviewer);
  EXPECT_EQ((*rows)[2].joined_at, first + 5);
}

TEST_F(TaskStore, EventsWithOneSourceMessageAreRecordedOnce) {
  const std::string id = draft();
  auto first = event(id, std::string("m1"));
  auto second = event(id, std::string("m1"));
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both calls succeed, and only the optional tells them apart: the first holds the new event's
  // id, the second is empty because "m1" is already recorded.
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ((*first)->size(), 36u);
  EXPECT_FALSE(second->has_value());
  // Events without a source message are never duplicates of each other, so two identical calls
  // must leave two rows.
  for (int i = 0; i < 2; ++i) {
    auto local = event(id, std::nullopt);
    ASSERT_TRUE(local.has_value() && local->has_value());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events WHERE source_message_id = 'm1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events WHERE source_message_id IS NULL"), 2);
}

TEST_F(TaskStore, TerminalStatesStampClosedAtAndOpenStatesKeepIt) {
  const std::string id = draft();
  // Exactly one changed row is expected each time, even when the task already is in the state
  // being set.
  auto set = [&](AgentTaskState state) {
    auto changed = locked([&](Connection& c) { return set_agent_task_state(c, clock_, id, state); });
    EXPECT_TRUE(changed.has_value() && *changed == 1u);
  };
  const std::string closed = "SELECT closed_at FROM agent_tasks WHERE task_id = '" + id + "'";
  set(AgentTaskState::Completed);
  const std::int64_t first = now();
  EXPECT_EQ(count(closed), first);
  advance_seconds(7);
  set(AgentTaskState::Completed);
  // Setting a terminal state again moves closed_at forward, so it holds the time of the latest
  // terminal write, not of the first.
  EXPECT_EQ(count(closed), first + 7);
  advance_seconds(3);
  set(AgentTaskState::Working);
  // Reopening the task neither clears closed_at nor moves it, so a set closed_at does not prove
  // that a task is closed; the state does. Only updated_at advances, to 7 + 3 = 10 seconds after
  // the first write.
  EXPECT_EQ(count(closed), first + 7);
  EXPECT_EQ(text("SELECT state FROM agent_tasks WHERE task_id = '" + id + "'"), "working");
  EXPECT_EQ(count("SELECT updated_at FROM agent_tasks WHERE task_id = '" + id + "'"), first + 10);

  // An unknown task is no error here: the update succeeds with zero rows, so a caller that needs
  // the task to exist must look at the count.
  auto none = locked([&](Connection& c) { return set_agent_task_state(c, clock_, "nope", AgentTaskState::Failed); });
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST_F(TaskStore, RowsTheStoreCannotReadOrWriteAreDatabaseErrors) {
  const std::string id = draft();
  // A readable row beside the damaged one added next: list_participants must fail as a whole
  // rather than return just this one.
  participant(id, "self", ParticipantRole::Responder);

  // Texts the CHECK constraints would refuse, written past them as a damaged file would hold them.
  sql("PRAGMA ignore_check_constraints = ON; UPDATE agent_tasks SET state = 'done'; INSERT INTO "
      "agent_task_participants (task_id, contact_id, role) VALUES ('" + id + "', 'x', 'Owner'); "
      "PRAGMA ignore_check_constraints = OFF");
  auto task = locked([&](Connection& c) { return get_agent_task(c, id); });
  ASSERT_FALSE(task.has_value());
  EXPECT_EQ(task.error(), AgentError::database("unknown state literal 'done'"));
  auto rows = locked([&](Connection& c) { return list_participants(c, id); });
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error(), AgentError::database("unknown role literal 'Owner'"));

  // No task row: the foreign key refuses participants and events (IGNORE covers duplicates only).
  auto orphan = locked([&](Connection& c) {
    // The insert passes over a repeated row silently, so it matters that a missing task still
    // surfaces as an error and is not swallowed the same way.
    return insert_participant(c, clock_, "missing", "alice", ParticipantRole::Responder);
  });
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_NE(orphan.error().detail().find("FOREIGN KEY"), std::string::npos) << orphan.error().detail();
  // This has to be an error and not an empty optional, which would tell the caller that message
  // "m9" had already been recorded.
  auto orphan_event = event("missing", std::string("m9"));
  ASSERT_FALSE(orphan_event.has_value());
  EXPECT_NE(orphan_event.error().detail().find("FOREIGN KEY"), std::string::npos);
}

TEST_F(TaskStore, LocalRoleIsTheFirstHeldInPreferenceOrder) {
  const std::string id = draft();
  // Queries afresh on each call, so the same lambda shows how the answer changes as rows are
  // added.
  auto role = [&] { return locked([&](Connection& c) { return require_local_participant(c, id); }); };

  participant(id, "alice", ParticipantRole::Initiator);  // not the local agent
  auto none = role();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), AgentError(AgentErrorKind::kMessaging, "local agent is not a participant in task '" + id +
                                                                     "' — cannot act"));

  // Observer goes in before Responder, yet Responder is the answer, and Initiator, added last,
  // then beats both. Neither insertion order nor age decides, only the rank of the role.
  participant(id, "self", ParticipantRole::Observer);
  participant(id, "self", ParticipantRole::Responder);
  EXPECT_EQ(role().value(), ParticipantRole::Responder);
  // The overload that takes the database itself is awaitable and has to be run to completion; it
  // must agree with the one working on a held connection.
  EXPECT_EQ(run(require_local_participant(core_->db, id)).value(), ParticipantRole::Responder);
  participant(id, "self", ParticipantRole::Initiator);
  EXPECT_EQ(role().value(), ParticipantRole::Initiator);
}

TEST_F(TaskStore, EnvelopeMembersKeepOrderAndExtraReplacesInPlace) {
  struct Case {
    ordered_json extra;
    std::string text;
  };
  // Only an object adds members; null and an array leave the three fixed ones alone. In the case
  // with "z", the given event replaces task.suspend but stays in second place, while z and
  // sla_result are appended in their own order. The last expected text is an ordinary literal
  // because a raw string cannot hold the byte escapes of the replacement character.
  const Case cases[] = {
      {{{"reason", "x"}}, R"({"tr_agent_task":"v1","event":"task.suspend","task_id":"t1","reason":"x"})"},
      {ordered_json::object(), R"({"tr_agent_task":"v1","event":"task.suspend","task_id":"t1"})"},
      {nullptr, R"({"tr_agent_task":"v1","event":"task.suspend","task_id":"t1"})"},
      {ordered_json::array({1, 2}), R"({"tr_agent_task":"v1","event":"task.suspend","task_id":"t1"})"},
      {{{"z", 1}, {"event", "task.fail"}, {"sla_result", {{"ok", true}}}},
       R"({"tr_agent_task":"v1","event":"task.fail","task_id":"t1","z":1,"sla_result":{"ok":true}})"},
      // Invalid UTF-8 in a member is replaced, never an exception.
      {{{"reason", std::string("a\xff")}},
       "{\"tr_agent_task\":\"v1\",\"event\":\"task.suspend\",\"task_id\":\"t1\",\"reason\":\"a\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    auto text = encode_task_envelope(TaskFsmEvent::Suspend, "t1", c.extra);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
  // A dead letter is marked by "kind" and has no tr_agent_task member, and the refused event's
  // name moves to wire_event, so the text does not have the shape of a task envelope.
  EXPECT_EQ(dead_letter_payload("task.accept", "sender is not a participant"),
            R"({"kind":"agent_task_dead_letter","wire_event":"task.accept","reason":"sender is not a participant"})");
}

TEST_F(TaskStore, OptionalStringArgTakesOnlyNonEmptyStrings) {
  const ordered_json args = {{"empty", ""}, {"number", 5}, {"flag", true}, {"text", "hi"}, {"null", nullptr}};
  // Nothing is converted: 5 does not become "5", nor true "true". An empty string counts the same
  // as a null or absent member, so a caller cannot tell these apart.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"empty", std::nullopt}, {"number", std::nullopt}, {"flag", std::nullopt},
      {"text", "hi"},          {"null", std::nullopt},   {"absent", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(optional_string_arg(args, name), expected) << name;
  // The array contains the very word asked for, but an element is not a member; arguments that are
  // no object hold no named values.
  EXPECT_EQ(optional_string_arg(ordered_json::array({"text"}), "text"), std::nullopt);
}

}  // namespace store_test
}  // namespace tavrel::agent::agent_task
