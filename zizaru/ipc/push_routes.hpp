#pragma once
// The push hook's routes: the route list, the proof-code registration and the WhatsApp window
// ping. Each answers a plain JSON object, or {"error":{"code","message"}} with its status; each
// asks check_ipc_bearer first on either listener. The handlers take the request already decoded
// (the listener refuses an unreadable body with 415, 400 or 422 before the token is looked at).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/push/proof_code.hpp"
#include "zizaru/ipc/http_answer.hpp"
#include "zizaru/ipc/push_routes_limiter.hpp"
#include "zizaru/ipc/push_routes_requests.hpp"

namespace tavrel::zizaru {

// What the push handlers share. The limiter and the proof codes live as long as the router.
struct PushRouteContext {
  std::shared_ptr<agent::AgentCore> core;
  std::filesystem::path data_dir;  // of `ipc-token` and `push-route-status.txt`
  agent::ProofCodeStore* proof_codes = nullptr;  // outlives the router
  std::shared_ptr<WindowPingLimiter> limiter;
};

inline constexpr std::string_view kPushRouteStatusFile = "push-route-status.txt";
inline constexpr std::string_view kPushRouteStatusMarker = "native_push\n";

// GET /v1/push/routes: {"routes":[...]} newest registration first, chat ids in full.
boost::asio::awaitable<HttpAnswer> push_routes_list(const PushRouteContext& context,
                                                     const std::optional<std::string>& authorization);
// POST /v1/push/auto_register.
boost::asio::awaitable<HttpAnswer> auto_register(const PushRouteContext& context,
                                                  const std::optional<std::string>& authorization,
                                                  PushAutoRegisterRequest request);
// POST /v1/push/whatsapp_window_ping.
boost::asio::awaitable<HttpAnswer> whatsapp_window_ping(const PushRouteContext& context,
                                                         const std::optional<std::string>& authorization,
                                                         WhatsappWindowPingRequest request);

// The scope a route is listed with: the "scope" member of scope_json when it is an object that has
// one (whatever its JSON type), else "all".
nlohmann::ordered_json listed_scope(std::string_view scope_json);

// {"error":{"code":code,"message":message}} as JSON with `status`.
HttpAnswer push_error(unsigned status, std::int64_t code, std::string_view message);

}  // namespace tavrel::zizaru
