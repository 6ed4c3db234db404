#pragma once
// The skill subscription tools: tavrel_skill_subscribe_request, _pending, _approve, _decline,
// _list, _revoke and _status over the local skill_subscriptions rows, with the typed messages that
// tell the other agent about a request, a response or a revocation. Expected outcomes (an unknown
// contact or id, a refused transition, a frame too large) are answers; a failed send is the send's
// error, and a state changed before it stays changed.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_skill_subscribe_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
