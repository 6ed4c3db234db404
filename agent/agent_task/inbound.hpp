#pragma once
// The receiving side of the agent-task protocol: applies one incoming agent-task message (a Json
// message whose plaintext is an agent-task envelope) to the local task tables. An invitation
// creates the local copy of its task; every other event is recorded once per source message and
// moves the task as the state machine decides for the sender's role; what cannot be applied is
// dropped or recorded as a dead letter. Nothing is sent to the peer.
//
// The task read, the participant rows, the state machine's decision and the recording happen in
// one transaction under one hold of the database lock, so a decision never rests on a state that
// another writer has changed in the meantime.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_task/applier.hpp"
#include "agent/agent_task/fsm.hpp"
#include "agent/core/error.hpp"
#include "agent/core/shared_types.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"
#include "protocol/task_envelope.hpp"

namespace tavrel::agent::agent_task {

inline constexpr std::string_view kInboundLogTarget = "tavrel_agent::agent_task::inbound";

// The text between "--- BEGIN RECEIVED MESSAGE ---" and the first "--- END RECEIVED MESSAGE ---"
// after it (or the end), trimmed of Unicode white space; a text without the BEGIN marker comes back
// unchanged and untrimmed. A view into `text`.
std::string_view strip_received_markers(std::string_view text);

// Applies one message of `sender_contact_id` (as the caller resolved it). `message_id` is stored as
// the source of the event row, which makes a repeated delivery harmless. Errors: Messaging
// "tr_agent_task v1 envelope parse failed: {}" for a text that is no valid envelope (nothing is
// written), or the store's error (the transaction rolled back). Runs its database work on the
// blocking pool; any task of the runtime may call it.
boost::asio::awaitable<Result<ApplyOutcome>> apply_event(Database& db, const base::Clock& clock,
                                                         std::string sender_contact_id, std::string message_id,
                                                         std::string body);

// apply_event for a body its caller has read already: `envelope` is what parse_task_envelope gives
// for strip_received_markers(body), so a large body is not read twice. Errors as apply_event's, but
// for the parse failure.
boost::asio::awaitable<Result<ApplyOutcome>> apply_envelope(Database& db, const base::Clock& clock,
                                                            std::string sender_contact_id, std::string message_id,
                                                            std::string body,
                                                            protocol::TrAgentTaskV1Envelope envelope);

// The writes of apply_event, each on a connection the caller holds (inside its transaction).
// record_inbound_event records an allowed event with the state the machine named (none: unchanged)
// and, for a completed round, advances the counter while below max_rounds.
Result<ApplyOutcome> record_inbound_event(Connection& c, const base::Clock& clock, std::string_view task_id,
                                          TaskFsmEvent event, std::optional<AgentTaskState> new_state,
                                          std::string_view sender_contact_id, std::string_view message_id,
                                          std::string_view payload_json);
// One "fsm_rejected" / "unsupported" row; its failure, a duplicate included, is discarded.
void record_fsm_rejected(Connection& c, const base::Clock& clock, std::string_view task_id,
                         std::string_view wire_event, std::string_view reason, std::string_view sender_contact_id,
                         std::string_view message_id);
void record_dead_letter(Connection& c, const base::Clock& clock, std::string_view task_id, std::string_view wire_event,
                        std::string_view sender_contact_id, std::string_view message_id);

// The applier the agent core installs in its inbound pipeline: applies with the sender's contact id
// and answers the outcome's debug text.
std::shared_ptr<AgentTaskApplier> make_agent_task_applier(const base::Clock& clock);

}  // namespace tavrel::agent::agent_task
