#include "agent/repo/push_routes.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/storage/sql_rows.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

template <class T>
Result<void> read_into(const Statement& s, int column, T& out) {
  auto value = s.get<T>(column);
  if (!value) return fail(std::move(value).error());
  out = std::move(value).value();
  return {};
}

Result<void> read_route(const Statement& s, PushRoute& r) {
  Result<void> steps[] = {
      read_into(s, 0, r.host),          read_into(s, 1, r.platform),
      read_into(s, 2, r.chat_id),       read_into(s, 3, r.scope_json),
      read_into(s, 4, r.transport),     read_into(s, 5, r.cron_interval_s),
      read_into(s, 6, r.registered_at), read_into(s, 7, r.last_delivered_at),
      read_into(s, 8, r.last_error),    read_into(s, 9, r.hermes_version_at_register),
      read_into(s, 10, r.ipc_connected), read_into(s, 11, r.whatsapp_window_expires_at),
  };
  for (auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

}  // namespace

Result<std::vector<PushRoute>> list_push_routes(Database& db) {
  return db.with_connection([](Connection& c) {
    return sql::rows<PushRoute>(
        c,
        "SELECT host, platform, chat_id, scope_json, transport, cron_interval_s, registered_at, last_delivered_at, "
        "last_error, hermes_version_at_register, ipc_connected, whatsapp_window_expires_at FROM push_routes WHERE "
        "unregistered_at IS NULL ORDER BY registered_at DESC",
        {}, read_route);
  });
}

Result<std::uint64_t> upsert_push_route(Database& db, std::string_view host, std::string_view platform,
                                        std::string_view chat_id, std::string_view scope_json,
                                        std::string_view transport, std::int64_t cron_interval_s,
                                        const base::Clock& clock) {
  // Clamped so that the window end below cannot overflow, whatever the clock says.
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - kWhatsappWindowMs);
  const auto now = static_cast<std::int64_t>(std::min(clock.unix_millis_now(), kLatest));
  std::vector<SqlValue> values{std::string(host), std::string(platform), std::string(chat_id),
                               std::string(scope_json), std::string(transport), cron_interval_s, now, SqlValue(),
                               SqlValue()};
  if (platform == "whatsapp") values.back() = now + kWhatsappWindowMs;
  return db.execute(
      "INSERT INTO push_routes (host, platform, chat_id, scope_json, transport, cron_interval_s, registered_at, "
      "hermes_version_at_register, ipc_connected, whatsapp_window_expires_at, unregistered_at) VALUES (?1, ?2, ?3, "
      "?4, ?5, ?6, ?7, ?8, 0, ?9, NULL) ON CONFLICT(host, platform, chat_id) DO UPDATE SET scope_json = "
      "excluded.scope_json, transport = excluded.transport, cron_interval_s = excluded.cron_interval_s, "
      "registered_at = excluded.registered_at, hermes_version_at_register = excluded.hermes_version_at_register, "
      "whatsapp_window_expires_at = excluded.whatsapp_window_expires_at, unregistered_at = NULL",
      std::move(values));
}

Result<std::uint64_t> set_whatsapp_window_expiry(Database& db, std::string_view chat_id, std::int64_t observed_at_ms) {
  if (observed_at_ms > std::numeric_limits<std::int64_t>::max() - kWhatsappWindowMs) {
    return fail(AgentError::database("observed_at_ms out of range"));
  }
  return db.execute(
      "UPDATE push_routes SET whatsapp_window_expires_at = ?1 WHERE host = 'hermes' AND platform = 'whatsapp' AND "
      "chat_id = ?2 AND unregistered_at IS NULL",
      {observed_at_ms + kWhatsappWindowMs, std::string(chat_id)});
}

Result<std::uint64_t> record_hermes_version(Database& db, std::string_view version) {
  return db.execute(
      "UPDATE push_routes SET hermes_version_at_register = ?1 WHERE host = 'hermes' AND unregistered_at IS NULL AND "
      "(hermes_version_at_register IS NULL OR hermes_version_at_register <> ?1)",
      {std::string(version)});
}

std::string mask_chat_id(std::string_view chat_id) {
  // Where each of the last four characters starts, oldest first, shifted along as the text is walked.
  constexpr std::size_t kShown = 4;
  std::array<std::size_t, kShown> starts{};
  std::size_t seen = 0;
  const auto* const begin = reinterpret_cast<const unsigned char*>(chat_id.data());
  const auto* const end = begin + chat_id.size();
  for (const auto* p = begin; p < end;) {
    std::rotate(starts.begin(), starts.begin() + 1, starts.end());
    starts.back() = static_cast<std::size_t>(p - begin);
    ++seen;
    std::uint32_t cp = 0;
    const std::size_t length = base::utf8_sequence_length(p, end, cp);
    p += length == 0 ? 1 : length;
  }
  const std::size_t from = seen == 0 ? chat_id.size() : starts[seen >= kShown ? 0 : kShown - seen];
  return "****" + std::string(chat_id.substr(from));
}

std::string scope_json_for(std::string_view scope) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["scope"] = std::string(scope);
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tavrel::agent
