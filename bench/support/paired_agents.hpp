#pragma once
// The agents of the messaging tests (a real agent.db each, a fixed master key held in memory as the
// cached key store holds it, an identity) with their folders in tmpfs where there is one: the
// ground of the pipeline rows that send from one agent to another.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/support/scratch.hpp"
#include "bench/support/tool_world.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::bench {

// One agent on its own clock-and-runtime pair's terms.
struct BenchAgent : TmpfsTempDirs, test::MessagingAgent {
  BenchAgent(base::ManualClock& clock, base::Runtime& runtime) : test::MessagingAgent(clock, runtime) {}
};

// Two agents paired with one shared secret, on one clock and one runtime.
struct PairedAgents : TmpfsTempDirs, test::AgentPairFixture {};

// A statement on an agent's database outside the timing; the program ends when it fails.
inline void run_sql(test::MessagingAgent& agent, const std::string& text, std::vector<agent::SqlValue> values = {}) {
  check(agent.core->db->execute(text, std::move(values)).has_value(), "a set-up statement");
}

// Two paired agents, each with a ToolContext over the one registry and session state: the ground
// of the rows that run a tool on one side of a pairing.
struct PairedToolWorld {
  agent::Result<nlohmann::ordered_json> tool(bool on_a, std::string_view name, const nlohmann::ordered_json& args) {
    return pair.a.run(agent::mcp::execute_tool_in(on_a ? a_context : b_context, registry, name, args));
  }

  PairedAgents pair;
  agent::mcp::SessionState session{pair.clock};
  agent::mcp::ToolRegistry registry = agent::mcp::build_tool_registry();
  agent::mcp::ToolContext a_context = tool_context_for(*pair.a.core, pair.clock, session);
  agent::mcp::ToolContext b_context = tool_context_for(*pair.b.core, pair.clock, session);
};

}  // namespace tavrel::bench
