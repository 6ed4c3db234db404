#pragma once
// The two server-sent-event streams of the IPC API share their framing ("event: {name}", "data:
// {one line of JSON}", an empty line), the keep-alive comment ":" after 15 quiet seconds, and the
// lagged event of a follower that fell behind its broadcast. This file holds that and
// `/api/v1/events`, which forwards the SSE channel's notifications to every mcp-server process.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/strand.hpp"
#include "base/time.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel::zizaru {

inline constexpr std::chrono::seconds kSseKeepAliveEvery{15};
inline constexpr std::string_view kSseKeepAlive = ":\n\n";

std::string sse_event(std::string_view name, std::string_view data);
// name "system", data {"type":"lagged","skipped":N}
std::string sse_lagged_event(std::uint64_t skipped);

// What the keep-alive alarm of a stream shares with its loop; both run on the stream's strand, and
// the loop's offer moves `quiet_until` from the sending thread.
struct SseWake {
  boost::asio::cancellation_signal interrupt;  // ends the loop's pending receive
  bool waiting = false;                        // the loop is in a receive
  std::atomic<base::SteadyTime> quiet_until{};  // the next keep-alive is due then, unless a write comes first
};

// While the loop of follow_broadcast waits, an item that arrives is framed and written by the
// thread that sends it, as far as the connection takes it at once: waking the loop on its own
// thread, for an item it would only frame and write, cost more than the write. What the
// connection does not take now (a slow follower), a keep-alive that is due, a lagged or closed
// broadcast: all go to the loop as before, in the same order.
template <class T, class Frame>
struct SseOffer {
  Frame& frame;
  SseWriter& writer;
  base::Clock& clock;
  SseWake& wake;

  static base::BroadcastOffer take(void* context, const T& item) {
    auto& self = *static_cast<SseOffer*>(context);
    const base::SteadyTime now = self.clock.steady_now();
    if (now >= self.wake.quiet_until.load()) return base::BroadcastOffer::kDeclined;  // the keep-alive first
    const std::optional<std::string> bytes = self.frame(item);
    if (!bytes) return base::BroadcastOffer::kTaken;  // an item the stream skips
    switch (self.writer.write_at_once(*bytes)) {
      case WrittenAtOnce::kNothing:
        return base::BroadcastOffer::kDeclined;
      case WrittenAtOnce::kAll:
        self.wake.quiet_until.store(now + kSseKeepAliveEvery);
        return base::BroadcastOffer::kTaken;
      case WrittenAtOnce::kPart:
        self.wake.quiet_until.store(now + kSseKeepAliveEvery);
        return base::BroadcastOffer::kTakenWake;
    }
    return base::BroadcastOffer::kDeclined;
  }
};

// Wakes the loop of follow_broadcast when a keep-alive falls due or the stream ends; the loop
// looks at both itself. It sleeps on the keep-alive time alone, so an item passes without
// touching a timer: a race of the receive against a sleep and the end on every item built three
// coroutines and threw two cancellations per follower, which cost far more than the item's write.
boost::asio::awaitable<void> sse_keep_alive_alarm(SseWriter& writer, base::Clock& clock, SseWake& wake);

template <class T, class Frame>
boost::asio::awaitable<void> follow_broadcast_loop(base::BroadcastReceiver<T>& receiver, SseWriter& writer,
                                                   base::Clock& clock, Frame& frame, SseWake& wake) {
  namespace asio = boost::asio;
  SseOffer<T, Frame> offer{frame, writer, clock, wake};
  for (;;) {
    if (writer.ended().is_cancelled()) co_return;
    std::optional<std::string> bytes;
    if (clock.steady_now() >= wake.quiet_until.load()) {
      bytes.emplace(kSseKeepAlive);
    } else {
      auto item = receiver.try_receive();
      if (!item) {
        // A receive the alarm interrupts takes nothing: the item stays for the next one.
        wake.waiting = true;
        auto received = co_await receiver.async_receive_offering(
            {&SseOffer<T, Frame>::take, &offer},
            asio::bind_cancellation_slot(wake.interrupt.slot(), asio::as_tuple(asio::use_awaitable)));
        wake.waiting = false;
        wake.interrupt.slot().clear();
        if (std::get<0>(received) == asio::error::would_block) {
          // The sending thread wrote part of an item; the rest goes before anything else.
          const bool flushed = co_await writer.flush();
          if (!flushed) co_return;
          continue;
        }
        if (std::get<0>(received)) continue;  // the keep-alive or the end: both looked at above
        item = std::move(std::get<1>(received));
      }
      if (*item) {
        bytes = frame(**item);
      } else if (item->error().kind == base::BroadcastError::kLagged) {
        bytes = sse_lagged_event(item->error().skipped);
      } else {
        co_return;  // the broadcast closed
      }
    }
    if (!bytes) continue;
    // Counted from the start of the write: a follower that has read the bytes never sees the next
    // keep-alive later than 15 s after them.
    wake.quiet_until.store(clock.steady_now() + kSseKeepAliveEvery);
    if (!co_await writer.write(*bytes)) co_return;
  }
}

// Writes what `receiver` gets until the broadcast closes, a write fails or the writer's stream
// ends (the follower left, the listener stops). `frame(item)` gives the bytes of an item, or
// nothing for an item the stream skips. A keep-alive comment goes out whenever 15 s on `clock`
// pass with nothing written; each write restarts the 15 s. Runs on the stream's strand.
template <class T, class Frame>
boost::asio::awaitable<void> follow_broadcast(base::BroadcastReceiver<T>& receiver, SseWriter& writer,
                                              base::Clock& clock, Frame frame) {
  using namespace boost::asio::experimental::awaitable_operators;
  SseWake wake;
  wake.quiet_until.store(clock.steady_now() + kSseKeepAliveEvery);
  // The alarm never ends by itself: once the loop returns, the race stops it.
  (void)co_await base::on_strand(follow_broadcast_loop(receiver, writer, clock, frame, wake) ||
                                 sse_keep_alive_alarm(writer, clock, wake));
}

// The bytes of the notification broadcast's items as /api/v1/events writes them: the kind's JSON
// name and its PushParams for a Notification event, nothing for the service's other events. Every
// follower receives its own copy of an item, and building and dumping its JSON once per follower
// was most of the cost of a fan-out, so the last notification framed is kept with its bytes for
// the other followers; the bytes depend on the notification alone. One per router, shared by its
// followers; thread-safe.
class NotificationFrames {
 public:
  std::optional<std::string> frame(const agent::NotificationEvent& event);

 private:
  std::mutex mutex_;
  std::optional<agent::McpNotification> last_;  // guarded by mutex_
  std::string last_bytes_;                      // guarded by mutex_
};

// GET /api/v1/events: a new receiver on the notification broadcast and one more in the core's
// event_stream_count, both given back when the stream ends or is never run. Writes each
// Notification event as the kind's JSON name and its PushParams (framed through `frames`); skips
// the service's other events.
RouterResult events_sse(std::shared_ptr<agent::AgentCore> core, base::Clock& clock,
                        std::shared_ptr<NotificationFrames> frames);

}  // namespace tavrel::zizaru
