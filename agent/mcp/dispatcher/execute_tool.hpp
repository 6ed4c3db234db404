#pragma once
// execute_tool: where a tool runs once the tool-call entry has let the call through. It resolves
// the name against the process's tool registry, runs the tool with the process's context and hands
// back its answer or error unchanged.
//
// The entry reaches it through the process's ToolExecutor, which tests replace by one of their own
// (a recording executor, say) to see exactly which calls reached this point.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// Names are compared byte for byte (no case folding, no trimming), first rule first:
//   1. a name of the registry runs its tool: a registered tool, or the stand-in of a catalogue name
//      whose tool is not built yet (not_available_response(name, "{name} is not available in this
//      build yet.")); a catalogued agent-task name goes to the agent-task handler once one is
//      installed;
//   2. tavrel_group_, tavrel_task_, tavrel_voice_, tavrel_memory_, tavrel_transfer_ (prefixes):
//      not_available_response of the family;
//   3. tavrel_agent_task_ (prefix): the agent-task handler; without one, Messaging "agent_task
//      handlers do not own tool '{name}'", as that handler refuses a name it does not serve;
//   4. anything else: NotFound "unknown tool: {name}".
// Arguments that are not an object read as {}. `name` is borrowed until completion.
boost::asio::awaitable<Result<nlohmann::ordered_json>> execute_tool(std::shared_ptr<AgentCore> core,
                                                                    std::string_view name,
                                                                    nlohmann::ordered_json args);

// Where a name goes, by the rules above, without running anything.
enum class ToolRoute { Registered, AgentTask, Family, AgentTaskRefused, Unknown };
struct ResolvedTool {
  ToolRoute route = ToolRoute::Unknown;
  const ToolRegistry::Entry* entry = nullptr;  // for Registered
};
ResolvedTool resolve_tool(const ToolRegistry& registry, std::string_view name);

// The same with a given context and registry (tests: fresh parts, a registry of their own).
boost::asio::awaitable<Result<nlohmann::ordered_json>> execute_tool_in(ToolContext& context,
                                                                       const ToolRegistry& registry,
                                                                       std::string_view name,
                                                                       const nlohmann::ordered_json& args);

// The family answer of a later-phase name, or none when `name` has none of the five prefixes.
std::optional<nlohmann::ordered_json> later_phase_answer(std::string_view name);

// How the entry runs a tool in its own process.
using ToolExecutor = std::function<boost::asio::awaitable<Result<nlohmann::ordered_json>>(
    std::shared_ptr<AgentCore> core, std::string name, nlohmann::ordered_json args)>;

// execute_tool, behind the ToolExecutor signature.
ToolExecutor default_tool_executor();

// The process's executor: default_tool_executor() until one is installed. Thread-safe; the
// executor is copied out, so a call in progress keeps the one it started with.
ToolExecutor process_tool_executor();
// Installs `executor` (an empty one restores the default) and returns the one it replaces.
ToolExecutor install_tool_executor(ToolExecutor executor);

}  // namespace tavrel::agent::mcp
