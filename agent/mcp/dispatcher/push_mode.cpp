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

std::string_view push_delivery_mode_of(const Result<bool>& route_found, const std::optional<std::string>& last_poll,
                                       std::uint64_t now_unix, base::FunctionRef<ProbeAnswer()> host) {
  if (!route_found) return "not_configured";
  if (*route_found) return "native_push";
  if (last_poll && polled_recently(*last_poll, now_unix)) return "polling_fallback";
  return host() == ProbeAnswer::No ? "host_unsupported" : "not_configured";
}

boost::asio::awaitable<std::string_view> push_delivery_mode(AgentCore& core, const base::Clock& clock,
                                                            base::EnvReader env) {
  // One trip to the blocking pool for the reads and the file, which is read only when they leave
  // the answer to it.
  auto decide = base::spawn_blocking([&core, &clock, &env] {
    Database& db = *core.db;
    auto routes = list_push_routes(db);
    const Result<bool> route_found = routes ? Result<bool>(!routes->empty()) : Result<bool>(fail(routes.error()));
    std::optional<std::string> last_poll;
    if (route_found && !*route_found) {
      if (auto stored = metadata_get(db, "last_poll_at"); stored && *stored) last_poll = std::move(**stored);
    }
    auto host = [&env] { return read_host_detection(env); };
    return push_delivery_mode_of(route_found, last_poll, clock.unix_seconds_now(), host);
  });
  co_return co_await std::move(decide);
}

}  // namespace tavrel::agent::mcp
