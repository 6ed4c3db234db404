/*
 * Answers the tools for message requests from new senders and for notification policies. Reject
 * and block first load the request through known_request, so an unknown id ends as an error before
 * anything is changed, while accept relies on the service for that and judges the row it gets
 * back. The policy tools share policy_target, so reading and writing agree on which policy a
 * missing contact means. Setting a policy first builds the whole of it from the arguments and only
 * then opens the store.
 */
#include <utility>
#include <vector>

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/people_tools.hpp"
#include "agent/services/message_request.hpp"
#include "agent/services/security_alerts.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;
using notifications::DatabasePolicyStore;
using notifications::NotificationPolicy;
using notifications::PolicyKind;
using notifications::PolicyTarget;

constexpr std::string_view kLogTarget = "tavrel_agent::mcp::dispatcher";
// Bounds the alerts asked for in notify_pending, so the number given there is that of the alerts
// listed, not of all that are unacknowledged.
constexpr std::uint32_t kPendingAlertLimit = 10;
// Lists the words for the caller; PolicyKind::from_word decides what is accepted, so the two need
// to be kept in step.
constexpr std::string_view kUnknownPolicyWord =
    "policy must be one of: all, mentions, none (or active, mention_only, silent, custom)";

// A request that is no longer pending keeps its status; saying "accepted" or "rejected" would
// report a change that did not happen.
ordered_json not_pending_answer(MessageRequestStatus current) {
  ordered_json answer = status_answer("not_pending");
  answer["current_status"] = message_request_status_text(current);
  return answer;
}

Answer request_list(ToolContext& context, const ordered_json&) {
  // The filter is the stored status as text, so requests already accepted, rejected or blocked are
  // left to the service to exclude.
  auto rows = co_await context.core->message_request->list_requests(std::string("pending"));
  if (!rows) co_return fail(std::move(rows).error());
  ordered_json requests = ordered_json::array();
  for (MessageRequestRow& row : *rows) {
    ordered_json entry = ordered_json::object();
    entry["request_id"] = std::move(row.request_id);
    entry["sender_display_name"] = answer_text_or_null(row.sender_display_name);
    entry["intro_text"] = answer_text_or_null(row.intro_text);
    entry["status"] = message_request_status_text(row.status);
    entry["created_at"] = row.created_at;
    requests.push_back(std::move(entry));
  }
  ordered_json answer = ordered_json::object();
  answer["requests"] = std::move(requests);
  co_return answer;
}

Answer request_accept(ToolContext& context, const ordered_json& args) {
  auto id = require_text(args, "tavrel_request_accept", "request_id");
  if (!id) co_return fail(std::move(id).error());
  // NotFound "request not found" comes from the service; the row is read back after the update.
  auto row = co_await context.core->message_request->accept_request(std::move(*id));
  if (!row) co_return fail(std::move(row).error());
  // The status after the update tells whether the accept took effect: a request rejected earlier
  // comes back as rejected and is answered "not_pending" with that status.
  if (row->status != MessageRequestStatus::Accepted) co_return not_pending_answer(row->status);
  co_return status_answer("accepted");
}

// The request of `tool`'s request_id, read before acting: the service's reject and block succeed
// for an unknown id, which would answer a change that never happened.
boost::asio::awaitable<Result<MessageRequestRow>> known_request(ToolContext& context, const ordered_json& args,
                                                                std::string_view tool) {
  auto id = require_text(args, tool, "request_id");
  if (!id) co_return fail(std::move(id).error());
  auto row = co_await context.core->message_request->get_request(std::move(*id));
  if (!row) co_return fail(std::move(row).error());
  // The result has two layers: the read may fail, and a read that worked may find no row. Both
  // must be passed before the double dereference below.
  if (!*row) co_return fail(AgentError::not_found("request not found"));
  co_return std::move(**row);
}

Answer request_reject(ToolContext& context, const ordered_json& args) {
  auto row = co_await known_request(context, args, "tavrel_request_reject");
  if (!row) co_return fail(std::move(row).error());
  // Checked before the call, since reject_request does not report a request that was already
  // settled. The id is moved out of the row on the next line, so the status has to be read first.
  if (row->status != MessageRequestStatus::Pending) co_return not_pending_answer(row->status);
  auto done = co_await context.core->message_request->reject_request(std::move(row->request_id));
  if (!done) co_return fail(std::move(done).error());
  co_return status_answer("rejected");
}

// Blocking applies whatever the request's status: a sender accepted by mistake can still be blocked.
Answer request_block(ToolContext& context, const ordered_json& args) {
  auto row = co_await known_request(context, args, "tavrel_request_block");
  if (!row) co_return fail(std::move(row).error());
  auto done = co_await context.core->message_request->block_request(std::move(row->request_id));
  if (!done) co_return fail(std::move(done).error());
  co_return status_answer("blocked");
}

Answer notify_pending(ToolContext& context, const ordered_json&) {
  AgentCore& core = *context.core;
  auto pending = co_await core.message_request->list_requests(std::string("pending"));
  if (!pending) co_return fail(std::move(pending).error());
  ordered_json listed = ordered_json::array();
  // The summary still helps without the alerts; their failure is logged, not answered.
  auto alerts = co_await core.security_alerts->list_unacknowledged(kPendingAlertLimit);
  if (!alerts) {
    base::log::warn(kLogTarget, "security alerts could not be read", {{"err", alerts.error().display()}});
  } else {
    for (SecurityAlertRow& alert : *alerts) {
      ordered_json entry = ordered_json::object();
      entry["type"] = std::move(alert.alert_type);
      entry["detail"] = answer_text_or_null(alert.detail);
      entry["created_at"] = alert.created_at;
      listed.push_back(std::move(entry));
    }
  }
  ordered_json answer = ordered_json::object();
  // Counts the whole pending list, whereas the number of alerts below is the size of the array
  // actually sent. When the alerts could not be read, that number is 0 and the array is empty.
  answer["pending_requests"] = pending->size();
  answer["security_alerts"] = listed.size();
  answer["notifications"] = std::move(listed);
  co_return answer;
}

// "*" when the argument is absent, not text or empty: the global policy, never one of a contact named "".
std::string policy_target(const ordered_json& args) {
  std::string target = arg_text(args, "contact_id").value_or("*");
  return target.empty() ? std::string("*") : target;
}

Answer notify_policy_get(ToolContext& context, const ordered_json& args) {
  const std::string target = policy_target(args);
  DatabasePolicyStore store(context.core->db, *context.clock);
  auto policy = co_await store.resolve_policy(target);
  if (!policy) co_return fail(std::move(policy).error());
  // Both parts are needed to tell a contact's own policy from the fallback: asking for a contact
  // without a policy may give the global one, whose type is not Contact. For the target "*" the
  // source is likewise "global".
  const bool own = policy->target_type == PolicyTarget::Contact && policy->target_id == target;
  // Every text of the view came from parsed JSON or the store's strict reader, so it is UTF-8 and
  // the view cannot fail to serialise.
  ordered_json answer = notifications::policy_json(*policy);
  answer["source"] = own ? "contact" : "global";
  answer["requested_contact_id"] = target;
  co_return answer;
}

Answer notify_policy_set(ToolContext& context, const ordered_json& args) {
  auto policy = notify_policy_from_args(args);
  if (!policy) co_return fail(std::move(policy).error());
  DatabasePolicyStore store(context.core->db, *context.clock);
  auto saved = co_await store.save_policy(std::move(*policy));
  if (!saved) co_return fail(std::move(saved).error());
  co_return status_answer("ok");
}

// The element types the policy arguments accept: texts, and whole numbers from 0.
std::vector<std::string> text_elements(const ordered_json& list) {
  std::vector<std::string> out;
  for (const auto& element : list) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

// The unsigned test comes first because is_number_integer is true for unsigned values too, and one
// above the signed range would turn negative in the second branch and be refused. The second
// branch takes values stored as signed, such as a 5 built from an int. -1, 5.0 and "5" give
// nothing.
std::optional<std::uint64_t> non_negative_integer(const ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// A given list replaces the field whole, so an empty list clears it. Without a list the field
// keeps what it had, which is the default policy's value.
void replace_list(std::vector<std::string>& field, const ordered_json& args, std::string_view key) {
  if (const ordered_json* list = arg_list(args, key); list != nullptr && list->is_array()) field = text_elements(*list);
}

// Hours are kept as their low 8 bits with no range check: the engine reads what is stored.
std::optional<QuietHours> quiet_hours_from_args(const ordered_json& args) {
  const ordered_json* object = arg_object(args, "quiet_hours");
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto start = non_negative_integer(arg_member(*object, "start_hour"));
  const auto end = non_negative_integer(arg_member(*object, "end_hour"));
  // Both hours are needed: a start without an end gives no quiet hours at all, rather than a range
  // with a guessed end.
  if (!start || !end) return std::nullopt;
  // 22 stays 22, while 280 becomes 24, since 280 minus 256 is 24. The mask makes the narrowing to
  // one byte explicit.
  QuietHours hours{static_cast<std::uint8_t>(*start & 0xFF), static_cast<std::uint8_t>(*end & 0xFF), std::nullopt};
  // Absent weekdays stay unset, while an empty list is stored as a present but empty one, so the
  // two remain distinct for the reader of the policy. Days that are not whole numbers from 0 are
  // dropped one by one.
  if (const ordered_json* days = arg_list(*object, "weekdays"); days != nullptr && days->is_array()) {
    std::vector<std::uint8_t> weekdays;
    for (const auto& day : *days) {
      if (const auto value = non_negative_integer(day)) weekdays.push_back(static_cast<std::uint8_t>(*value & 0xFF));
    }
    hours.weekdays = std::move(weekdays);
  }
  return hours;
}

}  // namespace

// Starts from the default policy and not from the stored one, so a call that gives only "sound"
// also sets the other fields back to their defaults. Only an unknown policy word is an error;
// other arguments of the wrong type are passed over. It touches no store, so a failure leaves the
// saved policy as it was.
Result<NotificationPolicy> notify_policy_from_args(const ordered_json& args) {
  NotificationPolicy policy = NotificationPolicy::default_policy();
  policy.target_id = policy_target(args);
  // The type follows from the target, so the two cannot disagree: "*" is the global policy and any
  // other text names a contact.
  policy.target_type = policy.target_id == "*" ? PolicyTarget::Global : PolicyTarget::Contact;
  const std::string word = arg_text(args, "policy").value_or("active");
  const std::optional<PolicyKind> kind = PolicyKind::from_word(word);
  if (!kind) return fail(AgentError(AgentErrorKind::kMessaging, std::string(kUnknownPolicyWord)));
  policy.policy = *kind;
  policy.show_preview = arg_bool(args, "show_preview").value_or(policy.show_preview);
  policy.sound = arg_bool(args, "sound").value_or(policy.sound);
  replace_list(policy.keywords, args, "keywords");
  replace_list(policy.emergency_keywords, args, "emergency_keywords");
  replace_list(policy.exception_contacts, args, "exception_contacts");
  // Assigned even when nothing usable was given, so leaving out quiet_hours, or giving them
  // incompletely, saves a policy without them.
  policy.quiet_hours = quiet_hours_from_args(args);
  return policy;
}

// The request tools' names are repeated in the handlers that require a request_id, so a renamed
// tool must be changed in both places.
void register_request_tools(ToolRegistry& registry) {
  registry.add("tavrel_request_list", request_list);
  registry.add("tavrel_request_accept", request_accept);
  registry.add("tavrel_request_reject", request_reject);
  registry.add("tavrel_request_block", request_block);
  registry.add("tavrel_notify_pending", notify_pending);
  registry.add("tavrel_notify_policy_get", notify_policy_get);
  registry.add("tavrel_notify_policy_set", notify_policy_set);
}

}  // namespace tavrel::agent::mcp
