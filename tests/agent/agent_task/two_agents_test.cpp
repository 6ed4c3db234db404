// A task worked on by two whole agents paired through the test relay, each relay client on a
// thread of its own on the shared manual clock: every envelope travels encrypted through the relay
// and moves the other agent's copy through the same state machine.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent_task/handlers.hpp"
#include "agent/agent_task/inbound.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/relay_agent.hpp"

namespace tavrel::agent::agent_task {
namespace two_agents_test {

using ordered_json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Unlike a loopback pair, delivery here runs on other threads, so a change on the receiving agent
// has to be waited for before it is checked or built upon.
class AgentTaskTwoAgents : public ::testing::Test {
 protected:
  // A tool call on `agent`'s core; a call that does not end within 30 s of real time fails.
  Result<ordered_json> tool(test::RelayAgent& agent, std::string name, ordered_json args) {
    // The handler wants a shared_ptr, but the RelayAgent keeps ownership, so the deleter does
    // nothing. This holds because the call below either finishes before tool() returns or ends the
    // process.
    std::shared_ptr<AgentCore> borrowed(agent.core.get(), [](AgentCore*) {});
    auto future = boost::asio::co_spawn(runtime.context(),
                                        test::as_optional(handle_agent_task_tool(borrowed, name, std::move(args))),
                                        boost::asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << name << " did not end";
      // Recording a failure and returning would leave the coroutine running on a borrowed core
      // while the fixture is destroyed, so the process is ended instead.
      std::abort();
    }
    // The result travels through the future wrapped by as_optional, hence the dereference before
    // it is moved out.
    return std::move(*future.get());
  }
  // For steps that must succeed. A failure is recorded with the tool's error text, but the test
  // goes on with a null Json value.
  ordered_json ok(test::RelayAgent& agent, std::string name, ordered_json args) {
    auto result = tool(agent, name, std::move(args));
    EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error().display());
    return result ? std::move(*result) : ordered_json();
  }
  // A scalar subquery without a row yields NULL, which COALESCE turns into 'none'. Polling can
  // therefore start before the invitation has created the copy.
  std::string state_at(test::RelayAgent& agent, const std::string& task) {
    return agent.text("SELECT COALESCE((SELECT state FROM agent_tasks WHERE task_id = '" + task + "'), 'none')");
  }
  // Both copies must show the state in the same check. The result is false if that does not happen
  // before pump_until gives up, so callers have to assert it.
  bool both_in(const std::string& task, const std::string& state) {
    return test::pump_until(clock, [&] { return state_at(a, task) == state && state_at(b, task) == state; });
  }

  // Declaration order matters. The relay is given pointers to the PKI and the clock, and the
  // agents take references to the relay, the PKI and the clock, so the agents come last and are
  // destroyed first.
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{true, &pki, 0, &clock}};
  base::Runtime runtime{2};
  test::RelayAgent a{relay, pki, clock};
  test::RelayAgent b{relay, pki, clock};
};

TEST_F(AgentTaskTwoAgents, ATaskRunsFromDraftToCompletionOnBothCopies) {
  auto paired = test::pair_by_code(relay, clock, a, b);
  ASSERT_TRUE(paired.has_value()) << paired.error();
  // Contact ids are local to an agent. A's calls must name B by b_at_a, and B's calls must name A
  // by a_at_b.
  const std::string b_at_a = paired->b_at_a;
  const std::string a_at_b = paired->a_at_b;

  const std::string task = ok(a, "tavrel_agent_task_create_draft", {{"kind", "review"}, {"topic", "t"}})["task_id"];
  // Responders are one comma-separated string, and the space after the comma is not part of the
  // id. A recipient that cannot be reached is listed under failed_to and does not fail the call.
  const ordered_json invited =
      ok(a, "tavrel_agent_task_send_invites", {{"task_id", task}, {"responders", b_at_a + ", unknown-id"}});
  EXPECT_EQ(invited["delivered_to"].dump(), "[\"" + b_at_a + "\"]");
  ASSERT_EQ(invited["failed_to"].size(), 1u);
  EXPECT_EQ(invited["failed_to"][0]["contact_id"], "unknown-id");

  // B's copy, made from the invitation: B responds, A initiates.
  ASSERT_TRUE(test::pump_until(clock, [&] { return state_at(b, task) == "submitted"; }));
  const std::string where = " WHERE task_id = '" + task + "'";
  // Sorting by role puts "initiator" before "responder", which fixes the expected text. The same
  // two agents appear here from B's side: A under its contact id and B as "self".
  EXPECT_EQ(b.text("SELECT group_concat(contact_id || ':' || role, ',') FROM (SELECT * FROM agent_task_participants" +
                   where + " ORDER BY role)"),
            a_at_b + ":initiator,self:responder");

  ok(b, "tavrel_agent_task_invite_accept", {{"task_id", task}, {"initiator_contact_id", a_at_b}});
  ASSERT_TRUE(both_in(task, "working"));

  // A message leaves the state as it is, so there is nothing to wait for yet. Its arrival is
  // checked by the event count below.
  ok(a, "tavrel_agent_task_send_message", {{"task_id", task}, {"text", "please look"}});
  ok(a, "tavrel_agent_task_request_input", {{"task_id", task}, {"prompt_text", "which file?"}});
  // B's answer is judged against B's own copy, so that copy has to reach input-required before
  // provide_input is called.
  ASSERT_TRUE(both_in(task, "input-required"));
  ok(b, "tavrel_agent_task_provide_input", {{"task_id", task}, {"input_text", "main.cpp"}});
  ASSERT_TRUE(both_in(task, "working"));
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM agent_task_events WHERE event_kind = 'task.message'" +
                    std::string(" AND task_id = '") + task + "'"),
            1);

  // The message delivered again under its id changes nothing on B.
  const std::int64_t rows = b.count("SELECT COUNT(*) FROM agent_task_events" + where);
  // The replay uses the id under which B stored the message and the exact text A recorded. It goes
  // straight into apply_event, past the relay, so the repeated id is what the outcome turns on.
  const std::string message_id = b.text("SELECT source_message_id FROM agent_task_events WHERE event_kind = "
                                        "'task.message' AND task_id = '" + task + "'");
  const std::string envelope = a.text("SELECT payload_json FROM agent_task_events WHERE event_kind = 'task.message'");
  auto again = test::block_on(runtime, apply_event(*b.core->db, clock, a_at_b, message_id, envelope));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_TRUE(std::holds_alternative<ApplyIdempotentDuplicate>(*again)) << apply_outcome_debug(*again);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM agent_task_events" + where), rows);

  // The result is handed over as a string holding Json. B's status returns it as a nested object,
  // since its dump shows {"score":1} without quotes or escapes around it.
  ok(a, "tavrel_agent_task_complete", {{"task_id", task}, {"sla_result_json", R"({"score":1})"}});
  ASSERT_TRUE(both_in(task, "completed"));
  // The two copies close separately, each when its own agent handles the event, so the test asks
  // only that both have a closing time, not that the times match.
  EXPECT_GT(a.count("SELECT closed_at FROM agent_tasks" + where), 0);
  EXPECT_GT(b.count("SELECT closed_at FROM agent_tasks" + where), 0);
  EXPECT_EQ(ok(b, "tavrel_agent_task_status", {{"task_id", task}})["latest_sla_result"].dump(), R"({"score":1})");
  // Every message between them was a Json envelope.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM messages WHERE content_type <> 'Json'"), 0);
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM messages WHERE content_type <> 'Json'"), 0);

  auto refused = tool(a, "tavrel_agent_task_suspend", {{"task_id", task}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "messaging: task state 'completed' forbids event Suspend (terminal/incompatible state per ADR-043 FSM)");
}

}  // namespace two_agents_test
}  // namespace tavrel::agent::agent_task
