#pragma once
// The agent-task state machine: the task states, participant roles and events with their texts,
// and check_fsm, which decides for a task state, the emitter's role and an event whether the step
// is allowed and which state it leads to. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agent/core/shared_types.hpp"
#include "base/expected.hpp"
#include "protocol/intent_gate.hpp"

namespace tavrel::agent::agent_task {

// The state of a task; its text is what the state column holds and every JSON result shows.
using AgentTaskState = TaskState;
inline constexpr std::size_t kAgentTaskStateCount = 8;
std::string_view state_text(AgentTaskState state);  // "submitted_draft", "input-required", "canceled", ...
// Exact match against the eight texts.
std::optional<AgentTaskState> parse_state_text(std::string_view text);
// "canceled", "failed" and "completed" accept no further event.
bool is_terminal(AgentTaskState state);

enum class ParticipantRole : std::uint8_t { Initiator, Responder, Reviewer, Observer, Delegate };
inline constexpr std::size_t kParticipantRoleCount = 5;
std::string_view role_text(ParticipantRole role);  // "initiator", ...
// Exact, case-sensitive: "Initiator" and " reviewer" are no roles.
std::optional<ParticipantRole> parse_participant_role(std::string_view text);

enum class TaskFsmEvent : std::uint8_t {
  CreateDraft, SendInvites, InviteAccept, InviteDecline, SendMessage, CompleteRound, ProduceArtifact, Delegate,
  RequestInput, ProvideInput, Suspend, Resume, Complete, Cancel, Fail,
};
inline constexpr std::size_t kTaskFsmEventCount = 15;
std::string_view event_display_name(TaskFsmEvent event);  // "CreateDraft", "SendInvites", ...
// "task.create_draft" (recorded locally only), then the envelope names ("task.invite", ...).
std::string_view event_wire_name(TaskFsmEvent event);
// The machine's event for an envelope event; "task.create_draft" never travels.
TaskFsmEvent fsm_event_of(protocol::AgentTaskEvent event);

struct TaskTransitionError {
  struct StateForbids {
    AgentTaskState state;
    TaskFsmEvent event;
    bool operator==(const StateForbids&) const = default;
  };
  struct RoleNotAuthorized {
    ParticipantRole role;
    TaskFsmEvent event;
    bool operator==(const RoleNotAuthorized&) const = default;
  };
  std::variant<StateForbids, RoleNotAuthorized> reason;

  // "task state '{}' forbids event {} (terminal/incompatible state per ADR-043 FSM)" or
  // "role '{}' is not authorized to emit {} (per ADR-043 multi-agent FSM matrix)".
  std::string text() const;
  bool operator==(const TaskTransitionError&) const = default;
};

// Allowed: the new state, or none when the task keeps its state. Refused: the reason.
using FsmOutcome = base::Expected<std::optional<AgentTaskState>, TaskTransitionError>;

// `role` is the emitter's. Rules in order: a terminal state forbids everything; an observer emits
// nothing; initiator-only events from another role are refused whatever the state; then the
// event's table of allowed states.
FsmOutcome check_fsm(AgentTaskState state, ParticipantRole role, TaskFsmEvent event);

}  // namespace tavrel::agent::agent_task
