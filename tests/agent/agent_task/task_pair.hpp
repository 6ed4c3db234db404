#pragma once
// Two paired agents for the agent-task tools: A's sends to B reach B's inbound pipeline over a
// same-host loopback route, B's own sends are queued for the relay. Tools run on either core.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_task/handlers.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::agent::agent_task_support {

class TaskPair : public ::testing::Test {
 protected:
  TaskPair() {
    a.core->local_mesh->install_registry(std::make_shared<test::PresentRegistry>(b.mailbox()));
    a.core->local_mesh->install_mesh_route(std::make_shared<test::LoopbackPipelineRoute>(b));
  }

  // The agent owns its core; the call only borrows it.
  static Result<nlohmann::ordered_json> tool_on(test::MessagingAgent& agent, std::string_view name,
                                                nlohmann::ordered_json args) {
    std::shared_ptr<AgentCore> borrowed(agent.core.get(), [](AgentCore*) {});
    return agent.run(agent_task::handle_agent_task_tool(borrowed, name, std::move(args)));
  }
  // The answer of a call that must succeed.
  static nlohmann::ordered_json ok_on(test::MessagingAgent& agent, std::string_view name,
                                      nlohmann::ordered_json args) {
    auto result = tool_on(agent, name, std::move(args));
    EXPECT_TRUE(result.has_value()) << name << ": " << (result ? "" : result.error().display());
    return result ? std::move(*result) : nlohmann::ordered_json();
  }
  // Messages the agent has sent, and how many of them were not Json.
  static std::int64_t sent_by(test::MessagingAgent& agent) {
    return agent.count("SELECT COUNT(*) FROM messages WHERE direction = 'outgoing'");
  }
  static std::int64_t sent_not_json(test::MessagingAgent& agent) {
    return agent.count("SELECT COUNT(*) FROM messages WHERE direction = 'outgoing' AND content_type <> 'Json'");
  }
  // A's task with B responding, both copies "working" (B's made from the invitation).
  std::string working_pair_task(const std::string& extra_responders = "") {
    const auto draft = ok_on(a, "tavrel_agent_task_create_draft", {{"kind", "review"}, {"topic", "t"}});
    const std::string task = draft["task_id"];
    ok_on(a, "tavrel_agent_task_send_invites",
          {{"task_id", task}, {"responders", pair.b_at_a + (extra_responders.empty() ? "" : "," + extra_responders)}});
    ok_on(b, "tavrel_agent_task_invite_accept", {{"task_id", task}, {"initiator_contact_id", pair.a_at_b}});
    EXPECT_TRUE(a.core->db->execute("UPDATE agent_tasks SET state = 'working'").has_value());
    return task;
  }

  test::AgentPairFixture pair{true};
  test::MessagingAgent& a = pair.a;
  test::MessagingAgent& b = pair.b;
};

}  // namespace tavrel::agent::agent_task_support
