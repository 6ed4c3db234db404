#pragma once
// Inside the agent-task tools: the one locked unit that loads a task, finds the local role, asks
// the state machine and records the tool's rows, and the tool functions the entry dispatches to.
// Not for use outside agent/agent_task.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_task/fsm.hpp"
#include "agent/agent_task/store.hpp"
#include "agent/core/error.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::agent_task::handler_steps {

using ordered_json = nlohmann::ordered_json;
using ToolResult = boost::asio::awaitable<Result<ordered_json>>;

AgentError messaging_error(std::string text);

// What the locked part of a tool leaves for its sends and its answer.
struct Checked {
  AgentTaskRow task;                         // as loaded, before the tool's writes
  std::optional<AgentTaskState> new_state;   // the state machine's new state; none keeps it
  std::string envelope;                      // set by the tool's recording
  std::vector<ParticipantRow> participants;  // listed after the commit, unless the tool listed them
};

// A tool's check on the loaded task before the local role is looked at; may be empty.
using BeforeRole = std::function<Result<void>(const AgentTaskRow&)>;
// A tool's writes inside the transaction: it sets the envelope and records its rows and its event.
using Record = std::function<Result<void>(Connection&, Checked&)>;

// In one transaction under one hold of the lock: the task (Messaging "unknown task_id '{}'"),
// `before_role`, the local role, check_fsm for `event` (its refusal text), then `record`. After the
// commit, still in the same hold, the participants when `list_after` holds.
boost::asio::awaitable<Result<Checked>> check_and_record(AgentCore& core, const std::string& task_id,
                                                         TaskFsmEvent event, const BeforeRole& before_role,
                                                         const Record& record, bool list_after);

// The event row of a local step: its wire name, actor "self", the envelope, no source message.
Result<void> record_event(Connection& c, const base::Clock& clock, const std::string& task_id, TaskFsmEvent event,
                          const std::string& payload_json);

// The tools, each with its arguments (the entry has matched the name).
ToolResult create_draft(AgentCore& core, const ordered_json& args);
ToolResult send_invites(AgentCore& core, const ordered_json& args);
ToolResult invite_accept(AgentCore& core, const ordered_json& args);
ToolResult invite_decline(AgentCore& core, const ordered_json& args);
ToolResult send_task_message(AgentCore& core, const ordered_json& args);
ToolResult complete_round(AgentCore& core, const ordered_json& args);
ToolResult produce_artifact(AgentCore& core, const ordered_json& args);
ToolResult delegate(AgentCore& core, const ordered_json& args);
ToolResult request_input(AgentCore& core, const ordered_json& args);
ToolResult provide_input(AgentCore& core, const ordered_json& args);
ToolResult suspend(AgentCore& core, const ordered_json& args);
ToolResult resume(AgentCore& core, const ordered_json& args);
ToolResult complete(AgentCore& core, const ordered_json& args);
ToolResult cancel(AgentCore& core, const ordered_json& args);
ToolResult status(AgentCore& core, const ordered_json& args);

}  // namespace tavrel::agent::agent_task::handler_steps
