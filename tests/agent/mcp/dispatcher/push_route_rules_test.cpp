/*
 * Pins the rules for a push route's chat id and the texts that explain push delivery to a user.
 * Chat id tables go through check_table, where verdict() turns acceptance or refusal into one
 * string, and the small builders above them hold the expected refusals. White space at the edges
 * is judged before any platform rule, and a platform name that does not match exactly gets the
 * general rule. The remaining tests cover hints, durations and the explanation for each mode. All
 * of it works on plain values, with no fixture or database.
 */
#include "agent/mcp/dispatcher/push_route_rules.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace tavrel::agent::mcp {
namespace {

// The verdict as one text: "ok" or the refusal.
std::string verdict(std::string_view platform, std::string_view chat_id) {
  auto checked = validate_chat_id(platform, chat_id);
  return checked ? "ok" : checked.error();
}

// The quoted argument is the offending character as the message shows it, quotes and escapes
// included, while the id is echoed raw. A tab is therefore named as '\t' but appears as a real tab
// after "got".
std::string discord_refusal(std::string_view quoted, std::string_view chat_id) {
  return "chat_id for discord must not contain " + std::string(quoted) +
         " (valid forms: bare username, `#channel`, `user:<snowflake>`, `channel:<snowflake>`, or raw channelId); "
         "got " +
         std::string(chat_id);
}

// An id made only of white space also has white space at its edges, but this text takes
// precedence: "   " is reported as empty.
const std::string kEmpty = "chat_id must not be empty or whitespace-only";
const std::string kEdges = "chat_id must not have leading/trailing whitespace";
const std::string kJustPrefix = "chat_id for discord must not be just a prefix (`#`, `user:`, `channel:`)";

std::string whatsapp_suffix(std::string_view id) {
  return "chat_id for whatsapp must be a bare phone number (no `@s.whatsapp.net` suffix); got " + std::string(id);
}
std::string whatsapp_phone(std::string_view id) {
  return "chat_id for whatsapp must be a phone number like `15551234567` (digits, optional leading `+`); got " +
         std::string(id);
}
// Unlike the WhatsApp rule, no leading plus is accepted here; the only sign allowed is a minus.
std::string telegram_numeric(std::string_view id) {
  return "chat_id for telegram must be a numeric chat id (negative allowed for groups/channels); got " +
         std::string(id);
}

struct ChatIdCase {
  const char* platform;
  std::string chat_id;
  std::string expected;
};

// Every row fails at the same source line, so the trace is what identifies it. The brackets make
// white space at the ends of an id visible.
void check_table(std::initializer_list<ChatIdCase> cases) {
  for (const ChatIdCase& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " [" + c.chat_id + "]");
    EXPECT_EQ(verdict(c.platform, c.chat_id), c.expected);
  }
}

// White space means Unicode white space: a lone U+3000 counts as empty and a leading U+00A0 as an
// edge. "user:" followed by U+2003 gets the edge text, not the one for a bare prefix, which shows
// that the edge check runs first.
TEST(ChatIdRules, WhiteSpaceAtTheEdgesOnAnyPlatform) {
  check_table({
      {"telegram", "", kEmpty},
      {"discord", "   ", kEmpty},
      {"slack", "\t\n", kEmpty},
      {"whatsapp", "\u3000", kEmpty},
      // Refused for the edge whatever the content, before any platform rule.
      {"telegram", " 123", kEdges},
      {"whatsapp", "15551234567 ", kEdges},
      {"discord", "#general\n", kEdges},
      {"slack", "\u00a0C012", kEdges},
      {"discord", "user:\u2003", kEdges},
  });
}

// The bare-prefix check looks at what is left after one removal. "user:#" leaves "#" and passes,
// while "user:" leaves nothing and is refused. In "user:a|b c" both the bar and the space are
// forbidden; the bar comes first and is named, and the message repeats the whole id with its
// prefix.
TEST(ChatIdRules, Discord) {
  check_table({
      {"discord", "#general", "ok"},
      {"discord", "user:123456789012345678", "ok"},
      {"discord", "channel:123456789012345678", "ok"},
      {"discord", "voreveru", "ok"},
      {"discord", "channel", "ok"},  // a bare name, no prefix
      {"discord", "1234567890", "ok"},
      // One prefix is removed, the first the id starts with; what follows it is a name.
      {"discord", "user:#", "ok"},
      {"discord", "#user:", "ok"},
      {"discord", "#", kJustPrefix},
      {"discord", "user:", kJustPrefix},
      {"discord", "channel:", kJustPrefix},
      {"discord", "team|ops", discord_refusal("'|'", "team|ops")},
      {"discord", "a;b", discord_refusal("';'", "a;b")},
      {"discord", "say\"hi\"", discord_refusal("'\"'", "say\"hi\"")},
      {"discord", "o'neil", discord_refusal(R"('\'')", "o'neil")},
      {"discord", "bob smith", discord_refusal("' '", "bob smith")},
      {"discord", "#bob\u00a0smith", discord_refusal(R"('\u{a0}')", "#bob\u00a0smith")},
      {"discord", "a\tb", discord_refusal(R"('\t')", "a\tb")},
      {"discord", "a\u2028b", discord_refusal(R"('\u{2028}')", "a\u2028b")},
      // The first forbidden character is the one named.
      {"discord", "user:a|b c", discord_refusal("'|'", "user:a|b c")},
  });
}

// One leading plus is dropped, then at least one ASCII digit and nothing else must remain. "++44"
// leaves "+44" and fails, and "+" leaves nothing. White space inside an id, as in "+44 20", gets
// the phone number text and not the general one about white space.
TEST(ChatIdRules, WhatsApp) {
  check_table({
      {"whatsapp", "15551234567", "ok"},
      {"whatsapp", "+15551234567", "ok"},
      {"whatsapp", "15551234567@s.whatsapp.net", whatsapp_suffix("15551234567@s.whatsapp.net")},
      // The suffix text comes before any digit check.
      {"whatsapp", "abc@g.us", whatsapp_suffix("abc@g.us")},
      {"whatsapp", "+", whatsapp_phone("+")},
      {"whatsapp", "+44 20", whatsapp_phone("+44 20")},
      {"whatsapp", "++44", whatsapp_phone("++44")},
      {"whatsapp", "44-20", whatsapp_phone("44-20")},
      {"whatsapp", "\u0661\u0662", whatsapp_phone("\u0661\u0662")},  // digits, but not ASCII ones
  });
}

// One minus is allowed, followed by at least one digit: "-100123" passes, "-" has no digits and
// "--5" has a second sign.
TEST(ChatIdRules, Telegram) {
  check_table({
      {"telegram", "1234567890", "ok"},
      {"telegram", "-100123", "ok"},
      {"telegram", "--5", telegram_numeric("--5")},
      {"telegram", "-", telegram_numeric("-")},
      {"telegram", "+5", telegram_numeric("+5")},
      {"telegram", "@channel", telegram_numeric("@channel")},
  });
}

// The general rule refuses only white space, so characters that Discord forbids pass here. "#" is
// accepted for "Discord" but is a bare prefix for "discord", and the trailing space in "telegram "
// is not trimmed away.
TEST(ChatIdRules, OtherPlatformsAndExactNames) {
  check_table({
      {"slack", "C012AB", "ok"},
      {"slack", "C012 AB", "chat_id must not contain whitespace; got C012 AB"},
      {"slack", "C012\u00a0AB", "chat_id must not contain whitespace; got C012\u00a0AB"},
      {"", "x|y;'z'", "ok"},
      // Platform names are compared exactly: these follow the general rule.
      {"Discord", "#", "ok"},
      {"WhatsApp", "a@b", "ok"},
      {"telegram ", "abc", "ok"},
  });
}

// Hints follow the same exact names as the validation, so "Telegram" gets the general hint that
// matches the rule applied to it.
TEST(ChatIdRules, Hints) {
  const struct {
    const char* platform;
    const char* hint;
  } cases[] = {
      {"discord", "username like `voreveru` or channel like `#general`"},
      {"whatsapp", "phone number: `15551234567` or `+15551234567`"},
      {"telegram", "numeric chat id: `1234567890` (negative for groups)"},
      {"slack", "non-empty, no whitespace"},
      {"Telegram", "non-empty, no whitespace"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_id_hint(c.platform), c.hint) << c.platform;
}

// Whole multiples of 24 are shown as days and the rest as hours: 48 gives 2 days, while 36 leaves
// 12 over and stays "36 hours". Zero is a multiple, hence "0 days". The singular is for exactly 1,
// so -24 reads "-1 days". Only the exact tag "zh-CN" selects Chinese. The lowest 64-bit value is
// no multiple of 24 and must print without being negated, since its positive counterpart does not
// fit.
TEST(PushTexts, HoursOrDays) {
  const struct {
    std::int64_t hours;
    const char* language;
    const char* text;
  } cases[] = {
      {1, "en", "1 hour"},         {2, "en", "2 hours"},        {24, "en", "1 day"},
      {48, "en", "2 days"},        {36, "en", "36 hours"},      {0, "en", "0 days"},
      {-24, "en", "-1 days"},      {-1, "en", "-1 hours"},      {-25, "en", "-25 hours"},
      {48, "zh-CN", "2 天"},       {5, "zh-CN", "5 小时"},      {24, "zh-CN", "1 天"},
      {-48, "zh-CN", "-2 天"},     {48, "zh-cn", "2 days"},     {1, "", "1 hour"},
      {INT64_MIN, "en", "-9223372036854775808 hours"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_hours_or_days(c.hours, c.language), c.text) << c.hours << " " << c.language;
  }
}

// The host changes the text only for the two not-configured modes; polling and unsupported read
// the same for each host. native_push needs no explanation, and an unknown mode, including one in
// the wrong case, gives no text instead of a guess.
TEST(PushTexts, ModeExplanationForEveryModeAndHost) {
  const std::string polling =
      "Push delivering via polling fallback (slower than native push). Check that the host agent is running and has "
      "send permissions.";
  const std::string unsupported =
      "Push not available: this host does not expose a supported send primitive. Use Claude Code hook support or an "
      "IM host with Hermes/OpenClaw push registration.";
  const std::string claude =
      "Push not configured for Claude Code. Re-run Tavrel install to add the Claude Code UserPromptSubmit hook; the "
      "hook reads the local Tavrel inbox and fails open.";
  const std::string im =
      "Push not configured for this IM host. Run tavrel_push_register_auto and paste the proof code in the IM chat "
      "to enable push notifications.";
  const std::string unknown =
      "Push not configured. For Claude Code, add the UserPromptSubmit hook; for IM hosts, run "
      "tavrel_push_register_auto and paste the proof code in chat.";
  const std::optional<std::string> none;
  const struct {
    const char* mode;
    std::optional<std::string> per_host[3];  // Claude Code, IM host, unknown host
  } cases[] = {
      {"polling_fallback", {polling, polling, polling}},
      {"host_unsupported", {unsupported, unsupported, unsupported}},
      {"not_configured", {claude, im, unknown}},
      {"push_not_configured", {claude, im, unknown}},
      {"native_push", {none, none, none}},
      {"Not_configured", {none, none, none}},
      {"", {none, none, none}},
  };
  // The order must match the columns of per_host, because one index selects both the host and its
  // expected text.
  const PushHostClass hosts[] = {PushHostClass::ClaudeCode, PushHostClass::ImHost, PushHostClass::Unknown};
  for (const auto& c : cases) {
    for (int h = 0; h < 3; ++h) {
      SCOPED_TRACE(std::string(c.mode) + " host " + std::to_string(h));
      const auto text = push_mode_explanation(c.mode, hosts[h]);
      // The result is converted to an optional string so both sides have one type and a missing
      // text stays distinct from an empty one.
      EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.per_host[h]);
    }
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
