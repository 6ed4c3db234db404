/*
 * Decides which steps an agent task may take and translates its states, roles and events to and
 * from text. An envelope event is first mapped to a machine event by fsm_event_of; check_fsm then
 * tests the state, the emitter's role and the event's table row, and answers with a new state,
 * with "unchanged" or with a typed refusal that TaskTransitionError::text puts into words. Nothing
 * is stored here: the caller applies the outcome. The text arrays and the table are indexed by
 * enumerator value, so their order must follow the enums.
 */
#include "agent/agent_task/fsm.hpp"

#include <fmt/format.h>

namespace tavrel::agent::agent_task {

namespace {

using S = AgentTaskState;
using E = TaskFsmEvent;

// Indexed by the state's numeric value in both directions: "working" at index 2 parses to the
// state with value 2. A state added without its text would leave an empty entry, which
// parse_state_text would then match for an empty string.
constexpr std::array<std::string_view, kAgentTaskStateCount> kStateTexts = {
    "submitted_draft", "submitted", "working", "input-required", "suspended", "canceled", "failed", "completed"};
constexpr std::array<std::string_view, kParticipantRoleCount> kRoleTexts = {"initiator", "responder", "reviewer",
                                                                            "observer", "delegate"};
// Same order as TaskFsmEvent, for example Delegate at index 7. These names go into refusal
// messages; event rows and envelopes use event_wire_name instead.
constexpr std::array<std::string_view, kTaskFsmEventCount> kDisplayNames = {
    "CreateDraft",  "SendInvites",  "InviteAccept", "InviteDecline", "SendMessage",
    "CompleteRound", "ProduceArtifact", "Delegate", "RequestInput",  "ProvideInput",
    "Suspend",      "Resume",       "Complete",     "Cancel",        "Fail"};

// Lists the events open to other roles, so an event added to the enum is reserved for the
// initiator until it is named here. False does not shut the initiator out: check_fsm lets it emit
// these six as well.
bool initiator_only(TaskFsmEvent event) {
  switch (event) {
    case E::InviteAccept:
    case E::InviteDecline:
    case E::SendMessage:
    case E::ProduceArtifact:
    case E::RequestInput:
    case E::ProvideInput:
      return false;
    default:
      return true;
  }
}

// One row of the outcome table over the five open states: what the event does in each. An empty
// optional is a refusal; kKeep keeps the state.
struct Cell {
  // Defaults to a refusal, so a value-initialised cell such as kNo permits nothing.
  bool allowed = false;
  std::optional<S> to;  // none with allowed: unchanged
};
constexpr Cell kNo{};
constexpr Cell kKeep{true, std::nullopt};
constexpr Cell to(S s) { return Cell{true, s}; }

// Columns: submitted_draft, submitted, working, input-required, suspended.
using Row = std::array<Cell, 5>;
// Each row is read by column. For RequestInput, column 2 (working) leads to input-required and the
// other four columns refuse. The switch has no default label, so compilers that warn about
// unhandled enumerators can point out an event without a row.
Row table_row(TaskFsmEvent event) {
  switch (event) {
    case E::CreateDraft: return {to(S::SubmittedDraft), kNo, kNo, kNo, kNo};
    case E::SendInvites: return {to(S::Submitted), kNo, kNo, kNo, kNo};
    // The first acceptance moves the task from submitted to working; further invitees who accept
    // later find it working and leave it there.
    case E::InviteAccept: return {kNo, to(S::Working), kKeep, kNo, kNo};
    // A decline is allowed but does not change the state, so a submitted task stays submitted even
    // when an invitee turns it down.
    case E::InviteDecline: return {kNo, kKeep, kKeep, kNo, kNo};
    case E::SendMessage: return {kNo, kNo, kKeep, kKeep, kNo};
    case E::CompleteRound: return {kNo, kNo, kKeep, kNo, kNo};
    case E::ProduceArtifact: return {kNo, kNo, kKeep, kKeep, kNo};
    case E::Delegate: return {kNo, kKeep, kKeep, kNo, kNo};
    case E::RequestInput: return {kNo, kNo, to(S::InputRequired), kNo, kNo};
    case E::ProvideInput: return {kNo, kNo, kNo, to(S::Working), kNo};
    case E::Suspend: return {kNo, kNo, to(S::Suspended), to(S::Suspended), kNo};
    // Leads to working whatever came before the suspension: a task suspended while input-required
    // does not return to input-required.
    case E::Resume: return {kNo, kNo, kNo, kNo, to(S::Working)};
    // A suspended task can be completed without a Resume, whereas a draft or a submitted task
    // cannot be completed at all.
    case E::Complete: return {kNo, kNo, to(S::Completed), to(S::Completed), to(S::Completed)};
    case E::Cancel: return {to(S::Canceled), to(S::Canceled), to(S::Canceled), to(S::Canceled), to(S::Canceled)};
    case E::Fail: return {to(S::Failed), to(S::Failed), to(S::Failed), to(S::Failed), to(S::Failed)};
  }
  // Reached only by a value outside the enumerators, which is refused in each open state.
  return {kNo, kNo, kNo, kNo, kNo};
}

base::Unexpected<TaskTransitionError> state_forbids(S state, E event) {
  return base::Unexpected<TaskTransitionError>({TaskTransitionError::StateForbids{state, event}});
}

}  // namespace

std::string_view state_text(AgentTaskState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

// Returns the matching index as the state, which is why the array order must equal the enum order.
// Unknown text gives no value, so the caller has to handle it.
std::optional<AgentTaskState> parse_state_text(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<AgentTaskState>(i);
  }
  return std::nullopt;
}

bool is_terminal(AgentTaskState state) { return state == S::Canceled || state == S::Failed || state == S::Completed; }

std::string_view role_text(ParticipantRole role) { return kRoleTexts[static_cast<std::size_t>(role)]; }

std::optional<ParticipantRole> parse_participant_role(std::string_view text) {
  for (std::size_t i = 0; i < kRoleTexts.size(); ++i) {
    if (kRoleTexts[i] == text) return static_cast<ParticipantRole>(i);
  }
  return std::nullopt;
}

std::string_view event_display_name(TaskFsmEvent event) { return kDisplayNames[static_cast<std::size_t>(event)]; }

std::string_view event_wire_name(TaskFsmEvent event) {
  using P = protocol::AgentTaskEvent;
  switch (event) {
    // Spelled out here because the protocol's event enum has no counterpart for a draft. The other
    // names come from the protocol, which keeps recorded events and sent envelopes on the same
    // spelling.
    case E::CreateDraft: return "task.create_draft";
    case E::SendInvites: return protocol::agent_task_event_name(P::Invite);
    case E::InviteAccept: return protocol::agent_task_event_name(P::Accept);
    case E::InviteDecline: return protocol::agent_task_event_name(P::Decline);
    case E::SendMessage: return protocol::agent_task_event_name(P::Message);
    case E::CompleteRound: return protocol::agent_task_event_name(P::CompleteRound);
    case E::ProduceArtifact: return protocol::agent_task_event_name(P::Artifact);
    case E::Delegate: return protocol::agent_task_event_name(P::Delegate);
    case E::RequestInput: return protocol::agent_task_event_name(P::InputRequest);
    case E::ProvideInput: return protocol::agent_task_event_name(P::InputProvide);
    case E::Suspend: return protocol::agent_task_event_name(P::Suspend);
    case E::Resume: return protocol::agent_task_event_name(P::Resume);
    case E::Complete: return protocol::agent_task_event_name(P::Complete);
    case E::Cancel: return protocol::agent_task_event_name(P::Cancel);
    case E::Fail: return protocol::agent_task_event_name(P::Fail);
  }
  return {};
}

// Covers the protocol's fourteen events, the reverse of the mapping in event_wire_name. No case
// yields CreateDraft, so a received envelope cannot ask for it.
TaskFsmEvent fsm_event_of(protocol::AgentTaskEvent event) {
  using P = protocol::AgentTaskEvent;
  switch (event) {
    case P::Invite: return E::SendInvites;
    case P::Accept: return E::InviteAccept;
    case P::Decline: return E::InviteDecline;
    case P::Message: return E::SendMessage;
    case P::Artifact: return E::ProduceArtifact;
    case P::Delegate: return E::Delegate;
    case P::InputRequest: return E::RequestInput;
    case P::InputProvide: return E::ProvideInput;
    case P::Complete: return E::Complete;
    case P::Fail: return E::Fail;
    case P::Cancel: return E::Cancel;
    case P::CompleteRound: return E::CompleteRound;
    case P::Suspend: return E::Suspend;
    case P::Resume: return E::Resume;
  }
  return E::SendMessage;
}

std::string TaskTransitionError::text() const {
  if (const auto* forbids = std::get_if<StateForbids>(&reason)) {
    return fmt::format("task state '{}' forbids event {} (terminal/incompatible state per ADR-043 FSM)",
                       state_text(forbids->state), event_display_name(forbids->event));
  }
  // The variant has just two alternatives, so once StateForbids is ruled out this get finds its
  // type.
  const auto& role = std::get<RoleNotAuthorized>(reason);
  return fmt::format("role '{}' is not authorized to emit {} (per ADR-043 multi-agent FSM matrix)",
                     role_text(role.role), event_display_name(role.event));
}

FsmOutcome check_fsm(AgentTaskState state, ParticipantRole role, TaskFsmEvent event) {
  // Must stay ahead of the table lookup: a row has five cells, for the open states 0 to 4, and a
  // terminal state would index past its end. It also settles which reason is given: an observer's
  // Cancel on a completed task is refused for the state, not for the role.
  if (is_terminal(state)) return state_forbids(state, event);
  const bool initiator = role == ParticipantRole::Initiator;
  // Comes before the table, so a responder's Complete on a submitted task is reported as a role
  // refusal although the state would forbid it too.
  if (role == ParticipantRole::Observer || (initiator_only(event) && !initiator)) {
    return base::Unexpected<TaskTransitionError>({TaskTransitionError::RoleNotAuthorized{role, event}});
  }
  const Cell cell = table_row(event)[static_cast<std::size_t>(state)];
  if (!cell.allowed) return state_forbids(state, event);
  // An empty optional here is still a success and means the state stays as it is. Callers must
  // test the Expected first and the optional second.
  return cell.to;
}

}  // namespace tavrel::agent::agent_task
