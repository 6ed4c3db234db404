// The supplementary tools: accepted when called, never listed.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_supplementary_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 1
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_request", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 2
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_pending", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 3
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_approve", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 4
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_decline", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 5
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 6
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_revoke", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 7
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_reconcile", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 8
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_identity_rollback", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 9
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_subscribe_status", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
