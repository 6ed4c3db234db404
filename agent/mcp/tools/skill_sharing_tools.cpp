// Skill sharing, installation and marketplace tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_skill_sharing_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 77
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_share", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 78
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_list_received", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 79
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_install", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 80
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_marketplace_search", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 81
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_marketplace_install", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
