#pragma once
// NotificationService: announces new messages and system events on the notification channel that
// the notification engine follows. A send while nobody listens is dropped and is not an error.
// Thread-safe: the channel has its own lock; the service holds no other state.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "agent/core/error.hpp"
#include "agent/services/notification_events.hpp"
#include "base/runtime/broadcast.hpp"

namespace tavrel::agent {

class NotificationService {
 public:
  explicit NotificationService(base::BroadcastSender<NotificationEvent> sender) : sender_(std::move(sender)) {}

  boost::asio::awaitable<Result<void>> notify_new_message(std::string contact_id, std::string contact_label,
                                                          std::string preview, std::string message_id);
  // A plain text for the user (the engine shows it as a friend request); nothing in the agent
  // announces one yet.
  boost::asio::awaitable<Result<void>> notify_text(std::string text);
  boost::asio::awaitable<Result<void>> notify_system(std::string code, std::string message);
  // A receiver that sees every event sent after this call.
  base::BroadcastReceiver<NotificationEvent> subscribe() const { return sender_.subscribe(); }

 private:
  const base::BroadcastSender<NotificationEvent> sender_;
};

}  // namespace tavrel::agent
