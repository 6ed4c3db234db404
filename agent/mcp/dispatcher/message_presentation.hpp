#pragma once
// How the message tools present stored messages and read their send arguments: the preview shown
// for a message, the direct path that delivered an outgoing one, the delivery label its sender sees,
// the uniform answer of a feature that this build does not offer, and the optional
// `transport_constraint` argument. Safe from any thread; message_delivered_via runs one statement
// under the database's lock on the calling thread.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "agent/transport/delivery_path.hpp"

namespace tavrel::agent {
class AgentCore;
struct MessageRow;
}  // namespace tavrel::agent

namespace tavrel::agent::mcp {

// A message whose status is exactly "unsupported" shows the two-language unsupported-content text
// in place of whatever preview it stored; any other shows its own preview, or none.
std::optional<std::string> message_display_preview(const MessageRow& message);

// The messages.delivered_via text of `message_id`: none for an unknown id or a null column; the
// AgentError Database on any other failure.
Result<std::optional<std::string>> message_delivered_via(AgentCore& core, std::string_view message_id);

// The label the sender sees, from the status and delivered_via, both compared exactly:
// "sending" queued_local, "sent" sent_to_relay, "delivered" lan_delivered / mesh_delivered for "lan" /
// "mesh" and relay_routed for any other path or none ("p2p" included: the label set that the tool
// descriptions list has no direct-peer label), "failed", "unsupported", anything else "unknown".
std::string_view delivery_state_label(std::string_view status, std::optional<std::string_view> delivered_via);

// {"status": "not_available", "message": message, "feature": feature, "available_in": "upcoming
// release"}, members in that order.
nlohmann::ordered_json not_available_response(std::string_view feature, std::string_view message);

// The send tools' `transport_constraint`: Any when the arguments are no object or the member is
// absent or null; "any", "local_only", "lan_or_local" (exact) for their constraints. Another text,
// or a member of another type, is the AgentError Messaging whose detail tells the accepted values.
// P2pOrLanOrLocal is never produced.
Result<TransportConstraint> parse_transport_constraint(const nlohmann::ordered_json& arguments);

}  // namespace tavrel::agent::mcp
