#pragma once
// The user's own planning: a message scheduled for later and withdrawn while still pending
// (tavrel_task_schedule_message, tavrel_task_schedule_cancel), and the personal task list
// (tavrel_task_create, tavrel_task_list, tavrel_task_update, tavrel_task_complete).
//
// Each tool reads its arguments with the frame's readers, awaits one service call on the caller's
// task and answers an ordered JSON object; refusals of the services pass through unchanged.

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "agent/tasks/service.hpp"

namespace tavrel::agent::mcp {

void register_task_tools(ToolRegistry& registry);

// A task's 19 members in column order; absent values are null.
nlohmann::ordered_json task_json(const tasks::Task& task);

}  // namespace tavrel::agent::mcp
