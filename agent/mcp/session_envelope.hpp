#pragma once
// Session envelopes: a message body that is a JSON object with "tr_session": true describes a
// shared piece of work (a task, a hand-off, a review, or a retired debate). render_session_envelope
// turns such a body into the compact card the message views show; session_envelope_summary gives a
// kind-free summary for the envelopes it does not recognise. Pure; any thread. Members the cards
// carry over unchanged (a payload, a reviewer chain) keep the sender's member order.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::agent::mcp {

// The card of a recognised envelope, members in their display order: kinds "task", "handoff",
// "review", and "round"/"opened"/"closed" as "debate_legacy". None for a body that is not such an
// object, or whose "kind" is missing, not a text or unknown. A member of the wrong type counts as
// absent (whole numbers must be non-negative integers).
std::optional<nlohmann::ordered_json> render_session_envelope(std::string_view body);

// {topic, current_round, max_rounds, state, current_message} of any session envelope, whatever its
// "kind" (absent included). None for a body that is not a JSON object with "tr_session": true.
std::optional<nlohmann::ordered_json> session_envelope_summary(std::string_view body);

}  // namespace tavrel::agent::mcp
