// Help, routing, status, setup, confirmation and upgrade tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_help_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 1
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_help", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 2
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_route", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 3
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_status", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 4
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_self_check", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 5
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_repair_relay_auth", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 6
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_verify_install", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 7
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_setup_install", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 8
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_setup_uninstall", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 9
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_setup_uninstall_diagnostic", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 10
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_confirm", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 11
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_setup_status", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 12
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_alerts", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 13
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_upgrade_check", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 14
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_upgrade_execute", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 15
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_upgrade_rollback", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 16
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_upgrade_pause", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
