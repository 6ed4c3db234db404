#pragma once
// The skill tools that are neither marketplace, subscription nor autoshare tools:
// tavrel_skill_share (a skill directory packed, signed with the identity key and sent to a contact),
// tavrel_skill_list_received (the skill inbox, placeholders added for packages without a row),
// tavrel_skill_install (a received package checked, its signer bound to the sending contact, scanned
// and unpacked), tavrel_skill_catalog (skill directories of the three local search roots, with their
// origin records) and tavrel_skill_uninstall (one skill directory removed from one host's folder,
// with the ~/.agents/skills fallback for OpenClaw). Expected outcomes are answers with a status.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_skill_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
