#pragma once
// PushParams as JSON, the body of every notification: the writer used by the MCP channel and the
// daemon's event stream, the reader used on that stream by an mcp-server process, and the preview
// shortening applied to what it reads. Pure functions; safe from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/services/notification_events.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::notifications {

// The JSON names, in declaration order of the enums.
inline constexpr std::string_view kNotificationKindNames[] = {
    "new_message", "friend_request", "group_message",   "system",
    "unread_summary", "mobile_degraded", "mobile_refresh", "mobile_heartbeat",
};
inline constexpr std::string_view kNotificationPriorityNames[] = {"normal", "high", "low"};

std::string_view notification_kind_str(NotificationKind kind);
std::string_view notification_priority_str(NotificationPriority priority);

// An object with the fields in declaration order; an absent optional field is left out (never
// null), `type` and `priority` are their JSON names.
nlohmann::ordered_json push_params_to_json(const PushParams& params);

// Reads one JSON text as PushParams. Accepted: an object with `type`, `priority` and `timestamp`
// (other members skipped, an optional one may be null), or an array of exactly the eleven fields in
// order. `type` and `priority` are their exact names, as a string or as an object whose only member
// is that name with the value null. Any repeated member name, at any depth, refuses the text. The
// error is the strict reader's text with its place.
base::Expected<PushParams, std::string> read_push_params(std::string_view text);

inline constexpr std::size_t kPreviewMaxChars = 64;

// `text` unchanged when it has at most 64 characters (Unicode scalar values); otherwise its first
// 63 characters followed by "…". An invalid byte counts as one character.
std::string truncate_preview(std::string_view text);

}  // namespace tavrel::agent::notifications
