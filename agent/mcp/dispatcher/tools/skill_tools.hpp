#pragma once
// The skill tools that are neither marketplace, subscription nor autoshare tools:
// tavrel_skill_catalog (skill directories of the three local search roots, with their origin
// records) and tavrel_skill_uninstall (one skill directory removed from one host's folder, with the
// ~/.agents/skills fallback for OpenClaw). Removal failures are answers with status "error".

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_skill_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
