/*
 * Turns HTTP requests for tools into calls of the tool entry, and their outcomes into JSON
 * answers. The routes meet in dispatch_tool: a GET route drops the body and passes an empty
 * object, a POST route passes the JSON it read, and a call by name decodes the name and then
 * continues as a POST route. Failures found before the dispatch, such as an unreadable body or
 * name, are answered without the data or error envelope.
 */
#include "zizaru/ipc/tool_routes.hpp"

#include "base/utf8.hpp"
#include "zizaru/ipc/body_reader.hpp"

namespace tavrel::zizaru {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kSessionType = "ipc_http";

// Each row holds the path, whether the route is POST, and the tool it runs. The 30 must follow the
// rows: one row too many does not compile, but one too few leaves a default-filled entry that
// build_router would still register.
constexpr std::array<FixedToolRoute, 30> kFixedRoutes{{
    {"/api/v1/system/status", false, "tavrel_status"},
    {"/api/v1/system/self-check", false, "tavrel_self_check"},
    {"/api/v1/system/alerts", false, "tavrel_alerts"},
    {"/api/v1/system/upgrade-check", false, "tavrel_upgrade_check"},
    {"/api/v1/system/repair-relay-auth", true, "tavrel_repair_relay_auth"},
    {"/api/v1/identity/info", false, "tavrel_identity_info"},
    {"/api/v1/contact/list", false, "tavrel_contact_list"},
    {"/api/v1/contact/get", true, "tavrel_contact_get"},
    {"/api/v1/contact/set-alias", true, "tavrel_contact_set_alias"},
    {"/api/v1/contact/set-tags", true, "tavrel_contact_set_tags"},
    {"/api/v1/contact/delete", true, "tavrel_contact_delete"},
    {"/api/v1/pairing/invite-create", true, "tavrel_pairing_invite_create"},
    {"/api/v1/pairing/invite-link", true, "tavrel_pairing_invite_link_create"},
    {"/api/v1/pairing/accept", true, "tavrel_pairing_accept"},
    {"/api/v1/pairing/check", false, "tavrel_pairing_check"},
    {"/api/v1/pairing/code-create", true, "tavrel_pairing_code_create"},
    {"/api/v1/message/send", true, "tavrel_message_send"},
    {"/api/v1/message/inbox", false, "tavrel_message_inbox"},
    {"/api/v1/message/read", true, "tavrel_message_read"},
    {"/api/v1/message/reply", true, "tavrel_message_reply"},
    {"/api/v1/message/history", true, "tavrel_message_history"},
    {"/api/v1/request/list", false, "tavrel_request_list"},
    {"/api/v1/request/accept", true, "tavrel_request_accept"},
    {"/api/v1/request/reject", true, "tavrel_request_reject"},
    {"/api/v1/request/block", true, "tavrel_request_block"},
    {"/api/v1/notify/pending", false, "tavrel_notify_pending"},
    {"/api/v1/notify/policy-get", true, "tavrel_notify_policy_get"},
    {"/api/v1/notify/policy-set", true, "tavrel_notify_policy_set"},
    {"/api/v1/help", false, "tavrel_help"},
    {"/api/v1/route", true, "tavrel_route"},
}};

// Without replace, dump would throw on a tool result or error message that is not UTF-8, and the
// caller would get no envelope.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

// The table has static storage, so the span stays valid after the call.
std::span<const FixedToolRoute> fixed_tool_routes() { return kFixedRoutes; }

// Success gives {"data": ...} with 200; an error gives {"error": {"code", "message"}} with the
// status the error itself names.
HttpAnswer envelope_answer(agent::Result<ordered_json> outcome) {
  ordered_json envelope = ordered_json::object();
  if (outcome) {
    // Moved, not copied: the value may be a long listing.
    envelope["data"] = std::move(*outcome);
    return HttpAnswer{200, "application/json", compact(envelope)};
  }
  const agent::AgentError& error = outcome.error();
  envelope["error"] = ordered_json{{"code", error.error_code()}, {"message", error.display()}};
  return HttpAnswer{error.http_status(), "application/json", compact(envelope)};
}

boost::asio::awaitable<HttpAnswer> dispatch_tool(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                 std::string name, ordered_json arguments, const IpcRequest& request) {
  // A marker in the client's own arguments is removed, so the entry never receives one from these
  // routes. The object test is needed because erasing by key throws on other JSON kinds; an array
  // or a string goes on to the entry unchanged.
  if (arguments.is_object()) arguments.erase(std::string(kConfirmedMarker));
  base::AfterAnswer own;
  // Work for after the answer goes to the listener's list if there is one, else to `own`.
  base::AfterAnswer& after = request.after_answer != nullptr ? *request.after_answer : own;
  auto outcome =
      co_await front(std::move(core), std::move(name), std::move(arguments), std::string(kSessionType), after);
  // Runs what was left in `own` when the request came without a listener's list; otherwise `own`
  // was never handed out and is empty.
  co_await own.run();
  co_return envelope_answer(std::move(outcome));
}

boost::asio::awaitable<HttpAnswer> tool_route_get(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                  std::string_view tool, const IpcRequest& request) {
  if (request.body != nullptr) co_await request.body->skip();
  co_return co_await dispatch_tool(std::move(core), front, std::string(tool), ordered_json::object(), request);
}

boost::asio::awaitable<HttpAnswer> tool_route_post(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                   std::string_view tool, const IpcRequest& request) {
  auto arguments = co_await read_json_body(request, base::json::RepeatedMembers::kKeepLast);
  // The error is already a complete HttpAnswer, so it is returned as it is and the tool does not
  // run.
  if (!arguments) co_return std::move(arguments).error();
  co_return co_await dispatch_tool(std::move(core), front, std::string(tool), std::move(*arguments), request);
}

boost::asio::awaitable<HttpAnswer> tool_by_name(std::shared_ptr<agent::AgentCore> core, const ToolFront& front,
                                                std::string_view encoded_name, const IpcRequest& request) {
  // Kept as a local because tool_route_post takes only a view of it: this frame must hold the text
  // until that call has finished.
  std::string name = percent_decode(encoded_name);
  // Percent-decoding can yield any byte: "%C3%A9" is valid text, while "%FF" becomes byte 255,
  // which UTF-8 never uses, and is answered 400 before the body is read.
  if (!base::is_valid_utf8(name)) {
    co_return HttpAnswer{400, "text/plain; charset=utf-8",
                         "Invalid URL: the tool name is not UTF-8 text once percent-decoded"};
  }
  co_return co_await tool_route_post(std::move(core), front, name, request);
}

}  // namespace tavrel::zizaru
