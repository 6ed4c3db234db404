#pragma once
// SseChannel: the channel "sse" of the daemon, which hands notifications to the mcp-server
// processes by putting each back on the agent core's notification broadcast as a Notification
// event; every open /api/v1/events stream forwards it to its process. Whether anybody listens is
// read from the count of open streams, not from the send: the engine's own receiver is always there.
//
// Healthy (the start, and after a delivery that found a stream) or degraded (after one that found
// none): the first delivery without a stream warns, and so does every tenth one in a row after it.
// Thread-safe: deliver and is_available may run on any thread at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/notifications/channel.hpp"
#include "base/runtime/broadcast.hpp"

namespace tavrel::agent::notifications {

inline constexpr std::string_view kSseLogTarget = "tavrel_agent::notifications::channels::sse";

class SseChannel final : public NotificationChannel {
 public:
  // Over the agent core's sending side and its count of open /api/v1/events streams (which the
  // streams raise and lower).
  SseChannel(base::BroadcastSender<NotificationEvent> sender, std::shared_ptr<std::atomic<std::uint32_t>> streams);

  // Sends the notification on the broadcast whatever the count; true when a stream was open as it
  // was sent (even if that stream ends before it reads it), false otherwise. Never an error.
  boost::asio::awaitable<Result<bool>> deliver(const McpNotification& notification) override;
  // True while a stream is open, else while the last delivery found one.
  bool is_available() const override;
  std::string_view name() const override { return "sse"; }

 private:
  // The count decides the outcome; it is read before the send.
  bool send(const McpNotification& notification);

  const base::BroadcastSender<NotificationEvent> sender_;
  const std::shared_ptr<std::atomic<std::uint32_t>> streams_;
  std::atomic<std::uint32_t> consecutive_failures_{0};
  std::atomic<bool> available_{true};
};

}  // namespace tavrel::agent::notifications
