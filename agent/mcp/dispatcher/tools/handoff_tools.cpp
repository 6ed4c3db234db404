/*
 * Two handlers turn a call's arguments into a change of one hand-off in the session state, and the
 * outcome of that change into a JSON object. Each requires `handoff_id` first and fails the call
 * without it; after that the caller gets an object whether the session agreed or refused. Neither
 * handler awaits anything, so the change and its answer are made in one run without suspending.
 */
#include "agent/mcp/dispatcher/tools/handoff_tools.hpp"

#include <string>
#include <string_view>

#include "agent/mcp/dispatcher/tool_args.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kDefaultRejectReason = "no reason given";
constexpr std::string_view kAcceptRefusedHint =
    "Handoff must be in 'pending' state to accept. Use tavrel_message_inbox to find the latest "
    "tr_session(kind=handoff) envelope.";

// Returned as a success value, so a caller must look for `error` to tell it from a change that
// took effect. The id comes from the arguments, as a refused change yields no record to read it
// from.
ordered_json refusal(const std::string& error, const std::string& handoff_id) {
  ordered_json answer = ordered_json::object();
  answer["error"] = error;
  answer["handoff_id"] = handoff_id;
  return answer;
}

Answer handoff_accept(ToolContext& context, const ordered_json& args) {
  auto handoff_id = require_text(args, "tavrel_handoff_accept", "handoff_id");
  if (!handoff_id) co_return fail(std::move(handoff_id).error());
  auto changed = context.session->accept_handoff(*handoff_id);
  if (!changed) {
    ordered_json answer = refusal(changed.error(), *handoff_id);
    answer["hint"] = kAcceptRefusedHint;
    co_return answer;
  }
  ordered_json answer = ordered_json::object();
  answer["handoff_id"] = changed->handoff_id;
  answer["state"] = "accepted";
  answer["from_agent"] = changed->from_agent;
  answer["to_agent"] = changed->to_agent;
  answer["updated_at"] = changed->updated_at;
  co_return answer;
}

Answer handoff_reject(ToolContext& context, const ordered_json& args) {
  auto handoff_id = require_text(args, "tavrel_handoff_reject", "handoff_id");
  if (!handoff_id) co_return fail(std::move(handoff_id).error());
  // The default is put in before the change, so the session state and the answer get the same
  // reason.
  const std::string reason = arg_text(args, "reason").value_or(std::string(kDefaultRejectReason));
  auto changed = context.session->reject_handoff(*handoff_id, reason);
  if (!changed) co_return refusal(changed.error(), *handoff_id);
  ordered_json answer = ordered_json::object();
  answer["handoff_id"] = changed->handoff_id;
  answer["state"] = "rejected";
  answer["reason"] = reason;
  answer["from_agent"] = changed->from_agent;
  answer["to_agent"] = changed->to_agent;
  answer["updated_at"] = changed->updated_at;
  co_return answer;
}

}  // namespace

void register_handoff_tools(ToolRegistry& registry) {
  registry.add("tavrel_handoff_accept", handoff_accept);
  registry.add("tavrel_handoff_reject", handoff_reject);
}

}  // namespace tavrel::agent::mcp
