#pragma once
// The road of a local step that changes a task's state (suspend, resume, complete, cancel): checked
// against the state machine with the local agent's role, recorded in one transaction, then
// announced to every other participant as an agent-task envelope. Also the participant sends that
// the other task tools share.
//
// The task read, the local role, the decision, the recording and the recipient list happen under
// one hold of the database lock, so two transitions of one task cannot both pass on the same
// stored state. Sends follow the commit, without the lock, one recipient after the other: a call
// takes as long as its sends together.

#include <boost/asio/awaitable.hpp>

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

namespace tavrel::agent::agent_task {

// One recipient's send: no error when it went out.
struct SendResult {
  std::string contact_id;
  std::optional<AgentError> error;
  bool operator==(const SendResult&) const = default;
};

// Reply {"status": "<event_kind> dispatched", "task_id", "state": the state after the step}. Errors:
// Messaging "unknown task_id '{}'", the local-participant refusal, the state machine's refusal
// text, or the store's error; none of them writes anything. A failed send changes nothing: the
// step is recorded and the reply the same.
boost::asio::awaitable<Result<nlohmann::ordered_json>> transition_task(AgentCore& core, std::string task_id,
                                                                       TaskFsmEvent event, std::string event_kind,
                                                                       nlohmann::ordered_json extra);

// Sends `text` to each recipient in order as a Json message (the receiving agent applies only
// those), waiting for each before the next; never stops early, never retries.
boost::asio::awaitable<std::vector<SendResult>> send_to_participants(AgentCore& core,
                                                                     std::vector<std::string> recipients,
                                                                     std::string text);

// The contact ids of every row but the local agent's, in row order: departed participants
// included, a contact with two roles twice.
std::vector<std::string> other_participant_ids(const std::vector<ParticipantRow>& rows);

// [{"contact_id", "error": display text}] for the failed sends, in order.
nlohmann::ordered_json send_failures_json(const std::vector<SendResult>& results);

}  // namespace tavrel::agent::agent_task
