#pragma once
// The catalogue entries by family, each appended in catalogue order by its own file.

#include "agent/mcp/tools/descriptor.hpp"

#include <vector>

namespace tavrel::agent::mcp::tools {

// Help, routing, status, setup, confirmation and upgrade tools.
void append_help_tools(std::vector<ToolDescriptor>& out);
// Identity, settings, skill autoshare, spam report, contact and pairing tools.
void append_identity_tools(std::vector<ToolDescriptor>& out);
// Message send and agent-task tools.
void append_message_tools(std::vector<ToolDescriptor>& out);
// Telemetry, abuse, admin blocklist, account and A2A credential tools.
void append_account_tools(std::vector<ToolDescriptor>& out);
// Skill catalogue and message tools.
void append_skill_tools(std::vector<ToolDescriptor>& out);
// Skill sharing, installation and marketplace tools.
void append_skill_sharing_tools(std::vector<ToolDescriptor>& out);
// Scheduling, request and notification-policy tools.
void append_schedule_tools(std::vector<ToolDescriptor>& out);
// Later-phase tools: groups, personal tasks, memory, backup, voice, transfer, quarantine.
void append_later_phase_tools(std::vector<ToolDescriptor>& out);
// Feedback, skill removal, push, receipt, capability and hand-off tools.
void append_feedback_tools(std::vector<ToolDescriptor>& out);
// The supplementary tools: accepted when called, never listed.
void append_supplementary_tools(std::vector<ToolDescriptor>& out);

}  // namespace tavrel::agent::mcp::tools
