// Later-phase tools: groups, personal tasks, memory, backup, voice, transfer, quarantine.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

void append_later_phase_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 91
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_create", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 92
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 93
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_join", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 94
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_leave", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 95
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_members", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 96
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_task_create", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 97
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_task_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 98
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_task_update", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 99
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_task_complete", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 100
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_memory_profile", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 101
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_memory_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 102
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_memory_event_add", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 103
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_backup_export", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 104
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_backup_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 105
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_backup_restore", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 106
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_voice_send", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 107
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_voice_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 108
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_transfer_send", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 109
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_transfer_status", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 110
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_transfer_cancel", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 111
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_transfer_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 112
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_quarantine_list", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 113
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_quarantine_release", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 114
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_quarantine_delete", "Tavrel: FILL-IN", object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 115
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_send", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 116
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_settings", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 117
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_vote_create", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 118
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_vote_cast", "Tavrel: FILL-IN", object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
}

}  // namespace tavrel::agent::mcp::tools
