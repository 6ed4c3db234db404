#pragma once
// The push routes of this agent: which IM chats a host's push hook carries new-message events into.
// Only the reader lives here. Synchronous: it holds the database lock for its one statement; call
// it from the blocking pool.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"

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

// Every active route, newest registration first, of every host and platform. A NULL in
// cron_interval_s, registered_at or ipc_connected, or a text column holding something else, fails
// the whole listing with the database error.
Result<std::vector<PushRoute>> list_push_routes(Database& db);

}  // namespace tavrel::agent
