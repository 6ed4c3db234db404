/*
 * Decides whether a chat id suits its platform and words the texts around push setup.
 * validate_chat_id first refuses blank or padded ids, then hands over to one platform's rule or to
 * the general ban on white space; the first broken rule supplies the refusal text. The Discord and
 * general rules walk whole UTF-8 characters, so that white space beyond ASCII is found, while the
 * WhatsApp and Telegram rules compare bytes, as they accept only ASCII digits after an optional
 * sign. No state is kept between calls.
 */
#include "agent/mcp/dispatcher/push_route_rules.hpp"

#include <fmt/format.h>

#include <initializer_list>

#include "agent/identity/unicode_text.hpp"
#include "agent/security/unicode.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

using Verdict = base::Expected<void, std::string>;

Verdict refuse(std::string text) { return base::unexpected(std::move(text)); }

// One character of `text` at `offset`: its code point and its bytes. A byte that starts no
// well-formed sequence stands for itself, so that no input stops the walk.
struct Character {
  std::uint32_t code_point = 0;
  // A view into the walked text, valid only as long as that text. Walkers advance by its size, so
  // it must not be empty or they would loop forever.
  std::string_view bytes;
};

// Needs offset below text.size(), which the loops' conditions ensure. For the bytes 'a', 0xFF, 'b'
// at offset 1 it gives U+FFFD with the single byte 0xFF, and the walk goes on at 'b'.
Character next_character(std::string_view text, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  std::uint32_t cp = 0;
  const std::size_t length = base::utf8_sequence_length(p, end, cp);
  if (length == 0) return {0xFFFD, text.substr(offset, 1)};
  return {cp, text.substr(offset, length)};
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Character c = next_character(text, i);
    if (security::is_unicode_space(c.code_point)) return true;
    i += c.bytes.size();
  }
  return false;
}

bool all_ascii_digits(std::string_view text) {
  // This also refuses a lone "+" or "-", which leaves nothing once the caller has taken off the
  // sign.
  if (text.empty()) return false;
  for (char c : text) {
    // Digits of other scripts fail too: their UTF-8 bytes lie outside '0' to '9' whether char is
    // signed or not.
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A character as it appears between apostrophes in a message: the apostrophe, tab, line feed and
// carriage return with a backslash; the space as itself; every other white-space character as
// \u{hex}, since it would not be seen.
std::string quoted_character(const Character& c) {
  switch (c.code_point) {
    case '\'': return R"('\'')";
    case '\t': return R"('\t')";
    case '\n': return R"('\n')";
    case '\r': return R"('\r')";
    case ' ': return "' '";
    default: break;
  }
  if (security::is_unicode_space(c.code_point)) return fmt::format("'\\u{{{:x}}}'", c.code_point);
  // Prints the original bytes, not the code point, so a malformed byte is passed on as it came.
  return fmt::format("'{}'", c.bytes);
}

bool discord_forbidden(std::uint32_t cp) {
  return cp == '"' || cp == '\'' || cp == ';' || cp == '|' || security::is_unicode_space(cp);
}

Verdict validate_discord(std::string_view chat_id) {
  std::string_view rest = chat_id;
  // At most one prefix comes off, since the loop stops at the first match: "channel:42" leaves
  // "42", and "#" leaves nothing, which the next check refuses.
  for (std::string_view prefix : {"user:", "channel:", "#"}) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  if (rest.empty()) return refuse("chat_id for discord must not be just a prefix (`#`, `user:`, `channel:`)");
  for (std::size_t i = 0; i < rest.size();) {
    const Character c = next_character(rest, i);
    if (discord_forbidden(c.code_point)) {
      // Names the first forbidden character only, but quotes the whole id with its prefix.
      return refuse(fmt::format("chat_id for discord must not contain {} (valid forms: bare username, `#channel`, "
                                "`user:<snowflake>`, `channel:<snowflake>`, or raw channelId); got {}",
                                quoted_character(c), chat_id));
    }
    i += c.bytes.size();
  }
  return {};
}

Verdict validate_whatsapp(std::string_view chat_id) {
  // The digit check below would refuse an '@' as well; testing it first gives a pasted WhatsApp
  // user id the message that names the suffix.
  if (chat_id.find('@') != std::string_view::npos) {
    return refuse(fmt::format("chat_id for whatsapp must be a bare phone number (no `{}` suffix); got {}",
                              kWhatsAppUserSuffix, chat_id));
  }
  std::string_view digits = chat_id;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!all_ascii_digits(digits)) {
    return refuse(fmt::format("chat_id for whatsapp must be a phone number like `{}` (digits, optional leading "
                              "`+`); got {}",
                              kWhatsAppExamplePhone, chat_id));
  }
  return {};
}

Verdict validate_telegram(std::string_view chat_id) {
  std::string_view digits = chat_id;
  // Only a minus sign is taken off here, so "-1234567890" passes while "+1234567890" and "--5"
  // fail.
  if (digits.starts_with('-')) digits.remove_prefix(1);
  if (!all_ascii_digits(digits)) {
    return refuse(fmt::format(
        "chat_id for telegram must be a numeric chat id (negative allowed for groups/channels); got {}", chat_id));
  }
  return {};
}

}  // namespace

Verdict validate_chat_id(std::string_view platform, std::string_view chat_id) {
  // Trimming serves only the two checks below; the id is never altered. A difference in size means
  // white space at an edge, so past these checks chat_id equals its trimmed form.
  const std::string_view trimmed = trim_unicode_whitespace(chat_id);
  if (trimmed.empty()) return refuse("chat_id must not be empty or whitespace-only");
  if (trimmed.size() != chat_id.size()) return refuse("chat_id must not have leading/trailing whitespace");
  if (platform == "discord") return validate_discord(chat_id);
  if (platform == "whatsapp") return validate_whatsapp(chat_id);
  if (platform == "telegram") return validate_telegram(chat_id);
  if (contains_white_space(chat_id)) return refuse(fmt::format("chat_id must not contain whitespace; got {}", chat_id));
  return {};
}

std::string chat_id_hint(std::string_view platform) {
  if (platform == "discord") return "username like `voreveru` or channel like `#general`";
  // Argument 0 is used twice, to show the same number with and without the plus sign.
  if (platform == "whatsapp") return fmt::format("phone number: `{0}` or `+{0}`", kWhatsAppExamplePhone);
  if (platform == "telegram") return fmt::format("numeric chat id: `{}` (negative for groups)", kTelegramExampleChatId);
  return "non-empty, no whitespace";
}

std::optional<std::string_view> push_mode_explanation(std::string_view mode, PushHostClass host) {
  // This mode and the next get the same sentence for every host class; host matters only for the
  // not-configured modes.
  if (mode == "polling_fallback") {
    return "Push delivering via polling fallback (slower than native push). Check that the host agent is running "
           "and has send permissions.";
  }
  if (mode == "host_unsupported") {
    return "Push not available: this host does not expose a supported send primitive. Use Claude Code hook support "
           "or an IM host with Hermes/OpenClaw push registration.";
  }
  // Both spellings mean the same here. Any other mode, "native_push" among them, has no
  // explanation.
  if (mode != "not_configured" && mode != "push_not_configured") return std::nullopt;
  switch (host) {
    case PushHostClass::ClaudeCode:
      return "Push not configured for Claude Code. Re-run Tavrel install to add the Claude Code UserPromptSubmit "
             "hook; the hook reads the local Tavrel inbox and fails open.";
    case PushHostClass::ImHost:
      return "Push not configured for this IM host. Run tavrel_push_register_auto and paste the proof code in the "
             "IM chat to enable push notifications.";
    // Leaves the switch for the general sentence below, which covers both kinds of host.
    case PushHostClass::Unknown: break;
  }
  return "Push not configured. For Claude Code, add the UserPromptSubmit hook; for IM hosts, run "
         "tavrel_push_register_auto and paste the proof code in chat.";
}

std::string format_hours_or_days(std::int64_t hours, std::string_view language) {
  // Zero counts as whole days and gives "0 days"; 36 leaves a remainder of 12 and stays in hours.
  // The truncated quotient below is used only when there is no remainder.
  const bool whole_days = hours % 24 == 0;
  const std::int64_t days = hours / 24;
  if (language == "zh-CN") return whole_days ? fmt::format("{} 天", days) : fmt::format("{} 小时", hours);
  if (whole_days) return fmt::format("{} {}", days, days == 1 ? "day" : "days");
  return fmt::format("{} {}", hours, hours == 1 ? "hour" : "hours");
}

}  // namespace tavrel::agent::mcp
