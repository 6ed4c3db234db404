#pragma once
// execute_tool: where a tool runs once the tool-call entry has let the call through. This build
// holds two tools (tavrel_help and tavrel_route); the later-phase families answer their
// not-available object; every other catalogued name answers that it is not available in this
// build yet; any other name is unknown.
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

namespace tavrel::agent::mcp {

// Names are compared byte for byte, first rule first:
//   tavrel_help                         the fixed help object, whatever the arguments;
//   tavrel_route                        route_intent of `user_message` (empty unless a text);
//   any other name of the two catalogues
//   but tavrel_confirm and the group
//   and voice tools                     not_available_response(name, "{name} is not available in
//                                       this build yet.");
//   tavrel_group_, tavrel_task_,
//   tavrel_voice_, tavrel_memory_,
//   tavrel_transfer_ (prefixes)         not_available_response of the family;
//   anything else                       NotFound "unknown tool: {name}".
// `name` is borrowed until completion.
boost::asio::awaitable<Result<nlohmann::ordered_json>> execute_tool(std::shared_ptr<AgentCore> core,
                                                                    std::string_view name,
                                                                    nlohmann::ordered_json args);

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
