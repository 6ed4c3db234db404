// The status view over a real agent.db: member order as text, the stored JSON texts re-read
// without failing the view, the latest event and artifact among rows of one second, and the
// refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_task/status.hpp"
#include "agent/agent_task/store.hpp"
#include "tests/agent/agent_task/task_core.hpp"

namespace tavrel::agent::agent_task {
namespace status_view_test {

using ordered_json = nlohmann::ordered_json;

// Depth 3 gives "[[[]]]". The text has no spaces, so a view that parses and dumps it gives back
// the same string, and one string can serve as both payload and expected output.
std::string status_nested_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Rows are written straight through the store functions and read back through build_task_status.
// The clock is manual, so everything a test writes carries the same second until it calls
// advance_seconds.
class TaskStatusView : public agent_task_support::TaskCore {
 protected:
  // A local draft as the draft tool leaves it: the task, the "self" initiator and the draft event.
  std::string status_draft(const std::string& metadata = "{}") {
    // The task row comes first because the foreign keys refuse a participant or event without one.
    // The first failed insert ends the sequence and its error becomes the result.
    auto id = locked([&](Connection& c) -> Result<std::string> {
      auto task = insert_agent_task(c, clock_, "review", "t", 2, std::nullopt, metadata);
      if (!task) return task;
      if (auto p = insert_participant(c, clock_, *task, "self", ParticipantRole::Initiator); !p) return fail(p.error());
      // This payload text reappears inside latest_event in the view, so the full-text test below
      // depends on its member order as well as its values.
      auto e = insert_task_event(c, clock_, *task, "task.create_draft", "self",
                                 R"({"kind":"review","topic":"t","max_rounds":2})", std::nullopt);
      if (!e) return fail(e.error());
      return task;
    });
    return id.value();
  }
  void status_event(const std::string& task, const std::string& kind, const std::string& payload) {
    // The empty source message id keeps repeated calls from being taken as duplicates: each one
    // adds a row. The actor "peer" needs no participant row.
    auto e = locked(
        [&](Connection& c) { return insert_task_event(c, clock_, task, kind, "peer", payload, std::nullopt); });
    // A failed ASSERT here returns from this helper only; the calling test goes on, with the
    // failure recorded.
    ASSERT_TRUE(e.has_value()) << e.error().display();
  }
  Result<ordered_json> status(const ordered_json& args) { return run(build_task_status(*core_, args)); }
  ordered_json status_of(const std::string& task) {
    auto view = status({{"task_id", task}});
    EXPECT_TRUE(view.has_value()) << view.error().display();
    return view ? *view : ordered_json();
  }
};

TEST_F(TaskStatusView, AFreshDraftShowsEveryMemberInOrder) {
  const std::string task = status_draft();
  // Time stands still between the draft and this reading, so one value serves for joined_at,
  // last_active_at, created_at and updated_at alike.
  const std::string t = std::to_string(now());
  // Comparing the dumped text makes a moved, missing or extra member fail, not just a wrong value.
  // The stored payload must appear as a nested object, not as a quoted string.
  EXPECT_EQ(status_of(task).dump(),
            R"({"task_id":")" + task + R"(","kind":"review","topic":"t","state":"submitted_draft","current_round":0,)"
            R"("max_rounds":2,"deadline_at":null,"parent_task_id":null,"participants":[{"contact_id":"self",)"
            R"("role":"initiator","joined_at":)" + t + R"(,"last_active_at":)" + t + R"(,"left_at":null}],)"
            R"("latest_event":{"event_kind":"task.create_draft","actor_contact_id":"self","payload":{"kind":)"
            R"("review","topic":"t","max_rounds":2},"created_at":)" + t + R"(},"latest_artifact":null,)"
            R"("sla_terms":null,"latest_sla_result":null,"semantic_intent":null,"created_at":)" + t +
            R"(,"updated_at":)" + t + R"(,"closed_at":null})");
}

TEST_F(TaskStatusView, MetadataMembersAreCopiedAsTheyAre) {
  // Metadata that is valid JSON but no object, such as the array, gives null for both members, and
  // so does text that does not parse ("{" or the empty string). Neither may fail the view.
  const struct {
    std::string metadata;
    std::string sla_terms;
    std::string semantic_intent;
  } cases[] = {
      {"{}", "null", "null"},
      {R"({"sla_terms":{"max_latency":5,"a":[1]},"semantic_intent":"review"})", R"({"max_latency":5,"a":[1]})",
       R"("review")"},
      {R"({"sla_terms":3,"sla_terms":[true]})", "[true]", "null"},  // a repeated member keeps its last value
      {R"([{"sla_terms":1}])", "null", "null"},
      {"{", "null", "null"},
      {"", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.metadata);
    // Each case drafts its own task, so no metadata carries over. The view is const because
    // operator[] on a mutable JSON object would insert a missing member as null and so satisfy the
    // "null" cases.
    const ordered_json view = status_of(status_draft(c.metadata));
    EXPECT_EQ(view["sla_terms"].dump(), c.sla_terms);
    EXPECT_EQ(view["semantic_intent"].dump(), c.semantic_intent);
  }
}

TEST_F(TaskStatusView, TheLatestPayloadIsReadBackOrShownAsNull) {
  // The deepest nesting that must still be read back. The last case below adds one more level and
  // expects null, which fixes the limit from both sides.
  const std::string ok_1024 = status_nested_array(kStoredJsonMaxDepth);
  // `shown` is the payload expected under latest_event and `sla_result` the member lifted out of
  // it. The string case shows that the member need not be an object; the array case keeps its
  // payload but yields no result, as only a top-level member counts.
  const struct {
    std::string payload;
    std::string shown;
    std::string sla_result;
  } cases[] = {
      {R"({"tr_agent_task":"v1","sla_result":{"score":1}})", R"({"tr_agent_task":"v1","sla_result":{"score":1}})",
       R"({"score":1})"},
      {R"({"sla_result":"x"})", R"({"sla_result":"x"})", R"("x")"},
      {R"([{"sla_result":1}])", R"([{"sla_result":1}])", "null"},
      {"not json", "null", "null"},
      {ok_1024, ok_1024, "null"},
      {status_nested_array(kStoredJsonMaxDepth + 1), "null", "null"},
  };
  for (const auto& c : cases) {
    // The nested cases are long runs of brackets, so only the first 40 characters go into the
    // failure trace.
    SCOPED_TRACE(c.payload.substr(0, 40));
    const std::string task = status_draft();
    // Written in the same second as the draft event but after it, so this is the event the view
    // must pick as latest.
    status_event(task, "task.complete", c.payload);
    const ordered_json view = status_of(task);
    EXPECT_EQ(view["latest_event"]["payload"].dump(), c.shown);
    EXPECT_EQ(view["latest_sla_result"].dump(), c.sla_result);
  }
  // A null payload and a null member both come out as null, while 0 is kept as 0: the helper must
  // not treat a false-like value as absent.
  EXPECT_EQ(sla_result_of_payload(nullptr).dump(), "null");
  EXPECT_EQ(sla_result_of_payload({{"sla_result", nullptr}}).dump(), "null");
  EXPECT_EQ(sla_result_of_payload({{"sla_result", 0}}).dump(), "0");
}

TEST_F(TaskStatusView, TheRowRecordedLastWinsWithinOneSecond) {
  const std::string task = status_draft();
  // Three events and three artifacts in the draft's own second; rowid order decides.
  for (const char* kind : {"task.invite", "task.message", "task.cancel"}) status_event(task, kind, "{}");
  // The ids are out of alphabetical order on purpose for the check: sorting by id would put
  // a-second or z-first at an end, never m-third, so only insertion order can select it. The
  // differing is_final values test the conversion to a boolean: the stored 2 must read as false
  // and, further down, the stored 1 as true.
  sql("INSERT INTO agent_task_artifacts (artifact_id, task_id, producer_contact_id, parts_json, is_final, created_at) "
      "VALUES ('z-first', '" + task + "', 'self', '[]', 1, " + std::to_string(now()) + "), ('a-second', '" + task +
      "', 'peer', '[]', 'yes', " + std::to_string(now()) + "), ('m-third', '" + task + "', 'peer', '[]', 2, " +
      std::to_string(now()) + ")");
  ordered_json view = status_of(task);
  EXPECT_EQ(view["latest_event"]["event_kind"], "task.cancel");
  EXPECT_EQ(view["latest_artifact"].dump(), R"({"artifact_id":"m-third","producer_contact_id":"peer",)"
                                            R"("is_final":false,"created_at":)" + std::to_string(now()) + "}");

  // Superseded artifacts never count, even the newest; with all of them superseded there is none.
  sql("UPDATE agent_task_artifacts SET superseded_at = 1 WHERE artifact_id IN ('m-third', 'a-second')");
  // With m-third and a-second superseded, the choice falls back to the oldest of the three, the
  // only one left.
  view = status_of(task);
  EXPECT_EQ(view["latest_artifact"]["artifact_id"], "z-first");
  EXPECT_EQ(view["latest_artifact"]["is_final"], true);
  sql("UPDATE agent_task_artifacts SET superseded_at = 1");
  EXPECT_EQ(status_of(task)["latest_artifact"].dump(), "null");

  // A newer second beats any rowid.
  advance_seconds(1);
  status_event(task, "task.resume", "{}");
  EXPECT_EQ(status_of(task)["latest_event"]["event_kind"], "task.resume");
}

TEST_F(TaskStatusView, ParticipantsShowEveryRowAndTheirTimes) {
  const std::string task = status_draft();
  // Moves the peer's rows two seconds past the initiator's, so "self" stays at index 0 and the
  // peer's two roles follow at 1 and 2.
  advance_seconds(2);
  auto added = locked([&](Connection& c) -> Result<void> {
    if (auto p = insert_participant(c, clock_, task, "peer", ParticipantRole::Responder); !p) return p;
    return insert_participant(c, clock_, task, "peer", ParticipantRole::Reviewer);
  });
  ASSERT_TRUE(added.has_value());
  // A participant who has left is still listed: left_at 77 appears in the row instead of removing
  // it, and a NULL last_active_at is shown as null.
  sql("UPDATE agent_task_participants SET left_at = 77, last_active_at = NULL WHERE role = 'reviewer'");
  const ordered_json list = status_of(task)["participants"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].dump(), R"({"contact_id":"peer","role":"responder","joined_at":)" + std::to_string(now()) +
                                R"(,"last_active_at":)" + std::to_string(now()) + R"(,"left_at":null})");
  EXPECT_EQ(list[2].dump(), R"({"contact_id":"peer","role":"reviewer","joined_at":)" + std::to_string(now()) +
                                R"(,"last_active_at":null,"left_at":77})");
  // No participants must give an empty array, not null.
  EXPECT_EQ(participants_to_json({}).dump(), "[]");
}

TEST_F(TaskStatusView, RefusalsAndStoreFailuresGiveNoPartialView) {
  const std::string task = status_draft();
  // A missing, empty or non-string task_id and arguments that are no object share one message;
  // only a well-formed id without a row is called unknown. The empty object is spelled out because
  // bare braces would make a null value.
  const struct {
    ordered_json args;
    std::string display;
  } cases[] = {
      {ordered_json::object(), "messaging: missing required argument 'task_id'"},
      {{{"task_id", ""}}, "messaging: missing required argument 'task_id'"},
      {{{"task_id", 7}}, "messaging: missing required argument 'task_id'"},
      {ordered_json::array({task}), "messaging: missing required argument 'task_id'"},
      {{{"task_id", "nope"}}, "messaging: unknown task_id 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto view = status(c.args);
    ASSERT_FALSE(view.has_value());
    EXPECT_EQ(view.error().display(), c.display);
    EXPECT_EQ(view.error().kind(), AgentErrorKind::kMessaging);
  }
  // The CHECK constraint would refuse 'done', so it is suspended for this one update. Unlike
  // unreadable metadata or payload text, an unreadable state fails the whole view.
  sql("PRAGMA ignore_check_constraints = ON; UPDATE agent_tasks SET state = 'done'; "
      "PRAGMA ignore_check_constraints = OFF");
  auto bad_state = status({{"task_id", task}});
  ASSERT_FALSE(bad_state.has_value());
  EXPECT_EQ(bad_state.error(), AgentError::database("unknown state literal 'done'"));
  // The state is made readable again before the table goes. Otherwise the bad state would still
  // give a database error, and the check below would pass without the missing table being noticed.
  sql("UPDATE agent_tasks SET state = 'working'; DROP TABLE agent_task_artifacts");
  auto no_table = status({{"task_id", task}});
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(no_table.error().kind(), AgentErrorKind::kDatabase);
}

}  // namespace status_view_test
}  // namespace tavrel::agent::agent_task
