/*
 * Builds JSON answers from three sources: a constant object, the intent router's verdict on one
 * argument, and rows of the security alert service. Only the alert path suspends and uses the
 * context. alerts_tool lies outside the unnamed namespace so that it can be called without
 * arguments; alerts_handler fits it to the two-parameter shape the registry is given.
 */
#include "agent/mcp/dispatcher/tools/help_tools.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/intent_router.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/services/security_alerts.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kTarget = "tavrel_agent::mcp::dispatcher";

// Absent text becomes JSON null, so an entry has the same keys whatever the row lacks.
ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

ordered_json alert_entry(const SecurityAlertRow& row) {
  ordered_json entry = ordered_json::object();
  entry["alert_id"] = row.alert_id;
  entry["type"] = row.alert_type;
  entry["contact_id"] = optional_text(row.source_contact_id);
  entry["source_message_id"] = optional_text(row.source_message_id);
  entry["severity"] = row.severity;
  entry["detail"] = optional_text(row.detail);
  // The list holds unacknowledged alerts only.
  entry["acknowledged"] = false;
  entry["created_at"] = row.created_at;
  return entry;
}

ordered_json help_answer() {
  ordered_json answer = ordered_json::object();
  answer["features"] = ordered_json::array({
      "Send and receive encrypted messages",
      "Add friends via invite links or pairing codes",
      "Manage contacts and message requests",
      "Check notifications and security alerts",
      "Configure push notifications for this chat: `tavrel_push_register_auto` (then paste the proof code in your "
      "IM chat)",
  });
  answer["hint"] = "Say 'check my status' to see your Tavrel status, or 'show my contacts' to see your contact list.";
  return answer;
}

// The same object for any arguments.
Answer help_tool(ToolContext&, const ordered_json&) { co_return help_answer(); }

// A missing `user_message` is routed as an empty sentence: the router decides what that answers,
// and no argument error is raised here.
Answer route_tool(ToolContext&, const ordered_json& args) {
  co_return route_intent(arg_text(args, "user_message").value_or(std::string()));
}

Answer alerts_handler(ToolContext& context, const ordered_json&) { co_return co_await alerts_tool(context); }

}  // namespace

// Entries keep the order in which the service returned the rows. The array exists before the read,
// so a failed read and a store without open alerts both answer {"alerts": []}; the log line alone
// tells them apart.
Answer alerts_tool(ToolContext& context) {
  ordered_json alerts = ordered_json::array();
  auto rows = co_await context.core->security_alerts->list_unacknowledged(kAlertListLimit);
  if (rows) {
    for (const SecurityAlertRow& row : *rows) alerts.push_back(alert_entry(row));
  } else {
    // A host asking for alerts is better served by an empty list than by an error it cannot act on.
    base::log::warn(kTarget, "failed to list security alerts", {{"err", rows.error().display()}});
  }
  ordered_json answer = ordered_json::object();
  answer["alerts"] = std::move(alerts);
  co_return answer;
}

void register_help_tools(ToolRegistry& registry) {
  registry.add("tavrel_help", help_tool);
  registry.add("tavrel_route", route_tool);
  registry.add("tavrel_alerts", alerts_handler);
}

}  // namespace tavrel::agent::mcp
