#pragma once
// Three read-only tools: tavrel_help (what the system offers, a fixed object), tavrel_route (the
// tool that serves a user's sentence, as the intent router answers it) and tavrel_alerts (the
// newest unacknowledged security alerts). None writes anything, and none fails: the alert list
// reads as empty when the store cannot be read (logged at WARN).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_help, tavrel_route, tavrel_alerts.
void register_help_tools(ToolRegistry& registry);

// At most this many alerts are listed, newest first.
inline constexpr std::uint32_t kAlertListLimit = 50;

boost::asio::awaitable<Result<nlohmann::ordered_json>> alerts_tool(ToolContext& context);

}  // namespace tavrel::agent::mcp
