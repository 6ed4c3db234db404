// Message send and agent-task tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_message_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 39
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_message_send", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 40
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_create_draft", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 41
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_send_invites", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 42
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_invite_accept", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 43
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_invite_decline", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 44
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_send_message", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 45
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_complete_round", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 46
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_produce_artifact", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 47
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_delegate", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 48
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_request_input", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 49
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_provide_input", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 50
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_suspend", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 51
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_resume", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 52
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_complete", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 53
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_cancel", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 54
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_agent_task_status", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
