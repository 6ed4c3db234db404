#pragma once
// The two server-sent-event streams of the IPC API share their framing ("event: {name}", "data:
// {one line of JSON}", an empty line), the keep-alive comment ":" after 15 quiet seconds, and the
// lagged event of a follower that fell behind its broadcast. This file holds that and
// `/api/v1/events`, which forwards the SSE channel's notifications to every mcp-server process.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/time.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

inline constexpr std::chrono::seconds kSseKeepAliveEvery{15};
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

std::string sse_event(std::string_view name, std::string_view data);
// name "system", data {"type":"lagged","skipped":N}
std::string sse_lagged_event(std::uint64_t skipped);

// Writes what `receiver` gets until the broadcast closes, a write fails or the writer's stream
// ends (the follower left, the listener stops). `frame(item)` gives the bytes of an item, or
// nothing for an item the stream skips. A keep-alive comment goes out whenever 15 s on `clock`
// pass with nothing written; each write restarts the 15 s.
template <class T, class Frame>
boost::asio::awaitable<void> follow_broadcast(base::BroadcastReceiver<T>& receiver, SseWriter& writer,
                                              base::Clock& clock, Frame frame) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto quiet_until = clock.steady_now() + kSseKeepAliveEvery;
  while (!writer.ended().is_cancelled()) {
    auto next = co_await (receiver.receive() || clock.sleep_until(quiet_until) || writer.ended().cancelled());
    std::optional<std::string> bytes;
    if (next.index() == 2) co_return;
    if (next.index() == 1) {
      bytes.emplace(kSseKeepAlive);
    } else {
      auto& item = std::get<0>(next);
      if (item) {
        bytes = frame(*item);
      } else if (item.error().kind == base::BroadcastError::kLagged) {
        bytes = sse_lagged_event(item.error().skipped);
      } else {
        co_return;  // the broadcast closed
      }
    }
    if (!bytes) continue;
    // Counted from the start of the write: a follower that has read the bytes never sees the next
    // keep-alive later than 15 s after them.
    const auto written_at = clock.steady_now();
    if (!co_await writer.write(*bytes)) co_return;
    quiet_until = written_at + kSseKeepAliveEvery;
  }
}

// GET /api/v1/events: a new receiver on the notification broadcast and one more in the core's
// event_stream_count, both given back when the stream ends or is never run. Writes each
// Notification event as the kind's JSON name and its PushParams; skips the service's other
// events.
RouterResult events_sse(std::shared_ptr<agent::AgentCore> core, base::Clock& clock);

}  // namespace tavrel::zizaru
