#pragma once
// The event-intent gate of agent-task messages: which semantic intent each task event may declare,
// and which intent it has when it declares none. Pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.hpp"

namespace tavrel::protocol {

enum class SemanticIntent : std::uint8_t { QUERY, EXECUTE, DELEGATE, NEGOTIATE };
inline constexpr std::array<std::string_view, 4> kSemanticIntentNames = {"QUERY", "EXECUTE", "DELEGATE", "NEGOTIATE"};
std::string_view semantic_intent_name(SemanticIntent intent);
// Exact, upper-case names only.
std::optional<SemanticIntent> semantic_intent_from_name(std::string_view name);

enum class AgentTaskEvent : std::uint8_t {
  Invite, Accept, Decline, Message, Artifact, Delegate, InputRequest, InputProvide, Complete, Fail, Cancel,
  CompleteRound, Suspend, Resume,
};
inline constexpr std::array<std::string_view, 14> kAgentTaskEventNames = {
    "task.invite",   "task.accept",        "task.decline",       "task.message", "task.artifact",
    "task.delegate", "task.input_request", "task.input_provide", "task.complete", "task.fail",
    "task.cancel",   "task.complete_round", "task.suspend",      "task.resume",
};
std::string_view agent_task_event_name(AgentTaskEvent event);
// Byte-for-byte: no case folding, no trimming.
std::optional<AgentTaskEvent> agent_task_event_from_name(std::string_view name);

struct IntentGateError {
  struct UnknownEvent {
    std::string event;  // as received
    bool operator==(const UnknownEvent&) const = default;
  };
  struct DelegateRequiresDelegate {
    SemanticIntent got;
    bool operator==(const DelegateRequiresDelegate&) const = default;
  };
  struct OverrideNotAllowed {
    std::string event;
    SemanticIntent got;
    SemanticIntent default_intent;
    bool operator==(const OverrideNotAllowed&) const = default;
  };
  std::variant<UnknownEvent, DelegateRequiresDelegate, OverrideNotAllowed> reason;

  // "unknown event 'x' for ACP rule lookup", "task.delegate event must carry ...", "{} event does
  // not allow semantic_intent override; got {} (default would be {})".
  std::string text() const;
  bool operator==(const IntentGateError&) const = default;
};

// The effective intent of `event` given the declared one (nullopt: none declared / no intent).
base::Expected<std::optional<SemanticIntent>, IntentGateError> gate_event_intent(
    std::string_view event, std::optional<SemanticIntent> declared);

}  // namespace tavrel::protocol
