#pragma once
// Two paired agents (A with the local mesh on) whose tools run through the dispatcher, each with
// its own session state on the pair's manual clock. route_a_to_b() gives A the same-host route to
// B's pipeline, so A's sends reach B's store as real encrypted rows delivered over the mesh.

#include <sodium.h>

#include <memory>
#include <span>
#include <string>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {

class PairTools : public ::testing::Test {
 protected:
  using ordered_json = nlohmann::ordered_json;

  struct Side {
    Side(MessagingAgent& agent, base::ManualClock& clock) : session(clock) {
      // The agent owns its core; the context only borrows it for the test's lifetime.
      context.core = std::shared_ptr<agent::AgentCore>(agent.core.get(), [](agent::AgentCore*) {});
      context.clock = &clock;
      context.session = &session;
      context.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    }
    agent::mcp::SessionState session;
    agent::mcp::ToolContext context;
  };

  void route_a_to_b() {
    a.core->local_mesh->install_registry(std::make_shared<PresentRegistry>(b.mailbox()));
    a.core->local_mesh->install_mesh_route(std::make_shared<LoopbackPipelineRoute>(b));
  }

  agent::Result<ordered_json> call(Side& side, const std::string& name, const ordered_json& args) {
    return block_on(pair.runtime, agent::mcp::execute_tool_in(side.context, registry, name, args));
  }
  std::string value_of(Side& side, const std::string& name, const ordered_json& args) {
    auto result = call(side, name, args);
    return result ? result->dump() : "error: " + result.error().display();
  }

  static std::string base64_of(std::span<const std::uint8_t> bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
  }
  static std::string base64_of(std::string_view text) {
    return base64_of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  AgentPairFixture pair{true};
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  agent::mcp::ToolRegistry registry = agent::mcp::build_tool_registry();
  Side a_side{a, pair.clock};
  Side b_side{b, pair.clock};
};

}  // namespace tavrel::test
