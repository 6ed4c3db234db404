#include "agent/mcp/dispatcher/push_mode.hpp"

#include <charconv>
#include <cstdint>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {

bool polled_recently(std::string_view stored, std::uint64_t now_unix) {
  std::string_view digits = stored;
  // from_chars takes a minus sign but not a plus sign.
  if (digits.starts_with('+') && !digits.substr(1).starts_with('-')) digits.remove_prefix(1);
  std::int64_t polled_at = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), polled_at);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) return false;
  if (polled_at >= 0) {
    // A poll ahead of now counts as recent.
    const auto at = static_cast<std::uint64_t>(polled_at);
    return at >= now_unix || now_unix - at < 301;
  }
  // Before 1970: the age is now plus the value's magnitude (taken without overflow).
  const std::uint64_t magnitude = static_cast<std::uint64_t>(-(polled_at + 1)) + 1;
  return magnitude < 301 && now_unix < 301 - magnitude;
}

boost::asio::awaitable<std::string_view> push_delivery_mode(AgentCore& core, const base::Clock& clock,
                                                            base::EnvReader env) {
  Database& db = *core.db;
  auto list = base::spawn_blocking([&db] { return list_push_routes(db); });
  auto routes = co_await std::move(list);
  if (!routes) co_return "not_configured";
  if (!routes->empty()) co_return "native_push";
  auto read_poll = base::spawn_blocking([&core] { return metadata_get(*core.database, "last_poll_at"); });
  auto last_poll = co_await std::move(read_poll);
  if (last_poll && *last_poll && polled_recently(**last_poll, clock.unix_seconds_now())) co_return "polling_fallback";
  auto detect = base::spawn_blocking([&env] { return read_host_detection(env); });
  const ProbeAnswer host = co_await std::move(detect);
  co_return host == ProbeAnswer::No ? "host_unsupported" : "not_configured";
}

}  // namespace tavrel::agent::mcp
