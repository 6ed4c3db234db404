// Scheduling, request and notification-policy tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_schedule_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 82
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_task_schedule_message", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 83
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_task_schedule_cancel", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 84
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_request_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 85
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_request_accept", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 86
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_request_reject", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 87
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_request_block", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 88
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_notify_pending", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 89
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_notify_policy_get", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 90
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_notify_policy_set", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
