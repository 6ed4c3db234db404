#pragma once
// The rules a push route's chat id must meet before the route is registered, the format hint shown
// with a refusal, the sentence explaining a push delivery mode, and a duration in hours or days for
// the push texts. Pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace tavrel::agent::mcp {

// The example numbers the WhatsApp and Telegram texts show.
inline constexpr std::string_view kWhatsAppExamplePhone = "15551234567";
inline constexpr std::string_view kTelegramExampleChatId = "1234567890";
// The domain WhatsApp appends to its own user ids; a route wants the bare number.
inline constexpr std::string_view kWhatsAppUserSuffix = "@s.whatsapp.net";

// Checks `chat_id` for `platform` ("discord", "whatsapp", "telegram", compared exactly; any other
// name follows the general rule). The error is the refusal's text, which quotes the id as given.
base::Expected<void, std::string> validate_chat_id(std::string_view platform, std::string_view chat_id);

// The format a platform's chat ids take, for the refusal's hint.
std::string chat_id_hint(std::string_view platform);

// The kind of host a not-configured explanation addresses.
enum class PushHostClass : std::uint8_t { ClaudeCode = 0, ImHost = 1, Unknown = 2 };

// The sentence for a push delivery mode as the status answers report it; none for a mode that needs
// no explanation.
std::optional<std::string_view> push_mode_explanation(std::string_view mode, PushHostClass host);

// `hours` as whole days when it is a multiple of 24, else as hours: "1 day", "2 days", "36 hours",
// "1 hour"; for the language "zh-CN" "2 天", "5 小时".
std::string format_hours_or_days(std::int64_t hours, std::string_view language);

}  // namespace tavrel::agent::mcp
