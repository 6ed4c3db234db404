/*
 * Serves the push bus to one follower as server-sent events. push_subscribe_sse checks the token,
 * takes the bus's exclusive receiver, stores the hook version if the User-Agent gives one, and
 * only then returns a stream whose body turns events into frames. The receiver sits in a shared
 * optional that the stream's closure also holds, so it is given back when the body finishes, or
 * when an answer that never ran is destroyed.
 */
#include "zizaru/ipc/push_stream.hpp"

#include <nlohmann/json.hpp>

#include "agent/push/push_bus.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/log/log.hpp"
#include "zizaru/ipc/bearer.hpp"
#include "zizaru/ipc/event_stream.hpp"
#include "zizaru/ipc/push_routes.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kTarget = "tavrel_zizaru::ipc";
constexpr std::string_view kHookPrefix = "tavrel-hermes-hook/";
constexpr std::size_t kMaxVersionBytes = 32;

bool is_space_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

using PushReceiver = base::BroadcastReceiver<agent::PushBusEvent>;

// By default dump throws on text that is not UTF-8; with replace the bad bytes become U+FFFD, so
// such an event still goes out.
std::optional<std::string> push_frame(const agent::PushBusEvent& event) {
  return sse_event("push", agent::push_bus_event_json(event).dump(-1, ' ', false,
                                                                  nlohmann::ordered_json::error_handler_t::replace));
}

boost::asio::awaitable<void> push_event_stream(std::shared_ptr<std::optional<PushReceiver>> receiver,
                                               SseWriter& writer, base::Clock& clock) {
  co_await follow_broadcast(**receiver, writer, clock, push_frame);
  // The closure in the SseStream shares this pointer, so merely leaving this function would keep
  // the receiver alive for as long as that closure exists.
  receiver->reset();  // the bus has no follower again at once
}

// A failed write is logged and goes no further: the follower still gets its stream. Zero updated
// rows is a normal outcome and logs nothing.
boost::asio::awaitable<void> record_version(const std::shared_ptr<agent::Database>& db, const std::string& version) {
  auto record = [&db, &version] { return agent::record_hermes_version(*db, version); };
  const auto recorded = co_await agent::sql::blocking(record);
  if (!recorded) {
    base::log::warn(kTarget, "push_subscribe_sse: failed to persist hermes_version_at_register",
                    {{"error", recorded.error().display()}});
  } else if (*recorded > 0) {
    base::log::info(kTarget, "push_subscribe_sse: wrote hermes_version_at_register from subscriber User-Agent",
                    {{"hermes_version", version}, {"rows_updated", *recorded}});
  }
}

}  // namespace

// For example "tavrel-hermes-hook/1.4.2 linux" gives "1.4.2": the prefix goes, then the word ends
// at the first space.
std::optional<std::string> hermes_hook_version(const std::optional<std::string>& user_agent) {
  if (!user_agent) return std::nullopt;
  std::string_view value = *user_agent;
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  }
  while (!value.empty() && is_space_char(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space_char(value.back())) value.remove_suffix(1);
  if (!value.starts_with(kHookPrefix)) return std::nullopt;
  value.remove_prefix(kHookPrefix.size());
  while (!value.empty() && is_space_char(value.front())) value.remove_prefix(1);
  std::size_t end = 0;
  while (end < value.size() && !is_space_char(value[end])) ++end;
  // A word of 33 bytes is refused whole, not cut to 32, so a shortened version is never stored.
  if (end == 0 || end > kMaxVersionBytes) return std::nullopt;
  return std::string(value.substr(0, end));
}

boost::asio::awaitable<RouterResult> push_subscribe_sse(std::shared_ptr<agent::AgentCore> core,
                                                        const IpcRequest& request, std::filesystem::path data_dir,
                                                        base::Clock& clock) {
  if (!check_ipc_bearer(request.authorization, data_dir)) {
    co_return push_error(401, 1001, "push SSE bearer auth failed (M1)");
  }
  // Taken before anything else happens, so that two subscribes can never both pass.
  auto receiver = std::make_shared<std::optional<PushReceiver>>(core->push_bus->try_subscribe_exclusive());
  if (!receiver->has_value()) {
    co_return push_error(409, 4009,
                         "push SSE already has an active subscriber (M2 single-subscriber-per-host). Disconnect it "
                         "first via launchctl unload / systemctl --user stop tavrel-push-ipc.");
  }
  // Awaited before the stream is returned, so the follower's answer waits for this write.
  if (const auto version = hermes_hook_version(request.user_agent)) co_await record_version(core->db, *version);
  co_return SseStream{[receiver, &clock](SseWriter& writer) { return push_event_stream(receiver, writer, clock); }};
}

}  // namespace tavrel::zizaru
