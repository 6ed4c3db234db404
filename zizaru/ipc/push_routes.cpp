/*
 * Answers the push hook's three requests: listing routes, registering one with a proof code, and
 * moving a WhatsApp window forward. Each handler checks the token before it touches shared state,
 * and the two that write must then pass a gate of their own: a proof code, or an active route and
 * a rate limit. Blocking work is handed off as a job, and the handler awaits each job before it
 * starts the next. Those jobs refer to the handler's locals and to the context, so the context
 * must stay alive until the handler has finished.
 */
#include "zizaru/ipc/push_routes.hpp"

#include <unistd.h>

#include <cstdint>
#include <span>
#include <vector>

#include "agent/repo/push_routes.hpp"
#include "agent/storage/secret_file.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/log/log.hpp"
#include "base/strict_json.hpp"
#include "zizaru/ipc/bearer.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using ordered_json = nlohmann::ordered_json;
constexpr std::string_view kPushRoutesTarget = "tavrel_zizaru::ipc";

// Compact JSON. The replace handler turns bytes that are not valid UTF-8 into U+FFFD; with the
// library's default handler, dump would throw on them, and a body can carry text from a request, a
// stored row or an error.
HttpAnswer json_answer(unsigned status, const ordered_json& body) {
  return {status, "application/json", body.dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
}

// An absent value is written as null rather than left out, so the member is there for every listed
// route.
ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// "qq" is the hook's older name for the QQ bot platform; only that exact text is renamed.
std::string canonical_platform(std::string platform) { return platform == "qq" ? std::string("qqbot") : platform; }

// Rewrites the marker as a whole file, so `setup-status` never reads a partial one.
void write_status_marker(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kPushRouteStatusFile;
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kPushRouteStatusMarker.data()),
                               kPushRouteStatusMarker.size());
  // A failed write is logged and goes no further: by this point the route is stored, and the
  // registration is still answered as a success.
  if (auto written = agent::replace_file_atomically(path, bytes); !written) {
    base::log::warn(kPushRoutesTarget, "auto_register: failed to write status marker (non-fatal)",
                    {{"error", written.error().message()}, {"path", path.string()}});
  }
}

// True when at least one row matches. A query error stays apart from false, so the caller can
// answer 500 for the one and 403 for the other. The chat id is captured by reference and must live
// until the await ends.
asio::awaitable<agent::Result<bool>> is_active_hermes_chat(const std::shared_ptr<agent::Database>& db,
                                                           const std::string& chat_id) {
  auto query = agent::sql::on_db_owned(db, [&chat_id](agent::Connection& c) -> agent::Result<bool> {
    const agent::SqlValue values[] = {chat_id};
    // The id goes in as a bound parameter, not as SQL text. Only the presence of a row counts: the
    // reader ignores the columns, and no row leaves the optional empty.
    auto found = agent::sql::first_row<bool>(
        c, "SELECT 1 FROM push_routes WHERE chat_id = ?1 AND host = 'hermes' AND unregistered_at IS NULL LIMIT 1",
        values, [](const agent::Statement&) -> agent::Result<bool> { return true; });
    if (!found) return agent::fail(std::move(found).error());
    return found->has_value();
  });
  co_return co_await std::move(query);
}

}  // namespace

HttpAnswer push_error(unsigned status, std::int64_t code, std::string_view message) {
  ordered_json body;
  body["error"]["code"] = code;
  body["error"]["message"] = message;
  return json_answer(status, body);
}

// Text that cannot be read also ends in "all", so one bad row does not fail the whole list. For
// example, {"scope":"dm"} gives "dm", while {} and [] give "all".
ordered_json listed_scope(std::string_view scope_json) {
  auto document = base::json::read_strict(scope_json, {.repeated = base::json::RepeatedMembers::kKeepLast});
  if (document && document->json().is_object()) {
    const auto& object = document->json();
    if (const auto it = object.find("scope"); it != object.end()) return *it;
  }
  return "all";
}

asio::awaitable<HttpAnswer> push_routes_list(const PushRouteContext& context,
                                             const std::optional<std::string>& authorization) {
  if (!check_ipc_bearer(authorization, context.data_dir)) {
    co_return push_error(401, 1001, "push routes bearer auth failed (M1)");
  }
  // The copied pointer keeps the database alive while the blocking job uses it.
  auto db = context.core->db;
  auto list = base::spawn_blocking([&db] { return agent::list_push_routes(*db); });
  auto routes = co_await std::move(list);
  // The detail goes to the log only; the caller sees a fixed text.
  if (!routes) {
    base::log::warn(kPushRoutesTarget, "push_routes_list: DB query failed", {{"error", routes.error().display()}});
    co_return push_error(500, 500, "db error");
  }
  ordered_json listed = ordered_json::array();
  for (const agent::PushRoute& route : *routes) {
    ordered_json item;
    item["host"] = route.host;
    item["platform"] = route.platform;
    item["chat_id"] = route.chat_id;
    item["scope"] = listed_scope(route.scope_json);
    item["transport"] = route.transport;
    item["hermes_version_at_register"] = optional_text(route.hermes_version_at_register);
    listed.push_back(std::move(item));
  }
  ordered_json body;
  body["routes"] = std::move(listed);
  co_return json_answer(200, body);
}

asio::awaitable<HttpAnswer> auto_register(const PushRouteContext& context,
                                          const std::optional<std::string>& authorization,
                                          PushAutoRegisterRequest request) {
  // Renamed before the comparison and the upsert, so a hook that sends "qq" is matched, stored and
  // answered as "qqbot".
  request.platform = canonical_platform(std::move(request.platform));
  if (!check_ipc_bearer(authorization, context.data_dir)) {
    co_return push_error(401, 1001, "auto_register bearer auth failed (M1)");
  }
  // Reached only with an accepted token, so a caller without one cannot use up a proof code. Both
  // refusals are answered with HTTP 200, so the hook must read "status" to tell them from a
  // registration.
  switch (context.proof_codes->consume(request.proof_code)) {
    case agent::ProofCodeOutcome::kInvalid:
      co_return json_answer(200, ordered_json{{"status", "invalid_proof"}});
    case agent::ProofCodeOutcome::kExpired:
      co_return json_answer(200, ordered_json{{"status", "expired_proof"}});
    case agent::ProofCodeOutcome::kValid:
      break;
  }
  auto db = context.core->db;
  // A listing that fails counts as "not registered": the registration below decides the answer.
  auto list = base::spawn_blocking([&db] { return agent::list_push_routes(*db); });
  const auto routes = co_await std::move(list);
  // Settled from a listing taken before the upsert: afterwards the new route would itself be
  // found, and a first registration would be answered "already_registered". Host, platform and
  // chat id must all match, so the same chat on another host counts as new.
  bool already = false;
  if (routes) {
    for (const agent::PushRoute& route : *routes) {
      already = already || (route.host == request.host && route.platform == request.platform &&
                            route.chat_id == request.chat_id);
    }
  }
  const std::string scope_json = agent::scope_json_for(request.scope.value_or("all"));
  auto upsert = base::spawn_blocking([&] {
    return agent::upsert_push_route(*db, request.host, request.platform, request.chat_id, scope_json, "auto", 30,
                                    *context.core->clock);
  });
  if (auto stored = co_await std::move(upsert); !stored) {
    co_return push_error(500, 5001, stored.error().display());
  }
  // Written only once the route is stored, so a registration that failed does not leave a marker.
  auto marker = base::spawn_blocking([&context] {
    write_status_marker(context.data_dir);
    return true;
  });
  co_await std::move(marker);
  ordered_json body;
  body["status"] = already ? "already_registered" : "registered";
  body["host"] = request.host;
  body["platform"] = request.platform;
  body["chat_id_masked"] = agent::mask_chat_id(request.chat_id);
  co_return json_answer(200, body);
}

asio::awaitable<HttpAnswer> whatsapp_window_ping(const PushRouteContext& context,
                                                 const std::optional<std::string>& authorization,
                                                 WhatsappWindowPingRequest request) {
  if (!check_ipc_bearer(authorization, context.data_dir)) co_return push_error(401, 1001, "bearer auth failed (M1)");
  auto db = context.core->db;
  // Asked before the limiter, so pings for chats without an active route are refused without
  // reaching the limits that registered chats share.
  const auto member = co_await is_active_hermes_chat(db, request.chat_id);
  if (!member) co_return push_error(500, 5001, member.error().display());
  if (!*member) {
    base::log::warn(kPushRoutesTarget, "whatsapp_window_ping rejected: chat_id not in active Hermes push_route",
                    {{"euid", static_cast<std::uint64_t>(::geteuid())}});
    co_return push_error(403, 4003, "chat_id not registered under host='hermes' active push_route (polish §3.6)");
  }
  // Both limits answer 429 with code 4029; only the message tells them apart.
  switch (context.limiter->admit(request.chat_id)) {
    case WindowPingVerdict::kGlobalLimit:
      co_return push_error(429, 4029, "whatsapp_window_ping global rate-limit: 60 distinct chats/min (SEC-P1-M18)");
    case WindowPingVerdict::kPerChatLimit:
      co_return push_error(429, 4029, "whatsapp_window_ping rate-limited to 1/s per chat_id (M1)");
    case WindowPingVerdict::kAccepted:
      break;
  }
  auto update = base::spawn_blocking(
      [&] { return agent::set_whatsapp_window_expiry(*db, request.chat_id, request.observed_at_ms); });
  const auto updated = co_await std::move(update);
  if (!updated) co_return push_error(500, 5001, updated.error().display());
  // The expiry reported is computed from the caller's own observation time, not read back from the
  // database.
  ordered_json body;
  body["status"] = "window_extended";
  body["rows_updated"] = *updated;
  // The request reader bounds observed_at_ms so that this cannot overflow.
  body["new_expires_at_ms"] = request.observed_at_ms + agent::kWhatsappWindowMs;
  co_return json_answer(200, body);
}

}  // namespace tavrel::zizaru
