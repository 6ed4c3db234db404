#pragma once
// The autoshare tools: tavrel_skill_autoshare_list_targets (the contacts tagged "auto-share") and
// tavrel_skill_autoshare_confirm (the host's yes to a detected skill change: each target is
// reported and logged as queued; nothing is sent or stored).

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_skill_autoshare_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
