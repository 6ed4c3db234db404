// Feedback, skill removal, push, receipt, capability and hand-off tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_feedback_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 119
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_feedback_send", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 120
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_feedback_toggle", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 121
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_skill_uninstall", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 122
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_push_register", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 123
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_push_status", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 124
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_push_test_ping", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 125
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_push_register_auto", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 126
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_receipt_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 127
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_contact_capabilities", "Tavrel: FILL-IN", object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 128
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_handoff_accept", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 129
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_handoff_reject", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
