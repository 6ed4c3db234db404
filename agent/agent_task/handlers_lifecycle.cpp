// The lifecycle tools hand their step to transition_task; the status tool is the status view.

#include <utility>

#include "agent/agent_core.hpp"
#include "agent/agent_task/handler_steps.hpp"
#include "agent/agent_task/handlers.hpp"
#include "agent/agent_task/transitions.hpp"

namespace tavrel::agent::agent_task::handler_steps {

namespace {

// Passes the event on twice, as the enum value and as its wire name. The id and the extra members
// are taken by value, so this coroutine's frame owns them while it waits.
ToolResult transition(AgentCore& core, std::string task_id, TaskFsmEvent event, ordered_json extra) {
  co_return co_await transition_task(core, std::move(task_id), event, std::string(event_wire_name(event)),
                                     std::move(extra));
}

}  // namespace

// The reason is optional here, unlike in cancel; a missing one is passed on as an empty string.
ToolResult suspend(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  ordered_json extra = ordered_json::object();
  extra["reason"] = optional_string_arg(args, "reason").value_or("");
  co_return co_await transition(core, std::move(*task_id), TaskFsmEvent::Suspend, std::move(extra));
}

// Has nothing to add to the step, so the extra members are an empty object.
ToolResult resume(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  co_return co_await transition(core, std::move(*task_id), TaskFsmEvent::Resume, ordered_json::object());
}

ToolResult complete(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  ordered_json extra = ordered_json::object();
  extra["summary"] = optional_string_arg(args, "summary_text").value_or("");
  // The sla_result member exists only when the argument was given, while summary is present in
  // either case. The text is parsed, so {"met":true} goes in as an object and not as a quoted
  // string; text that does not parse ends the call before the transition starts.
  if (const auto sla_result_json = optional_string_arg(args, "sla_result_json")) {
    auto sla_result = json_text_arg(*sla_result_json, "sla_result_json must be JSON:");
    if (!sla_result) co_return fail(std::move(sla_result).error());
    extra["sla_result"] = std::move(*sla_result);
  }
  co_return co_await transition(core, std::move(*task_id), TaskFsmEvent::Complete, std::move(extra));
}

// A missing or empty reason is refused before transition_task is called, so the task stays
// untouched.
ToolResult cancel(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto reason = required_string_arg(args, "reason");
  if (!reason) co_return fail(std::move(reason).error());
  ordered_json extra = ordered_json::object();
  extra["reason"] = std::move(*reason);
  co_return co_await transition(core, std::move(*task_id), TaskFsmEvent::Cancel, std::move(extra));
}

}  // namespace tavrel::agent::agent_task::handler_steps
