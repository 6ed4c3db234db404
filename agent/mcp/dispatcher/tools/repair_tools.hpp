#pragma once
// Two maintenance tools without arguments. tavrel_repair_relay_auth clears a failed relay
// authentication (the state becomes disconnected) so that the relay connection's own next
// reconnect derives a fresh token; from any other state it does nothing. tavrel_reconcile reports
// counts of the local state: identity, contacts, contacts merged by Tavrel ID, skill subscriptions
// by state; it names no subscription, key or skill, and never fails (each unreadable source gives
// its default).

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_repair_relay_auth, tavrel_reconcile.
void register_repair_tools(ToolRegistry& registry);

// Fails only when the connection state cannot be read or written.
boost::asio::awaitable<Result<nlohmann::ordered_json>> repair_relay_auth_tool(ToolContext& context);
boost::asio::awaitable<Result<nlohmann::ordered_json>> reconcile_tool(ToolContext& context);

}  // namespace tavrel::agent::mcp
