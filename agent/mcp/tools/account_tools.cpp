// Telemetry, abuse, admin blocklist, account and A2A credential tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_account_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 55
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_telemetry_optin", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 56
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_telemetry_optout", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 57
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_abuse_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 58
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_abuse_action", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 59
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_admin_blocklist_add", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 60
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_admin_blocklist_remove", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 61
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_account_delete", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 62
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_a2a_credential_issue", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 63
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_a2a_credential_rotate", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 64
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_a2a_credential_revoke", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 65
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_a2a_credential_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
