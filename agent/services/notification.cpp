/*
 * Wraps each announcement in its own event record and hands it to the broadcast sender. The
 * coroutines suspend nowhere and report success whatever the send did; the send runs once the
 * returned awaitable is awaited.
 */
#include "agent/services/notification.hpp"

namespace tavrel::agent {

boost::asio::awaitable<Result<void>> NotificationService::notify_new_message(std::string contact_id,
                                                                             std::string contact_label,
                                                                             std::string preview,
                                                                             std::string message_id) {
  // All four fields are strings filled by position, so their order must match the struct.
  sender_.send(NotificationNewMessage{std::move(contact_id), std::move(contact_label), std::move(preview),
                                      std::move(message_id)});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> NotificationService::notify_text(std::string text) {
  sender_.send(NotificationText{std::move(text)});
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> NotificationService::notify_system(std::string code, std::string message) {
  sender_.send(NotificationSystem{std::move(code), std::move(message)});
  co_return Result<void>{};
}

}  // namespace tavrel::agent
