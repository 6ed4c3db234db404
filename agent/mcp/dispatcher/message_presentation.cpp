/*
 * Gives tool answers their wording for stored messages and reads the optional send constraint. One
 * function queries the database for the recorded path of a message; the rest compute from their
 * arguments alone. The text it finds fits the second parameter of delivery_state_label, which
 * turns a status and path into a label. Database and argument errors travel back as failed
 * Results.
 */
#include "agent/mcp/dispatcher/message_presentation.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/agent_core.hpp"
#include "agent/i18n/catalogue.hpp"
#include "agent/services/messaging.hpp"

namespace tavrel::agent::mcp {
namespace {

constexpr std::string_view kDeliveredViaSql = "SELECT delivered_via FROM messages WHERE message_id = ?1 LIMIT 1";

AgentError messaging_error(std::string detail) { return AgentError(AgentErrorKind::kMessaging, std::move(detail)); }

// The JSON type named in the refusal of a member that is no string.
std::string_view json_type_name(const nlohmann::ordered_json& value) {
  // The caller handles null and strings before asking for a name, so for parsed JSON only an
  // object is left for the final return.
  if (value.is_boolean()) return "bool";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  return "object";
}

}  // namespace

std::optional<std::string> message_display_preview(const MessageRow& message) {
  if (message.status == "unsupported") return i18n::unsupported_content_text();
  return message.preview;
}

Result<std::optional<std::string>> message_delivered_via(AgentCore& core, std::string_view message_id) {
  // The id is bound as a parameter, so quotes or other SQL in it stay plain data.
  const SqlValue values[] = {std::string(message_id)};
  auto read = core.db->with_connection(
      [&](Connection& c) { return c.query_value_cached<std::optional<std::string>>(kDeliveredViaSql, values); });
  if (!read) return fail(std::move(read).error());
  // No row and a null column both mean: no direct path recorded.
  if (!*read) return std::optional<std::string>();
  // The first star opens the Result and the second the row; what moves out is the column's own
  // optional, so a null column comes back as none.
  return std::move(**read);
}

std::string_view delivery_state_label(std::string_view status, std::optional<std::string_view> delivered_via) {
  if (status == "sending") return "queued_local";
  if (status == "sent") return "sent_to_relay";
  // Only this status looks at the path. An empty optional equals no literal, so a missing path
  // falls through to relay_routed.
  if (status == "delivered") {
    if (delivered_via == "lan") return "lan_delivered";
    if (delivered_via == "mesh") return "mesh_delivered";
    return "relay_routed";
  }
  if (status == "failed") return "failed";
  if (status == "unsupported") return "unsupported";
  return "unknown";
}

nlohmann::ordered_json not_available_response(std::string_view feature, std::string_view message) {
  // ordered_json keeps insertion order, so the order of these assignments is the order in the
  // answer.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["status"] = "not_available";
  out["message"] = message;
  out["feature"] = feature;
  out["available_in"] = "upcoming release";
  return out;
}

Result<TransportConstraint> parse_transport_constraint(const nlohmann::ordered_json& arguments) {
  if (!arguments.is_object()) return TransportConstraint::Any;
  const auto member = arguments.find("transport_constraint");
  // The end test must come first, since the iterator may be dereferenced only when the member
  // exists.
  if (member == arguments.end() || member->is_null()) return TransportConstraint::Any;
  if (!member->is_string()) {
    return fail(messaging_error(fmt::format(
        "transport_constraint must be a string ('any' | 'local_only' | 'lan_or_local') if you set it; received a "
        "JSON {}. Omit the field to use the default ('any'), which lets Tavrel pick the fastest available path.",
        json_type_name(*member))));
  }
  // get_ref throws on a type mismatch; the string check above rules that out.
  const auto& value = member->get_ref<const std::string&>();
  if (value == "any") return TransportConstraint::Any;
  if (value == "local_only") return TransportConstraint::LocalOnly;
  if (value == "lan_or_local") return TransportConstraint::LanOrLocal;
  return fail(messaging_error(fmt::format(
      "transport_constraint='{}' is not a recognized value. Use one of: 'any' (default, Tavrel picks the fastest "
      "available path), 'local_only' (only deliver to a same-host recipient; fail if no local recipient is "
      "reachable), or 'lan_or_local' (same-host or same-LAN only; never use the internet relay).",
      value)));
}

}  // namespace tavrel::agent::mcp
