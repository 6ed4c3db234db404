#pragma once
// The memory tools: tavrel_memory_profile (a contact's profile, or "no_profile"),
// tavrel_memory_list (the contact's newest memories, optionally of one type) and
// tavrel_memory_event_add (a dated event). Thin wrappers over MemoryService on the core's database;
// missing arguments are Memory errors and service errors pass through unchanged.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_memory_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
