// Whole agents pairing through their tools against a TestRelay over wss and its short-link routes
// over HTTPS, each agent's relay client running on its own thread on the shared manual clock: an
// invite link pasted from one agent's display into another's accept, and a pairing code typed in
// by a third agent, in lower case and with a hyphen.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "agent/mcp/session_state.hpp"
#include "base/runtime/runtime.hpp"
#include "base/utf8.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/relay_agent.hpp"
#include "tests/support/short_link_routes.hpp"

namespace tavrel::test {
namespace pairing_tools_end_to_end_test {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// A relay agent whose tools run through the dispatcher.
struct ToolRelayAgent : RelayAgent {
  ToolRelayAgent(TestRelay& relay, const TestPki& pki, base::ManualClock& clock)
      : RelayAgent(relay, pki, clock), session(clock) {
    // The agent owns its core; the context only borrows it.
    context.core = std::shared_ptr<agent::AgentCore>(core.get(), [](agent::AgentCore*) {});
    context.clock = &clock;
    context.session = &session;
    context.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  }
  agent::mcp::SessionState session;
  agent::mcp::ToolContext context;
};

class PairingToolsEndToEnd : public ::testing::Test {
 protected:
  PairingToolsEndToEnd() {
    routes.accept_tokens_from([this](const std::string& token) {
      const auto issued = relay.issued_tokens();
      return std::find(issued.begin(), issued.end(), token) != issued.end();
    });
    relay.set_http_handler(routes.handler());
  }

  static boost::asio::awaitable<std::optional<agent::Result<ordered_json>>> run_tool(
      agent::mcp::ToolContext& context, const agent::mcp::ToolRegistry& registry, std::string name, ordered_json args) {
    co_return co_await agent::mcp::execute_tool_in(context, registry, name, args);
  }
  // The tool's answer; an error or a call that does not end within 30 s of real time fails.
  ordered_json call(ToolRelayAgent& agent, std::string name, ordered_json args = ordered_json::object()) {
    auto future = boost::asio::co_spawn(runtime.context(),
                                        run_tool(agent.context, registry, std::move(name), std::move(args)),
                                        boost::asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "tool call did not end";
      std::abort();
    }
    auto result = std::move(*future.get());
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? std::move(*result) : ordered_json();
  }

  // Started, online, and holding the short-link slots its relay connection fills.
  void bring_online(ToolRelayAgent& agent) {
    agent.start();
    ASSERT_TRUE(pump_until(clock, [&] {
      return relay.is_online(agent.mailbox) && agent.tokens.get() &&
             run(agent.core->create_invite_link->short_link_publisher()) != nullptr;
    }));
  }

  std::string state_of_only_contact(ToolRelayAgent& agent) {
    auto contacts = run(agent.core->contacts->list_contacts());
    return contacts && contacts->size() == 1 ? contacts->front().pairing_state : "";
  }

  TestPki pki;
  base::ManualClock clock;
  TestRelay relay{TestRelayOptions{true, &pki, 0, &clock}};
  ShortLinkRoutes routes{&clock};
  base::Runtime runtime{2};
  agent::mcp::ToolRegistry registry = agent::mcp::build_tool_registry();
  ToolRelayAgent a{relay, pki, clock};
  ToolRelayAgent b{relay, pki, clock};
};

TEST_F(PairingToolsEndToEnd, AnInviteLinkAndAPairingCodePairThroughTheTools) {
  ASSERT_NO_FATAL_FAILURE(bring_online(a));
  ASSERT_NO_FATAL_FAILURE(bring_online(b));

  // A shows its link; B's user pastes the line the display asks for.
  const std::string display = call(a, "tavrel_pairing_invite_link_create").at("display").get<std::string>();
  const std::size_t open = display.find("`accept Tavrel invitation: ");
  ASSERT_NE(open, std::string::npos) << display;
  const std::string line = display.substr(open + 1, display.size() - open - 2);
  const ordered_json accepted = call(b, "tavrel_pairing_accept", {{"input", line}});
  EXPECT_EQ(accepted.value("status", ""), "paired") << accepted.dump();
  EXPECT_EQ(accepted.value("retry_count", -1), 0);

  // B's reply reaches A through the relay; A's relay client completes the pairing.
  std::string a_at_b;
  std::string b_at_a;
  ASSERT_TRUE(pump_until(clock, [&] {
    a_at_b = b.paired_contact();
    b_at_a = a.paired_contact();
    return !a_at_b.empty() && !b_at_a.empty();
  }));
  EXPECT_EQ(state_of_only_contact(a), "paired");
  EXPECT_EQ(state_of_only_contact(b), "paired");
  EXPECT_EQ(accepted.value("contact_id", ""), a_at_b);

  const ordered_json sent = call(b, "tavrel_message_send", {{"contact_id", a_at_b}, {"text", "hello from B"}});
  const std::string message_id = sent.value("message_id", "");
  ASSERT_FALSE(message_id.empty()) << sent.dump();
  ASSERT_TRUE(pump_until(clock, [&] { return a.count("SELECT count(*) FROM messages WHERE direction = 'incoming'") == 1; }));
  pump_until(clock, [] { return false; }, 40);  // past the outbox's deferral: nothing comes twice
  const ordered_json inbox = call(a, "tavrel_message_inbox");
  const auto& messages = inbox.at("messages");
  ASSERT_EQ(std::count_if(messages.begin(), messages.end(),
                          [&](const ordered_json& m) { return m.value("message_id", "") == message_id; }),
            1)
      << inbox.dump();
  EXPECT_EQ(messages[0].value("contact_id", ""), b_at_a);

  // C types in A's pairing code.
  ToolRelayAgent c{relay, pki, clock};
  ASSERT_NO_FATAL_FAILURE(bring_online(c));
  const std::string code = call(a, "tavrel_pairing_code_create").value("pairing_code", "");
  ASSERT_EQ(code.size(), 9u);
  ASSERT_TRUE(pump_until(clock, [&] {
    const auto frames = relay.received(a.mailbox);
    return std::any_of(frames.begin(), frames.end(),
                       [](const protocol::Frame& f) { return f.kind() == protocol::FrameKind::PairingRegister; });
  }));
  // Typed as people type what they read: lower case, in two groups.
  std::string typed = base::ascii_lower(code);
  typed.insert(4, " - ");
  const ordered_json looked_up = call(c, "tavrel_pairing_accept", {{"pairing_code", typed}});
  EXPECT_EQ(looked_up.value("status", ""), "lookup_sent") << looked_up.dump();
  ASSERT_TRUE(pump_until(clock, [&] {
    return !c.paired_contact().empty() &&
           a.count("SELECT count(*) FROM contacts WHERE pairing_state = 'paired'") == 2;
  }));
  EXPECT_EQ(state_of_only_contact(c), "paired");
  c.stop();
}

}  // namespace pairing_tools_end_to_end_test
}  // namespace tavrel::test
