#pragma once
// The push route tools: tavrel_push_register (register a route, or remove every route of a host),
// tavrel_push_register_auto (a proof code for the hook to redeem), tavrel_push_status (delivery
// mode, routes, the Hermes probe) and tavrel_push_test_ping (one synthetic event on the push bus).
//
// They run in the daemon, where the push bus and the proof codes live. Store operations take the
// database lock one statement at a time and no lock is held between them: the status's and the test
// ping's few short reads run in place, registration and removal (which compacts the file) on the
// blocking pool. Missing arguments and store
// failures are AgentErrors; a refused chat id is an answer.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_push_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
