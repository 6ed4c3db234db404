/*
 * Sits between the router and the push handlers: it turns a raw request into the typed record a
 * handler takes, and hands over the Authorization header unchecked, since the handler checks the
 * token itself. A request with a body goes through decoded_body first, and a refusal there ends it
 * before the handler runs. The list request goes straight on.
 */
#include "zizaru/ipc/push_routes_http.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strict_json.hpp"
#include "zizaru/ipc/body_reader.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;

// The body as `Request`, or the plain-text refusal. The body reader has refused repeated members
// already; the record is read from the value's compact text, so a data error's place is one in
// that text.
template <class Request, class Read>
asio::awaitable<base::Expected<Request, HttpAnswer>> decoded_body(const IpcRequest& request, Read read) {
  // A refusal by the body reader is passed on unchanged, with its own status.
  auto body = co_await read_json_body(request);
  if (!body) co_return base::unexpected(std::move(body).error());
  const std::string text = body->dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  auto document = base::json::read_strict(
      text, {.max_depth = kMaxJsonDepth + 1, .repeated = base::json::RepeatedMembers::kReport});
  std::string error;
  // Two failures end in the same 422: text the strict reader rejects, and a well-formed value that
  // `read` cannot turn into the record.
  if (document) {
    auto record = read(*document);
    if (record) co_return std::move(*record);
    error = std::move(record).error();
  } else {
    error = std::move(document).error();
  }
  co_return base::unexpected(
      HttpAnswer{422, "text/plain; charset=utf-8", "Failed to deserialize the JSON body into the target type: " + error});
}

}  // namespace

asio::awaitable<RouterResult> serve_push_routes_list(const PushRouteContext& context, const IpcRequest& request) {
  co_return co_await push_routes_list(context, request.authorization);
}

asio::awaitable<RouterResult> serve_auto_register(const PushRouteContext& context, const IpcRequest& request) {
  auto body = co_await decoded_body<PushAutoRegisterRequest>(request, read_auto_register_request);
  if (!body) co_return std::move(body).error();
  // The record is moved into the handler, but the header is passed by reference, so `request` must
  // stay alive until this await ends.
  co_return co_await auto_register(context, request.authorization, std::move(*body));
}

asio::awaitable<RouterResult> serve_whatsapp_window_ping(const PushRouteContext& context, const IpcRequest& request) {
  auto body = co_await decoded_body<WhatsappWindowPingRequest>(request, read_window_ping_request);
  if (!body) co_return std::move(body).error();
  co_return co_await whatsapp_window_ping(context, request.authorization, std::move(*body));
}

}  // namespace tavrel::zizaru
