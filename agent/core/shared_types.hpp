#pragma once
// Small types that travel between subsystems as text (log fields, JSON files and replies). Their
// owners give them meaning; here they are defined once, with their fixed texts, so every writer and
// reader agrees. Plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ipc-client/lib/daemon_envelope.hpp"

namespace tavrel::agent {

// Result of storing one incoming message.
enum class StoreOutcome : std::uint8_t { Inserted, Deduplicated };
std::string_view store_outcome_debug(StoreOutcome outcome);

// The error member of an IPC reply; the IPC client reads it.
using ipc::DaemonError;

// The eight states of an agent task, by their debug names.
enum class TaskState : std::uint8_t {
  SubmittedDraft, Submitted, Working, InputRequired, Suspended, Canceled, Failed, Completed,
};
std::string_view task_state_debug(TaskState state);

// Result of applying one inbound agent-task event.
struct ApplyBootstrappedFromInvite { std::string task_id; };
struct ApplyApplied { std::string task_id; std::string event_id; std::optional<TaskState> new_state; };
struct ApplyIdempotentDuplicate { std::string task_id; };
struct ApplyFsmRejected { std::string task_id; std::string rejected_event; std::string reason; };
struct ApplyDeadLettered { std::string task_id; std::string wire_event; std::string reason; };
using ApplyOutcome = std::variant<ApplyBootstrappedFromInvite, ApplyApplied, ApplyIdempotentDuplicate,
                                  ApplyFsmRejected, ApplyDeadLettered>;
// "Applied { task_id: \"t\", event_id: \"e\", new_state: Some(Working) }", or with `alternate` one
// field per line, indented four spaces and ended by ",".
std::string apply_outcome_debug(const ApplyOutcome& outcome, bool alternate = false);

// Enums read from JSON texts; the order is the order of their accepted texts.
enum class ProfileMode : std::uint8_t { Independent, Shared };
enum class HostKind : std::uint8_t { ClaudeCode, Cursor, Codex, Openclaw, Hermes, ClaudeDesktop };
enum class ProfileScope : std::uint8_t { User };
enum class ProofHostType : std::uint8_t { Openclaw, Hermes, Unsupported };
enum class P2PSignalKind : std::uint8_t { Offer, Answer, IceCandidate };  // member "type" of a P2P signal

std::string_view profile_mode_debug(ProfileMode mode);  // "Independent", "Shared"

}  // namespace tavrel::agent
