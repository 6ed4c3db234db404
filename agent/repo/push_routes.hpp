#pragma once
// The push routes of this agent: which IM chats a host's push hook carries new-message events into.
// The database operations are synchronous: each holds the database lock for its one statement; call
// them from the blocking pool. The text helpers are pure; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

// One active row of push_routes (unregistered_at is NULL).
struct PushRoute {
  std::string host;
  std::string platform;
  std::string chat_id;
  std::string scope_json;
  std::string transport;
  std::int64_t cron_interval_s = 0;
  std::int64_t registered_at = 0;  // Unix milliseconds
  std::optional<std::int64_t> last_delivered_at;
  std::optional<std::string> last_error;
  std::optional<std::string> hermes_version_at_register;
  bool ipc_connected = false;
  std::optional<std::int64_t> whatsapp_window_expires_at;  // Unix milliseconds
  bool operator==(const PushRoute&) const = default;
};

// The IM platforms the push tools name. The store takes any text; only "whatsapp" behaves
// differently (its 24-hour window).
enum class PushPlatform : std::uint8_t { Telegram, Discord, Whatsapp };
std::string_view push_platform_str(PushPlatform platform);
// The platform of exactly one of the three texts.
std::optional<PushPlatform> parse_push_platform(std::string_view text);

// Every active route, newest registration first, of every host and platform. A NULL in
// cron_interval_s, registered_at or ipc_connected, or a text column holding something else, fails
// the whole listing with the database error.
Result<std::vector<PushRoute>> list_push_routes(Database& db);
// The same rows in the same order, each handed to `visit` as it is read, on a connection the caller
// holds: no list is built. The listing's read ends before this returns. A row that does not read, or
// an error from `visit`, ends it with that error.
Result<void> for_each_push_route(Connection& c, const std::function<Result<void>(const PushRoute&)>& visit);

// A WhatsApp window lasts a day from its registration or its last ping.
inline constexpr std::int64_t kWhatsappWindowMs = 86'400'000;

// Registers the route (host, platform, chat_id), or re-registers it in place: scope_json, transport,
// cron_interval_s and registered_at (now, in Unix ms) take the new values, the recorded Hermes
// version goes back to NULL, a "whatsapp" route's window restarts at now + 24 h (NULL on any other
// platform) and the route is active again; delivery columns keep their values. Nothing is
// validated: a transport outside the table's CHECK list fails with the constraint error. The number
// of rows changed.
Result<std::uint64_t> upsert_push_route(Database& db, std::string_view host, std::string_view platform,
                                        std::string_view chat_id, std::string_view scope_json,
                                        std::string_view transport, std::int64_t cron_interval_s,
                                        const base::Clock& clock = base::system_clock());

// Moves the window of the active Hermes WhatsApp route of `chat_id` to observed_at_ms + 24 h, even
// to an earlier end; the rows changed (0 for a chat with no such route). A value whose window end
// does not fit 64 bits fails with a Database error and changes nothing; the push route's reader
// refuses it before it gets here.
Result<std::uint64_t> set_whatsapp_window_expiry(Database& db, std::string_view chat_id, std::int64_t observed_at_ms);

// Stores the hook's version on every active Hermes route that holds none or another one; the rows
// changed (0 when every route holds it already).
Result<std::uint64_t> record_hermes_version(Database& db, std::string_view version);

// Deletes every route of `host` on `platform`, whatever its chat, and then compacts the file with
// VACUUM when a row went (best effort: its failure is ignored and the deletion stands). The number of
// rows deleted. Blocks for as long as the compaction takes: call it from the blocking pool.
Result<std::uint64_t> delete_push_routes(Database& db, std::string_view host, std::string_view platform);

// The queue statistics of one WhatsApp chat.
struct WhatsappQueueStatus {
  std::string chat_id_masked;
  std::int64_t pending_window_queue_depth = 0;  // rows not dropped
  std::optional<std::int64_t> oldest_pending_queued_at;
  std::int64_t queue_ttl_drops_last_24h = 0;  // dropped for age at or after now - 24 h
  std::int64_t queue_cap_drops_last_24h = 0;  // dropped for the cap, the same window
  bool operator==(const WhatsappQueueStatus&) const = default;
};

// Four single-row queries on push_queue_whatsapp, each under its own hold of the lock; the first
// failure ends it with its error.
Result<WhatsappQueueStatus> whatsapp_queue_status(Database& db, std::string_view chat_id,
                                                  const base::Clock& clock = base::system_clock());
// The same four queries on a connection the caller holds.
Result<WhatsappQueueStatus> whatsapp_queue_status(Connection& c, std::string_view chat_id,
                                                  const base::Clock& clock = base::system_clock());
// The members in field order, an absent oldest as null.
nlohmann::ordered_json whatsapp_queue_status_json(const WhatsappQueueStatus& status);

// A route as the push tools show it: host, platform, chat_id_masked, transport, registered_at,
// last_delivered_at, last_error, ipc_connected and whatsapp_window_state (null unless the platform
// is "whatsapp"; else "never_opened", "open" with expires_in_ms, or "closed" from the expiry on).
nlohmann::ordered_json push_route_json(const PushRoute& route, const base::Clock& clock = base::system_clock());

// "****" and the last four characters of the id (all of it when shorter): Unicode characters, an
// invalid byte counting as one.
std::string mask_chat_id(std::string_view chat_id);

// {"scope":<scope as a JSON string>}: "all" and "milestones_only" give the bytes a hand-written
// template would, and a scope holding a quote, a backslash or a control character still gives valid
// JSON whose "scope" reads back as the same text (invalid UTF-8 becomes U+FFFD). A caller with no
// scope passes "all".
std::string scope_json_for(std::string_view scope);

}  // namespace tavrel::agent
