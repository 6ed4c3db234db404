#include "agent/repo/push_routes.hpp"

#include "agent/storage/sql_rows.hpp"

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

}  // namespace tavrel::agent
