/*
 * Puts a notification back on the broadcast and judges success by the number of open streams, not
 * by the send. The outcome sets available_ and the failure count, which steer later offers and
 * warnings.
 */
#include "agent/notifications/channels/sse.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "base/log/log.hpp"

namespace tavrel::agent::notifications {

SseChannel::SseChannel(base::BroadcastSender<NotificationEvent> sender,
                       std::shared_ptr<std::atomic<std::uint32_t>> streams)
    : sender_(std::move(sender)), streams_(std::move(streams)) {}

bool SseChannel::send(const McpNotification& notification) {
  const std::uint32_t open_streams = streams_->load();
  // A broadcast with no receiver at all drops the event; that alone says nothing about the streams.
  (void)sender_.send(NotificationEvent(std::in_place_type<McpNotification>, notification));
  if (open_streams > 0) {
    available_.store(true);
    consecutive_failures_.store(0);
    return true;
  }
  // fetch_add returns the old value, so the first failure yields 1 and warns, as do 10, 20 and so
  // on. A delivery that finds a stream resets the count to 0.
  const std::uint32_t failures = consecutive_failures_.fetch_add(1) + 1;
  available_.store(false);
  if (failures == 1) {
    base::log::warn(kSseLogTarget, "SSE channel: no active subscribers, entering degraded state");
  } else if (failures % 10 == 0) {
    base::log::warn(kSseLogTarget, fmt::format("SSE channel: {} consecutive failures, still no subscribers", failures));
  }
  return false;
}

boost::asio::awaitable<Result<bool>> SseChannel::deliver(const McpNotification& notification) {
  co_return send(notification);
}

// The live count lets a degraded channel be offered notifications again as soon as a stream opens,
// before a delivery has set available_ back.
bool SseChannel::is_available() const { return streams_->load() > 0 || available_.load(); }

}  // namespace tavrel::agent::notifications
