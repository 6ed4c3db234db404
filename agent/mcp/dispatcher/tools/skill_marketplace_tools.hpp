#pragma once
// The marketplace tools: tavrel_skill_marketplace_search (a catalogue the host fetched, searched
// without any network) and tavrel_skill_marketplace_install (an archive the host fetched, checked
// against its catalogue entry, scanned for injection text and unpacked with a marketplace origin
// record). Only the missing required arguments are errors; every other outcome is an answer.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_skill_marketplace_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
