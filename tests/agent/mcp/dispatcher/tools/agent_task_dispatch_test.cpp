// The agent-task family through the dispatcher over a real agent.db: every name under the prefix
// reaches the agent-task handler, whose answers and refusals come back unchanged, and none of the
// fifteen holds a stand-in any more.
#include <gtest/gtest.h>

#include <string>

#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {
namespace agent_task_dispatch_test {

using nlohmann::ordered_json;

// Checks that the dispatcher hands names starting with tavrel_agent_task_ to one handler,
// including names that the handler itself then rejects. A draft made by the first call supplies
// the task id for the later ones, so the calls work on shared state and their order matters.
class AgentTaskDispatch : public test::ToolFixture {};

TEST_F(AgentTaskDispatch, EveryNameUnderThePrefixReachesTheHandler) {
  auto draft = call("tavrel_agent_task_create_draft", {{"kind", "review"}, {"topic", "t"}});
  ASSERT_TRUE(draft.has_value()) << draft.error().display();
  const std::string task = (*draft)["task_id"];
  auto status = call("tavrel_agent_task_status", {{"task_id", task}});
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ((*status)["state"], "submitted_draft");
  // The dumped array opens with a bracket, so its first object starts at position 1. The text
  // leaves out the closing brace to allow further members after the role.
  EXPECT_EQ((*status)["participants"].dump().find(R"({"contact_id":"self","role":"initiator")"), 1u);

  // The rows run in order on one task. Resume needs it still in submitted_draft, so the cancel
  // that succeeds comes last. The name with a trailing space shows that names are not trimmed.
  const struct {
    std::string name;
    ordered_json args;
    std::string expected;
  } cases[] = {
      {"tavrel_agent_task_x", ordered_json::object(),
       "error: messaging: agent_task handlers do not own tool 'tavrel_agent_task_x'"},
      {"tavrel_agent_task_", {{"task_id", task}},
       "error: messaging: agent_task handlers do not own tool 'tavrel_agent_task_'"},
      {"tavrel_agent_task_status ", {{"task_id", task}},
       "error: messaging: agent_task handlers do not own tool 'tavrel_agent_task_status '"},
      {"tavrel_agent_task_resume", {{"task_id", task}},
       "error: messaging: task state 'submitted_draft' forbids event Resume (terminal/incompatible state per ADR-043 "
       "FSM)"},
      {"tavrel_agent_task_cancel", {{"task_id", task}}, "error: messaging: missing required argument 'reason'"},
      {"tavrel_agent_task_cancel", {{"task_id", task}, {"reason", "r"}},
       R"({"status":"task.cancel dispatched","task_id":")" + task + R"(","state":"canceled"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_of(c.name, c.args), c.expected);
  }
}

TEST_F(AgentTaskDispatch, TheFifteenHoldNoStandIn) {
  for (const auto& name : registry_.stand_in_names()) {
    EXPECT_FALSE(name.starts_with("tavrel_agent_task_")) << name;
  }
  // The registry has no entry of its own for this name although the test above calls it with
  // success: the family is reached through the shared handler.
  EXPECT_EQ(registry_.find("tavrel_agent_task_status"), nullptr);
  EXPECT_TRUE(static_cast<bool>(registry_.agent_task_handler()));
}

}  // namespace agent_task_dispatch_test
}  // namespace tavrel::agent::mcp
