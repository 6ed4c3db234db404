// The agent-task state machine against the two tables that define it: who may emit each event, and
// what each event does in each open state, combined in the rule order.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "agent/agent_task/fsm.hpp"

namespace tavrel::agent::agent_task {
namespace fsm_test {

// The outcome table as written: per event, the cell for submitted_draft, submitted, working,
// input-required and suspended. "-" refused, "=" unchanged, otherwise the new state's text.
const std::map<std::string, std::array<std::string, 5>> kOutcomeTable = {
    {"CreateDraft", {"submitted_draft", "-", "-", "-", "-"}},
    {"SendInvites", {"submitted", "-", "-", "-", "-"}},
    {"InviteAccept", {"-", "working", "=", "-", "-"}},
    {"InviteDecline", {"-", "=", "=", "-", "-"}},
    {"SendMessage", {"-", "-", "=", "=", "-"}},
    {"CompleteRound", {"-", "-", "=", "-", "-"}},
    {"ProduceArtifact", {"-", "-", "=", "=", "-"}},
    {"Delegate", {"-", "=", "=", "-", "-"}},
    {"RequestInput", {"-", "-", "input-required", "-", "-"}},
    {"ProvideInput", {"-", "-", "-", "working", "-"}},
    {"Suspend", {"-", "-", "suspended", "suspended", "-"}},
    {"Resume", {"-", "-", "-", "-", "working"}},
    {"Complete", {"-", "-", "completed", "completed", "completed"}},
    {"Cancel", {"canceled", "canceled", "canceled", "canceled", "canceled"}},
    {"Fail", {"failed", "failed", "failed", "failed", "failed"}},
};
// Events that each role except the observer may emit. The other nine in the outcome table belong
// to the initiator alone, so moving a name in or out of this set changes who is expected to be
// refused.
const std::set<std::string> kAnyRoleEvents = {"InviteAccept", "InviteDecline", "SendMessage",
                                              "ProduceArtifact", "RequestInput", "ProvideInput"};
// The position is the numeric value of the state's enum constant. The first five are the open
// states and line up with the columns of the outcome table; the three from index 5 on are terminal
// and have no column.
const std::array<std::string, 8> kStates = {"submitted_draft", "submitted", "working",  "input-required",
                                            "suspended",       "canceled",  "failed",   "completed"};
// Listed in the order of the role enum, because the exhaustive test uses the enum's value as the
// index.
const std::array<std::string, 5> kRoles = {"initiator", "responder", "reviewer", "observer", "delegate"};
// Written out in full because the wire name can't be derived from the display name: SendInvites is
// task.invite, while ProvideInput is task.input_provide.
const std::map<std::string, std::string> kWireNames = {
    {"CreateDraft", "task.create_draft"}, {"SendInvites", "task.invite"},     {"InviteAccept", "task.accept"},
    {"InviteDecline", "task.decline"},    {"SendMessage", "task.message"},    {"CompleteRound", "task.complete_round"},
    {"ProduceArtifact", "task.artifact"}, {"Delegate", "task.delegate"},      {"RequestInput", "task.input_request"},
    {"ProvideInput", "task.input_provide"}, {"Suspend", "task.suspend"},     {"Resume", "task.resume"},
    {"Complete", "task.complete"},        {"Cancel", "task.cancel"},          {"Fail", "task.fail"},
};

// One wording serves both a terminal state and a refused cell of an open state, so the text alone
// doesn't tell which of the two rules fired.
std::string forbids(const std::string& state, const std::string& event) {
  return "task state '" + state + "' forbids event " + event + " (terminal/incompatible state per ADR-043 FSM)";
}
std::string not_authorized(const std::string& role, const std::string& event) {
  return "role '" + role + "' is not authorized to emit " + event + " (per ADR-043 multi-agent FSM matrix)";
}

// The expected outcome as text: "ok:<state>", "ok:=" or the refusal text.
std::string expected(std::size_t state, const std::string& role, const std::string& event) {
  const std::string& state_name = kStates[state];
  // Terminal states must be handled first. They refuse each event whatever the role, and index 5
  // or above would read past the five cells of a table row further down.
  if (state >= 5) return forbids(state_name, event);
  // The observer is refused before the event is looked at, so even SendMessage, which the other
  // roles may emit, gives the role refusal.
  if (role == "observer") return not_authorized(role, event);
  // For a responder sending Suspend to a submitted task this line answers, although the table cell
  // would refuse as well. Swapping it with the table lookup would change the reported reason.
  if (!kAnyRoleEvents.contains(event) && role != "initiator") return not_authorized(role, event);
  // Reached only with an open state and a permitted role, so the cell alone decides: Cancel in
  // working gives ok:canceled, SendMessage in working gives ok:=.
  const std::string& cell = kOutcomeTable.at(event)[state];
  if (cell == "-") return forbids(state_name, event);
  return "ok:" + cell;
}

// Turns the result of check_fsm into the same text form that expected() builds. There are two
// layers: the outer one is refusal or success, the inner optional holds the new state, and an
// empty inner one means allowed but unchanged.
std::string actual(AgentTaskState state, ParticipantRole role, TaskFsmEvent event) {
  const FsmOutcome outcome = check_fsm(state, role, event);
  if (!outcome) return outcome.error().text();
  return "ok:" + (*outcome ? std::string(state_text(**outcome)) : std::string("="));
}

// Compares check_fsm with the tables over the full product of states, roles and events, so a
// changed cell or role rule fails with the exact combination printed.
TEST(TaskFsm, EveryStateRoleAndEventFollowsTheTablesInRuleOrder) {
  std::size_t checked = 0;
  for (std::size_t s = 0; s < kAgentTaskStateCount; ++s) {
    const auto state = static_cast<AgentTaskState>(s);
    // The enum value is used as an index into the name arrays, so the order is proved before it is
    // relied on. Without this a reordered enum would compare against the wrong column. The role
    // check below does the same.
    ASSERT_EQ(state_text(state), kStates[s]);
    for (std::size_t r = 0; r < kParticipantRoleCount; ++r) {
      const auto role = static_cast<ParticipantRole>(r);
      ASSERT_EQ(role_text(role), kRoles[r]);
      for (std::size_t e = 0; e < kTaskFsmEventCount; ++e) {
        const auto event = static_cast<TaskFsmEvent>(e);
        const std::string name(event_display_name(event));
        // Stops with the missing name when an event has no row in the table; otherwise the at() in
        // expected() would throw.
        ASSERT_TRUE(kOutcomeTable.contains(name)) << name;
        EXPECT_EQ(actual(state, role, event), expected(s, kRoles[r], name))
            << kStates[s] << " / " << kRoles[r] << " / " << name;
        ++checked;
      }
    }
  }
  // That is 600 combinations, written as literals on purpose: the loops follow the enum counts, so
  // a removed state, role or event would otherwise just shorten the test and still pass.
  EXPECT_EQ(checked, 8u * 5u * 15u);
}

// The first two cases break two rules at once, so the text shows which rule is asked first. In the
// last two a single rule refuses: the terminal state for the initiator's Suspend, and the role for
// the delegate's Complete, which the working state itself would allow.
TEST(TaskFsm, RuleOrderDecidesWhichRefusalIsReported) {
  struct Case {
    AgentTaskState state;
    ParticipantRole role;
    TaskFsmEvent event;
    std::string text;
  };
  const Case cases[] = {
      // A terminal state is reported before the observer's lack of rights.
      {AgentTaskState::Completed, ParticipantRole::Observer, TaskFsmEvent::SendMessage,
       forbids("completed", "SendMessage")},
      // The initiator-only rule comes before the state table.
      {AgentTaskState::Submitted, ParticipantRole::Responder, TaskFsmEvent::Suspend,
       not_authorized("responder", "Suspend")},
      // Refusals name the event by its display name, never by the wire name.
      {AgentTaskState::Completed, ParticipantRole::Initiator, TaskFsmEvent::Suspend, forbids("completed", "Suspend")},
      {AgentTaskState::Working, ParticipantRole::Delegate, TaskFsmEvent::Complete, not_authorized("delegate", "Complete")},
  };
  for (const auto& c : cases) {
    const FsmOutcome outcome = check_fsm(c.state, c.role, c.event);
    // The assertion comes before error() is read, because a successful outcome holds no refusal to
    // ask for its text.
    ASSERT_FALSE(outcome.has_value()) << c.text;
    EXPECT_EQ(outcome.error().text(), c.text);
  }
}

// Role parsing takes the exact lower-case text: a different case, a space at either end or an
// empty string yields no role rather than a nearest match.
TEST(TaskFsm, RoleTextsAreExactAndWireNamesMatchTheEnvelope) {
  const std::pair<std::string, std::optional<ParticipantRole>> roles[] = {
      {"initiator", ParticipantRole::Initiator}, {"responder", ParticipantRole::Responder},
      {"reviewer", ParticipantRole::Reviewer},   {"observer", ParticipantRole::Observer},
      {"delegate", ParticipantRole::Delegate},   {"Initiator", std::nullopt},
      {"RESPONDER", std::nullopt},               {" reviewer", std::nullopt},
      {"delegate ", std::nullopt},               {"", std::nullopt},
  };
  for (const auto& [text, role] : roles) EXPECT_EQ(parse_participant_role(text), role) << '"' << text << '"';

  for (std::size_t e = 0; e < kTaskFsmEventCount; ++e) {
    const auto event = static_cast<TaskFsmEvent>(e);
    // at() throws for a display name that has no entry, so a newly added event can't slip through
    // without a wire name.
    EXPECT_EQ(event_wire_name(event), kWireNames.at(std::string(event_display_name(event))));
  }
  // Every envelope event maps back to the machine event with its wire name.
  for (std::string_view name : protocol::kAgentTaskEventNames) {
    // Goes from the name to the envelope's event, on to the machine's event and back to a name, so
    // two envelope events mapped to the same machine event would show. The walk starts from the
    // envelope names only; a machine event without an envelope name is no failure here.
    const auto wire = protocol::agent_task_event_from_name(name);
    ASSERT_TRUE(wire.has_value());
    EXPECT_EQ(event_wire_name(fsm_event_of(*wire)), name);
  }
  // State texts are the stored spelling: a hyphen in input-required, a single l in canceled. The
  // British spelling and everyday words such as done are refused.
  EXPECT_EQ(parse_state_text("input-required"), AgentTaskState::InputRequired);
  EXPECT_EQ(parse_state_text("cancelled"), std::nullopt);
  EXPECT_EQ(parse_state_text("done"), std::nullopt);
}

}  // namespace fsm_test
}  // namespace tavrel::agent::agent_task
