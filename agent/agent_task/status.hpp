#pragma once
// The status view of an agent task: the task, its participants, its latest event and its latest
// current artifact as one JSON object, with the service-level terms the task was created with and
// the service-level result most recently reported. Writes nothing.

#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_task/store.hpp"
#include "agent/core/error.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::agent_task {

// How deep a stored payload or metadata text may nest and still be shown; deeper reads as no JSON.
inline constexpr std::size_t kStoredJsonMaxDepth = 1024;

// {"task_id", "kind", "topic", "state", "current_round", "max_rounds", "deadline_at", "parent_task_id",
// "participants", "latest_event", "latest_artifact", "sla_terms", "latest_sla_result",
// "semantic_intent", "created_at", "updated_at", "closed_at"}. Reads "task_id" from `args` (a
// non-empty string, else Messaging "missing required argument 'task_id'"); an unknown task is
// Messaging "unknown task_id '{}'"; a store failure is returned whole, never a partial object.
// Stored texts that are not JSON are no error: they show as null.
boost::asio::awaitable<Result<nlohmann::ordered_json>> build_task_status(AgentCore& core,
                                                                         nlohmann::ordered_json args);

// [{"contact_id", "role", "joined_at", "last_active_at", "left_at"}], one entry per row in row order;
// absent times are null.
nlohmann::ordered_json participants_to_json(const std::vector<ParticipantRow>& rows);

// The "sla_result" member of an event payload that is an object holding one; else null.
nlohmann::ordered_json sla_result_of_payload(const nlohmann::ordered_json& payload);

// A stored JSON text read back (repeated members keep the last value); null when it is not JSON or
// nests deeper than kStoredJsonMaxDepth.
nlohmann::ordered_json stored_json_or_null(std::string_view text);

}  // namespace tavrel::agent::agent_task
