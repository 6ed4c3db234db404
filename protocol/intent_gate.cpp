/*
 * Decides which semantic intent an agent-task event ends up with. gate_event_intent first resolves
 * the event name through the name table, then applies that event's rule to the declared intent and
 * returns the effective intent, no intent, or a typed refusal. The refusal keeps the received
 * values, and IntentGateError::text turns them into a message on demand. Name lookups rely on both
 * name arrays being in the order of their enumerations.
 */
#include "protocol/intent_gate.hpp"

namespace tavrel::protocol {

std::string_view semantic_intent_name(SemanticIntent intent) {
  return kSemanticIntentNames[static_cast<std::size_t>(intent)];
}

// The position of the matching name is the enumeration value: "DELEGATE" is found at 2 and becomes
// SemanticIntent::DELEGATE. A name that matches nothing, the empty one included, gives nullopt.
std::optional<SemanticIntent> semantic_intent_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSemanticIntentNames.size(); ++i) {
    if (kSemanticIntentNames[i] == name) return static_cast<SemanticIntent>(i);
  }
  return std::nullopt;
}

std::string_view agent_task_event_name(AgentTaskEvent event) {
  return kAgentTaskEventNames[static_cast<std::size_t>(event)];
}

std::optional<AgentTaskEvent> agent_task_event_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kAgentTaskEventNames.size(); ++i) {
    if (kAgentTaskEventNames[i] == name) return static_cast<AgentTaskEvent>(i);
  }
  return std::nullopt;
}

std::string IntentGateError::text() const {
  // One overload per alternative of `reason`, so adding an alternative without its text fails to
  // compile.
  struct Visitor {
    std::string operator()(const UnknownEvent& e) const { return "unknown event '" + e.event + "' for ACP rule lookup"; }
    std::string operator()(const DelegateRequiresDelegate& e) const {
      return "task.delegate event must carry semantic_intent=DELEGATE (or omit); got explicit " +
             std::string(semantic_intent_name(e.got));
    }
    std::string operator()(const OverrideNotAllowed& e) const {
      return e.event + " event does not allow semantic_intent override; got " + std::string(semantic_intent_name(e.got)) +
             " (default would be " + std::string(semantic_intent_name(e.default_intent)) + ")";
    }
  };
  return std::visit(Visitor{}, reason);
}

base::Expected<std::optional<SemanticIntent>, IntentGateError> gate_event_intent(
    std::string_view event, std::optional<SemanticIntent> declared) {
  using R = base::Expected<std::optional<SemanticIntent>, IntentGateError>;
  const auto known = agent_task_event_from_name(event);
  // An unknown event is refused even when no intent is declared.
  if (!known) return base::unexpected(IntentGateError{IntentGateError::UnknownEvent{std::string(event)}});
  auto refuse = [&](SemanticIntent got) -> R {
    // Events that take no intent still name NEGOTIATE as the default in their refusal.
    return base::unexpected(
        IntentGateError{IntentGateError::OverrideNotAllowed{std::string(event), got, SemanticIntent::NEGOTIATE}});
  };
  switch (*known) {
    case AgentTaskEvent::Invite:
      // An invite may declare whichever intent it likes; NEGOTIATE only fills the gap.
      return R(declared ? declared : std::optional(SemanticIntent::NEGOTIATE));
    case AgentTaskEvent::Accept:
    case AgentTaskEvent::Decline:
      // Stating the default explicitly is allowed: declaring NEGOTIATE and declaring nothing give
      // the same result, while QUERY is refused.
      if (!declared || *declared == SemanticIntent::NEGOTIATE) return R(std::optional(SemanticIntent::NEGOTIATE));
      return refuse(*declared);
    case AgentTaskEvent::Delegate:
      if (!declared || *declared == SemanticIntent::DELEGATE) return R(std::optional(SemanticIntent::DELEGATE));
      // Has its own error because the rule runs the other way: the event demands DELEGATE, so the
      // message names the required intent rather than a default.
      return base::unexpected(IntentGateError{IntentGateError::DelegateRequiresDelegate{*declared}});
    case AgentTaskEvent::Message:
    case AgentTaskEvent::InputRequest:
    case AgentTaskEvent::InputProvide:
      // No default is filled in, so nullopt here means that the sender declared no intent.
      return R(declared);
    case AgentTaskEvent::Artifact:
    case AgentTaskEvent::Complete:
    case AgentTaskEvent::Fail:
    case AgentTaskEvent::Cancel:
    case AgentTaskEvent::CompleteRound:
    case AgentTaskEvent::Suspend:
    case AgentTaskEvent::Resume:
      // These events carry no intent, so even an explicit NEGOTIATE is refused, although the
      // refusal names it as the default.
      if (!declared) return R(std::optional<SemanticIntent>());
      return refuse(*declared);
  }
  // Not reached for a name from the table, since the switch handles each enumerator.
  return R(std::optional<SemanticIntent>());
}

}  // namespace tavrel::protocol
