#pragma once
// The agent-task envelope: the header members of the one JSON object that an agent-task message
// carries (discriminator "v1", event name, task id, and optionally the declared intent and SLA
// terms or result). The event's own payload members stand beside them and are skipped here.
//
// Reading: an object (keys matched byte for byte, unknown members skipped, any member name twice at
// the top level refused) or an array of 3 to 6 values in field order; only JSON whitespace after
// the value; nesting deeper than 1,024 levels refused (the envelope object is level 1). Then the
// discriminator check, then the event-intent gate. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "protocol/intent_gate.hpp"

namespace tavrel::protocol {

struct TrAgentTaskV1Envelope {
  std::string tr_agent_task;  // always "v1" once accepted
  std::string event;          // held as text; the gate checks it
  std::string task_id;
  std::optional<SemanticIntent> semantic_intent;  // as declared; the gate's default is not filled in
  std::optional<nlohmann::json> sla_terms;        // kept as received, never null
  std::optional<nlohmann::json> sla_result;
  bool operator==(const TrAgentTaskV1Envelope&) const = default;
};

inline constexpr std::size_t kTaskEnvelopeMaxDepth = 1024;

struct AgentTaskEnvelopeError {
  struct Json {
    std::string message;  // the reader's message, with line and column for text input
    bool operator==(const Json&) const = default;
  };
  struct Discriminator {
    std::string expected;  // always "v1"
    std::string received;
    bool operator==(const Discriminator&) const = default;
  };
  std::variant<Json, Discriminator, IntentGateError> reason;

  // "JSON deserialize failed: ...", "tr_agent_task envelope discriminator must be 'v1'; got '...'",
  // "ACP event-intent gate rejected envelope: ...".
  std::string text() const;
  bool operator==(const AgentTaskEnvelopeError&) const = default;
};

base::Expected<TrAgentTaskV1Envelope, AgentTaskEnvelopeError> parse_task_envelope(std::string_view text);

// The same rules for a value read before (an object or an array).
base::Expected<TrAgentTaskV1Envelope, AgentTaskEnvelopeError> task_envelope_from_value(const nlohmann::json& value);
base::Expected<TrAgentTaskV1Envelope, AgentTaskEnvelopeError> task_envelope_from_value(
    const nlohmann::ordered_json& value);

}  // namespace tavrel::protocol
