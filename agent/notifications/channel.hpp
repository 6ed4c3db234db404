#pragma once
// NotificationChannel: one output of notifications (the host's MCP stream, desktop notifications,
// the daemon's event stream, ...). The notification engine offers each notification to its
// channels in order; the mcp-server's daemon event bridge delivers through the MCP channel alone.
// Implementations say themselves from which threads they may be used.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/core/error.hpp"
#include "agent/services/notification_events.hpp"

namespace tavrel::agent::notifications {

class NotificationChannel {
 public:
  virtual ~NotificationChannel() = default;

  // true: delivered; false: not delivered (the channel declined it or could not write it), so the
  // engine tries its fallback; an AgentError: the channel failed, which the engine logs. The
  // notification is borrowed until the delivery completes.
  virtual boost::asio::awaitable<Result<bool>> deliver(const McpNotification& notification) = 0;
  // Whether the channel can take a notification now.
  virtual bool is_available() const = 0;
  // The channel's fixed name, as the engine logs it.
  virtual std::string_view name() const = 0;
};

}  // namespace tavrel::agent::notifications
