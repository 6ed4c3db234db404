#pragma once
// The agent-task store: the operations on the tasks, participants and events tables shared by the
// inbound events, the task tools, the transitions and the status view, and four small shared
// routines (the outgoing envelope, the dead-letter payload, the optional-string argument reader and
// the local agent's role).
//
// Every operation runs on an open Connection: the caller holds the database lock and, where several
// operations stand or fall together, has begun a transaction. SQLite failures come back as
// AgentError::Database with SQLite's text; nothing is retried or logged here. Times are whole Unix
// seconds of the given clock; the local agent is the contact id "self".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_task/fsm.hpp"
#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent::agent_task {

// The contact id under which the local agent takes part in a task.
inline constexpr std::string_view kSelfContactId = "self";

struct AgentTaskRow {
  std::string task_id;
  std::string kind;
  std::string topic;
  std::optional<std::string> initiator_contact_id;
  AgentTaskState state = AgentTaskState::SubmittedDraft;
  std::int64_t current_round = 0;
  std::optional<std::int64_t> max_rounds;
  std::optional<std::int64_t> deadline_at;
  std::optional<std::string> parent_task_id;
  std::string metadata_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> closed_at;
  bool operator==(const AgentTaskRow&) const = default;
};

struct ParticipantRow {
  std::string task_id;
  std::string contact_id;
  ParticipantRole role = ParticipantRole::Responder;
  std::optional<std::string> capabilities_snapshot;
  std::optional<std::int64_t> joined_at;
  std::optional<std::int64_t> last_active_at;
  std::optional<std::int64_t> left_at;
  bool operator==(const ParticipantRow&) const = default;
};

// Whole Unix seconds of `clock` as stored (0 before 1970).
std::int64_t store_now(const base::Clock& clock);

// A new local draft: a fresh version-7 id, state "submitted_draft", no initiator and no parent.
Result<std::string> insert_agent_task(Connection& c, const base::Clock& clock, std::string_view kind,
                                      std::string_view topic, std::optional<std::int64_t> max_rounds,
                                      std::optional<std::int64_t> deadline_at, std::string_view metadata_json);

// INSERT OR IGNORE: an existing (task, contact, role) row keeps its joined_at. An unknown task fails
// on the foreign key.
Result<void> insert_participant(Connection& c, const base::Clock& clock, std::string_view task_id,
                                std::string_view contact_id, ParticipantRole role);

// Every row of the task, departed ones included, by joined_at ascending (no joined_at first). A
// role text outside the five fails the listing with "unknown role literal '{}'".
Result<std::vector<ParticipantRow>> list_participants(Connection& c, std::string_view task_id);

// Writes the state without asking the state machine; a terminal state stamps closed_at with now, an
// open one keeps it. The rows changed (0 for an unknown task).
Result<std::uint64_t> set_agent_task_state(Connection& c, const base::Clock& clock, std::string_view task_id,
                                           AgentTaskState state);

// None for an unknown task. A state text outside the eight fails with "unknown state literal '{}'".
Result<std::optional<AgentTaskRow>> get_agent_task(Connection& c, std::string_view task_id);

// The new event's id, or none when an event of the same source message is recorded already (nothing
// is written then). Without a source message every call records a row.
Result<std::optional<std::string>> insert_task_event(Connection& c, const base::Clock& clock, std::string_view task_id,
                                                     std::string_view event_kind, std::string_view actor_contact_id,
                                                     std::string_view payload_json,
                                                     const std::optional<std::string>& source_message_id);

// The compact envelope of an outgoing event: "tr_agent_task":"v1", "event", "task_id", then each
// member of `extra` (when an object) appended, or replacing a present member in place.
Result<std::string> encode_task_envelope(TaskFsmEvent event, std::string_view task_id,
                                         const nlohmann::ordered_json& extra);

// {"kind":"agent_task_dead_letter","wire_event":...,"reason":...}, compact.
std::string dead_letter_payload(std::string_view wire_event, std::string_view reason);

// The member's text when `args` is an object holding a non-empty string under `name`; else none.
std::optional<std::string> optional_string_arg(const nlohmann::ordered_json& args, std::string_view name);

// The local agent's role: of its rows, the first present of initiator, responder, reviewer,
// delegate, observer. None: Messaging "local agent is not a participant in task '{}' — cannot act".
ParticipantRole local_role_of(const std::vector<ParticipantRow>& rows);  // rows known to hold "self"
Result<ParticipantRole> require_local_participant(Connection& c, std::string_view task_id);
// The same under the database lock, on the blocking pool.
boost::asio::awaitable<Result<ParticipantRole>> require_local_participant(std::shared_ptr<Database> db,
                                                                          std::string task_id);

}  // namespace tavrel::agent::agent_task
