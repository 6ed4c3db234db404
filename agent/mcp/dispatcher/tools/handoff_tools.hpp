#pragma once
// tavrel_handoff_accept and tavrel_handoff_reject: answer a hand-off that a peer offered, in the
// session state's hand-off map of this process. Nothing is sent to the peer and nothing reaches
// the database; an unknown or already answered hand-off is an answer carrying `error`, not an
// AgentError. The map's own entry lock makes two racing answers one success and one refusal.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_handoff_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
