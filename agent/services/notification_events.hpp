#pragma once
// The records carried by the agent core's two broadcast channels: NotificationEvent on the
// notification channel and PushBusEvent on the push bus. Plain values; the notification service,
// its engine and the push routes give them their behaviour and JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tavrel::agent {

enum class NotificationPriority : std::uint8_t { Normal, High, Low };

enum class NotificationKind : std::uint8_t {
  NewMessage,
  FriendRequest,
  GroupMessage,
  System,
  UnreadSummary,
  MobileDegraded,
  MobileRefresh,
  MobileHeartbeat,
};

// The body of every notification; fields in their JSON key order.
struct PushParams {
  NotificationKind type = NotificationKind::NewMessage;
  std::optional<std::string> contact_name;
  std::optional<std::string> preview;
  std::optional<std::string> contact_tier;
  NotificationPriority priority = NotificationPriority::Normal;
  std::int64_t timestamp = 0;  // Unix seconds when built
  std::optional<std::string> message_id;
  std::optional<std::string> sender_id;
  std::optional<std::uint32_t> merged_count;
  std::optional<std::string> degraded_reason;
  std::optional<std::uint64_t> poll_interval_ms;
  bool operator==(const PushParams&) const = default;
};

struct McpNotification {
  PushParams params;
  std::string method;  // "notifications/tavrel/message" for everything built inside the system
  bool operator==(const McpNotification&) const = default;
};

struct NotificationNewMessage {
  std::string sender_id;
  std::string contact_name;
  std::string preview;
  std::string message_id;
  bool operator==(const NotificationNewMessage&) const = default;
};
struct NotificationText {
  std::string text;
  bool operator==(const NotificationText&) const = default;
};
struct NotificationSystem {
  std::string code;
  std::string message;
  bool operator==(const NotificationSystem&) const = default;
};

// Notification (sent only by the server-sent-events channel), NewMessage, Text, System.
using NotificationEvent = std::variant<McpNotification, NotificationNewMessage, NotificationText, NotificationSystem>;

struct NewInboxMessage {
  std::string message_id;
  std::string contact_id;
  std::string contact_alias;
  std::string content_type;
  std::string preview_text;
  std::optional<std::string> milestone;
  bool operator==(const NewInboxMessage&) const = default;
};

struct SkillAutoshareDetected {
  std::string skill_name;
  std::string skill_path;
  std::string change_kind;
  std::uint32_t target_count = 0;
  bool operator==(const SkillAutoshareDetected&) const = default;
};

struct PushBusEvent {
  std::variant<NewInboxMessage, SkillAutoshareDetected> kind;
  std::int64_t timestamp_ms = 0;  // Unix milliseconds when raised
  bool operator==(const PushBusEvent&) const = default;
};

inline constexpr std::size_t kNotificationChannelCapacity = 256;
inline constexpr std::size_t kPushBusCapacity = 1024;

}  // namespace tavrel::agent
