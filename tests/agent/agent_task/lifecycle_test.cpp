// The lifecycle tools (suspend, resume, complete, cancel) and the status tool through
// handle_agent_task_tool: what each reads, the envelope it hands on, and its refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_task/handlers.hpp"
#include "tests/agent/agent_task/task_core.hpp"

namespace tavrel::agent::agent_task {
namespace lifecycle_test {

using ordered_json = nlohmann::ordered_json;
using R = ParticipantRole;
using S = AgentTaskState;

// Gives nested empty arrays, for example [[]] for a depth of 2, which is valid JSON whose only
// notable property is its depth.
std::string lifecycle_nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class TaskLifecycle : public agent_task_support::TaskCore {
 protected:
  // Sorts by rowid, the order of insertion, because several events may carry the same time while
  // the test clock stands still.
  std::string last_payload(const std::string& task) {
    return text("SELECT payload_json FROM agent_task_events WHERE task_id = '" + task +
                "' ORDER BY rowid DESC LIMIT 1");
  }
  // The tail carries its own leading comma, or is empty when the event has no members of its own.
  std::string envelope(const std::string& event, const std::string& task, const std::string& tail) {
    return R"({"tr_agent_task":"v1","event":")" + event + R"(","task_id":")" + task + "\"" + tail + "}";
  }
};

// Checks both ends of a step: the short answer the caller gets and the envelope stored as the
// event's payload. Both are compared as text, so member order counts.
TEST_F(TaskLifecycle, EachToolHandsItsPayloadToTheTransition) {
  // The tails show the defaults: a missing reason or summary becomes an empty string, while an
  // empty sla_result_json leaves the member out. Resume drops a reason it is given. The result is
  // parsed and written anew, so of two members with the same name the last one stays: score 1 then
  // 2 is stored as 2. Nesting at exactly the depth limit still passes.
  const struct {
    const char* tool;
    S from;
    ordered_json args;  // besides task_id
    const char* event;
    std::string tail;   // the envelope's members after task_id
    const char* state;
  } cases[] = {
      {"suspend", S::Working, ordered_json::object(), "task.suspend", R"(,"reason":"")", "suspended"},
      {"suspend", S::InputRequired, {{"reason", "lunch"}}, "task.suspend", R"(,"reason":"lunch")", "suspended"},
      {"resume", S::Suspended, {{"reason", "ignored"}}, "task.resume", "", "working"},
      {"complete", S::Working, ordered_json::object(), "task.complete", R"(,"summary":"")", "completed"},
      {"complete", S::Suspended, {{"summary_text", "ok"}, {"sla_result_json", ""}}, "task.complete",
       R"(,"summary":"ok")", "completed"},
      {"complete", S::InputRequired, {{"sla_result_json", "5"}}, "task.complete", R"(,"summary":"","sla_result":5)",
       "completed"},
      {"complete", S::Working, {{"sla_result_json", R"({"score":1,"score":2})"}}, "task.complete",
       R"(,"summary":"","sla_result":{"score":2})", "completed"},
      {"complete", S::Working, {{"sla_result_json", lifecycle_nested(kArgumentJsonMaxDepth)}}, "task.complete",
       R"(,"summary":"","sla_result":)" + lifecycle_nested(kArgumentJsonMaxDepth), "completed"},
      {"cancel", S::SubmittedDraft, {{"reason", "r"}}, "task.cancel", R"(,"reason":"r")", "canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + c.tail);
    // A new task for each case, because most of these steps close or suspend it. Self has to be
    // the initiator, the only role allowed to emit these four events.
    const std::string task = task_with({{"self", R::Initiator}}, c.from);
    // Works on a copy since the case is const and the task id is known only now.
    ordered_json args = c.args;
    args["task_id"] = task;
    auto done = tool(std::string("tavrel_agent_task_") + c.tool, args);
    ASSERT_TRUE(done.has_value()) << done.error().display();
    EXPECT_EQ(done->dump(), R"({"status":")" + std::string(c.event) + R"( dispatched","task_id":")" + task +
                                R"(","state":")" + c.state + "\"}");
    EXPECT_EQ(last_payload(task), envelope(c.event, task, c.tail));
  }
}

// Covers refusals at each stage: reading the arguments, finding the task, and the state machine's
// role and state rules.
TEST_F(TaskLifecycle, RefusedArgumentsAndStepsChangeNothing) {
  // Both tasks are in the same state and differ only in the role of self, so the refused suspend
  // on the second one can come only from the role.
  const std::string working = task_with({{"self", R::Initiator}}, S::Working);
  const std::string responding = task_with({{"self", R::Responder}}, S::Working);
  // For cancel, an empty reason or one that isn't a string counts as missing, unlike suspend,
  // where the reason is optional. The nested text is a single line of brackets, so the column in
  // the error is the place of the first one too deep: 129 for a limit of 128.
  const struct {
    const char* tool;
    std::string task;
    ordered_json args;
    std::string display;
  } cases[] = {
      {"cancel", working, ordered_json::object(), "messaging: missing required argument 'reason'"},
      {"cancel", working, {{"reason", ""}}, "messaging: missing required argument 'reason'"},
      {"cancel", working, {{"reason", 3}}, "messaging: missing required argument 'reason'"},
      {"complete", working, {{"sla_result_json", "{"}},
       "messaging: sla_result_json must be JSON: EOF while parsing a value at line 1 column 1"},
      {"complete", working, {{"sla_result_json", lifecycle_nested(kArgumentJsonMaxDepth + 1)}},
       "messaging: sla_result_json must be JSON: recursion limit exceeded at line 1 column 129"},
      {"resume", working, ordered_json::object(),
       "messaging: task state 'working' forbids event Resume (terminal/incompatible state per ADR-043 FSM)"},
      {"suspend", responding, ordered_json::object(),
       "messaging: role 'responder' is not authorized to emit Suspend (per ADR-043 multi-agent FSM matrix)"},
      {"complete", "nope", ordered_json::object(), "messaging: unknown task_id 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    ordered_json args = c.args;
    args["task_id"] = c.task;
    auto refused = tool(std::string("tavrel_agent_task_") + c.tool, args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.display);
  }
  // A refused local step leaves no event row, unlike a peer's refused event, which is kept as
  // fsm_rejected.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events"), 0);
  // Two tasks, both still working. The check comes before the next step, which really does
  // complete one of them.
  EXPECT_EQ(text("SELECT group_concat(state) FROM agent_tasks"), "working,working");

  // A completed task accepts no further step.
  ASSERT_TRUE(tool("tavrel_agent_task_complete", {{"task_id", working}}).has_value());
  // The same caller could have suspended this task a moment earlier; only the terminal state has
  // changed.
  EXPECT_EQ(tool("tavrel_agent_task_suspend", {{"task_id", working}}).error().display(),
            "messaging: task state 'completed' forbids event Suspend (terminal/incompatible state per ADR-043 FSM)");
}

// Reads the status twice, as a draft and after completion, to show that it follows the latest
// event and the stored result.
TEST_F(TaskLifecycle, StatusShowsTheLatestServiceLevelResult) {
  auto draft = tool("tavrel_agent_task_create_draft", {{"kind", "k"}, {"topic", "t"}});
  ASSERT_TRUE(draft.has_value());
  const std::string task = (*draft)["task_id"];
  auto status = tool("tavrel_agent_task_status", {{"task_id", task}});
  ASSERT_TRUE(status.has_value());
  // Creating the draft is itself an event, so a new task already has a latest one. A limit that
  // wasn't given appears as null instead of being left out.
  EXPECT_EQ((*status)["latest_event"]["payload"].dump(), R"({"kind":"k","topic":"t","max_rounds":null})");
  // Completing is forbidden from a draft, so the state is set directly. This skips the invitation
  // and its acceptance, and adds no event.
  sql("UPDATE agent_tasks SET state = 'working' WHERE task_id = '" + task + "'");
  ASSERT_TRUE(
      tool("tavrel_agent_task_complete", {{"task_id", task}, {"sla_result_json", R"({"score":1})"}}).has_value());
  // An argument the tool doesn't know is passed over and does not cause a refusal.
  status = tool("tavrel_agent_task_status", {{"task_id", task}, {"ignored", 1}});
  ASSERT_TRUE(status.has_value());
  // The result went in as a string holding JSON and comes back as an object, so the caller need
  // not parse it a second time.
  EXPECT_EQ((*status)["latest_sla_result"].dump(), R"({"score":1})");
  EXPECT_EQ((*status)["state"], "completed");
  // Holds because the test clock isn't moved between completing the task and this check.
  EXPECT_EQ((*status)["closed_at"], now());
  // A task id of the wrong type is reported as missing, just like a reason that isn't a string.
  EXPECT_EQ(tool("tavrel_agent_task_status", {{"task_id", 5}}).error().display(),
            "messaging: missing required argument 'task_id'");
}

}  // namespace lifecycle_test
}  // namespace tavrel::agent::agent_task
