#pragma once
// The quarantine tools: tavrel_quarantine_list (every item, newest first), tavrel_quarantine_release
// (the item's file moved into a folder inside the home directory; a folder outside is an answer
// "rejected") and tavrel_quarantine_delete. Each builds its QuarantineStore on the core's database
// and the data directory's `quarantine` folder; store errors pass through unchanged.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_quarantine_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
