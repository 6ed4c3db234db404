#include "agent/repo/push_routes.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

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

// Whether every column holds what the route wants: texts in 0-4, integers in 5, 6 and 10, NULL or
// text in 8 and 9, NULL or an integer in 7 and 11.
bool holds_route_types(sqlite3_stmt* raw) {
  constexpr int kWanted[] = {SQLITE_TEXT,    SQLITE_TEXT,    SQLITE_TEXT,    SQLITE_TEXT,
                             SQLITE_TEXT,    SQLITE_INTEGER, SQLITE_INTEGER, SQLITE_INTEGER,
                             SQLITE_TEXT,    SQLITE_TEXT,    SQLITE_INTEGER, SQLITE_INTEGER};
  constexpr bool kNullable[] = {false, false, false, false, false, false, false, true, true, true, false, true};
  for (int column = 0; column < static_cast<int>(std::size(kWanted)); ++column) {
    const int type = sqlite3_column_type(raw, column);
    if (type != kWanted[column] && !(type == SQLITE_NULL && kNullable[column])) return false;
  }
  return true;
}

void take_text(sqlite3_stmt* raw, int column, std::string& out) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
  out.assign(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(raw, column)));
}

void take_text(sqlite3_stmt* raw, int column, std::optional<std::string>& out) {
  if (sqlite3_column_type(raw, column) == SQLITE_NULL) {
    out.reset();
    return;
  }
  if (!out) out.emplace();
  take_text(raw, column, *out);
}

std::optional<std::int64_t> take_optional_integer(sqlite3_stmt* raw, int column) {
  if (sqlite3_column_type(raw, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(raw, column);
}

// The columns in order. A row of the expected types (every row this store writes) is taken
// straight, without a checked read per column: the push status reads every route each time.
Result<void> read_route(const Statement& s, PushRoute& r) {
  if (sqlite3_stmt* raw = s.raw(); holds_route_types(raw)) {
    take_text(raw, 0, r.host);
    take_text(raw, 1, r.platform);
    take_text(raw, 2, r.chat_id);
    take_text(raw, 3, r.scope_json);
    take_text(raw, 4, r.transport);
    r.cron_interval_s = sqlite3_column_int64(raw, 5);
    r.registered_at = sqlite3_column_int64(raw, 6);
    r.last_delivered_at = take_optional_integer(raw, 7);
    take_text(raw, 8, r.last_error);
    take_text(raw, 9, r.hermes_version_at_register);
    r.ipc_connected = sqlite3_column_int64(raw, 10) != 0;
    r.whatsapp_window_expires_at = take_optional_integer(raw, 11);
    return {};
  }
  // Some column holds another type: the checked reads give its error, the first in column order.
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

constexpr std::string_view kPlatformTexts[] = {"telegram", "discord", "whatsapp"};
constexpr std::string_view kListRoutes =
    "SELECT host, platform, chat_id, scope_json, transport, cron_interval_s, registered_at, last_delivered_at, "
    "last_error, hermes_version_at_register, ipc_connected, whatsapp_window_expires_at FROM push_routes WHERE "
    "unregistered_at IS NULL ORDER BY registered_at DESC";
// Room made up front for a host's routes (a hint: more are fine), so a listing does not regrow.
constexpr std::size_t kRoutesExpected = 16;

// Room for an object's members up front: a view is built member by member, and each regrowth of
// the member list moves every member already in it.
void reserve_members(nlohmann::ordered_json& object, std::size_t members) {
  object.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
}

// Puts a member at the end of a view whose member names are fixed and distinct, without the search
// for an earlier member of the same name that operator[] makes for every member it adds.
void append_member(nlohmann::ordered_json& object, const char* name, nlohmann::ordered_json value) {
  object.get_ref<nlohmann::ordered_json::object_t&>().emplace_back(name, std::move(value));
}

// The first column of the single row `sql` gives for `values`; none for no row or NULL.
Result<std::optional<std::int64_t>> single_value(Connection& c, std::string_view sql,
                                                 std::span<const SqlValue> values) {
  auto value = c.query_value_cached<std::optional<std::int64_t>>(sql, values);
  if (!value) return fail(std::move(value).error());
  return value->value_or(std::nullopt);
}

std::int64_t unix_ms(const base::Clock& clock) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(clock.unix_millis_now(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

std::string_view push_platform_str(PushPlatform platform) { return kPlatformTexts[static_cast<std::size_t>(platform)]; }

std::optional<PushPlatform> parse_push_platform(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kPlatformTexts); ++i) {
    if (text == kPlatformTexts[i]) return static_cast<PushPlatform>(i);
  }
  return std::nullopt;
}

Result<std::vector<PushRoute>> list_push_routes(Database& db) {
  return db.with_connection(
      [](Connection& c) { return sql::rows<PushRoute>(c, kListRoutes, {}, read_route, kRoutesExpected); });
}

Result<void> for_each_push_route(Connection& c, const std::function<Result<void>(const PushRoute&)>& visit) {
  auto stmt = c.prepare_cached(kListRoutes);
  if (!stmt) return fail(std::move(stmt).error());
  // One route read into again and again: its texts keep their room from row to row.
  PushRoute route;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return {};
    if (auto read = read_route(*stmt, route); !read) return read;
    if (auto visited = visit(route); !visited) return visited;
  }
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

Result<std::uint64_t> delete_push_routes(Database& db, std::string_view host, std::string_view platform) {
  auto deleted =
      db.execute("DELETE FROM push_routes WHERE host = ?1 AND platform = ?2", {std::string(host), std::string(platform)});
  if (!deleted || *deleted == 0) return deleted;
  // Chat ids of removed routes should not linger in free pages; a failed compaction loses nothing.
  (void)db.execute("VACUUM");
  return deleted;
}

Result<WhatsappQueueStatus> whatsapp_queue_status(Database& db, std::string_view chat_id, const base::Clock& clock) {
  // The four reads under one hold of the lock, each its own statement.
  return db.with_connection([&](Connection& c) { return whatsapp_queue_status(c, chat_id, clock); });
}

Result<WhatsappQueueStatus> whatsapp_queue_status(Connection& c, std::string_view chat_id, const base::Clock& clock) {
  const SqlValue values[] = {std::string(chat_id), unix_ms(clock) - kWhatsappWindowMs};
  const std::span<const SqlValue> chat(values, 1);
  WhatsappQueueStatus status;
  status.chat_id_masked = mask_chat_id(chat_id);
  auto pending =
      single_value(c, "SELECT COUNT(*) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_at IS NULL", chat);
  if (!pending) return fail(std::move(pending).error());
  status.pending_window_queue_depth = pending->value_or(0);
  auto oldest =
      single_value(c, "SELECT MIN(queued_at) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_at IS NULL", chat);
  if (!oldest) return fail(std::move(oldest).error());
  status.oldest_pending_queued_at = *oldest;
  auto ttl = single_value(c,
                          "SELECT COUNT(*) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_reason = 'ttl' AND "
                          "dropped_at >= ?2",
                          values);
  if (!ttl) return fail(std::move(ttl).error());
  status.queue_ttl_drops_last_24h = ttl->value_or(0);
  auto cap = single_value(c,
                          "SELECT COUNT(*) FROM push_queue_whatsapp WHERE chat_id = ?1 AND dropped_reason = 'cap' AND "
                          "dropped_at >= ?2",
                          values);
  if (!cap) return fail(std::move(cap).error());
  status.queue_cap_drops_last_24h = cap->value_or(0);
  return status;
}

nlohmann::ordered_json whatsapp_queue_status_json(const WhatsappQueueStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  reserve_members(out, 5);
  append_member(out, "chat_id_masked", status.chat_id_masked);
  append_member(out, "pending_window_queue_depth", status.pending_window_queue_depth);
  append_member(out, "oldest_pending_queued_at",
                status.oldest_pending_queued_at ? nlohmann::ordered_json(*status.oldest_pending_queued_at) : nullptr);
  append_member(out, "queue_ttl_drops_last_24h", status.queue_ttl_drops_last_24h);
  append_member(out, "queue_cap_drops_last_24h", status.queue_cap_drops_last_24h);
  return out;
}

nlohmann::ordered_json push_route_json(const PushRoute& route, const base::Clock& clock) {
  // Nine members, and room for the queue view the status adds to a WhatsApp route.
  constexpr std::size_t kRouteViewMembers = 10;
  using nlohmann::ordered_json;
  ordered_json out = ordered_json::object();
  reserve_members(out, kRouteViewMembers);
  append_member(out, "host", route.host);
  append_member(out, "platform", route.platform);
  append_member(out, "chat_id_masked", mask_chat_id(route.chat_id));
  append_member(out, "transport", route.transport);
  append_member(out, "registered_at", route.registered_at);
  append_member(out, "last_delivered_at",
                route.last_delivered_at ? ordered_json(*route.last_delivered_at) : ordered_json(nullptr));
  append_member(out, "last_error", route.last_error ? ordered_json(*route.last_error) : ordered_json(nullptr));
  append_member(out, "ipc_connected", route.ipc_connected);
  if (route.platform != push_platform_str(PushPlatform::Whatsapp)) {
    append_member(out, "whatsapp_window_state", nullptr);
    return out;
  }
  const std::int64_t now = unix_ms(clock);
  ordered_json window = ordered_json::object();
  if (!route.whatsapp_window_expires_at) {
    append_member(window, "state", "never_opened");
  } else if (*route.whatsapp_window_expires_at > now) {
    append_member(window, "state", "open");
    append_member(window, "expires_in_ms", *route.whatsapp_window_expires_at - now);
  } else {
    append_member(window, "state", "closed");
  }
  append_member(out, "whatsapp_window_state", std::move(window));
  return out;
}

std::string mask_chat_id(std::string_view chat_id) {
  // An ASCII id (the usual kind) shows its last four bytes.
  constexpr std::size_t kAsciiShown = 4;
  if (std::all_of(chat_id.begin(), chat_id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return "****" + std::string(chat_id.substr(chat_id.size() - std::min(chat_id.size(), kAsciiShown)));
  }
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
