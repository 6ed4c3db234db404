/*
 * Handlers for the local identity, the output language and two stored switches, unified identity
 * and telemetry. Identity calls go through the identity service; the settings are rows of the
 * metadata table, read and written on the blocking pool while the coroutine waits. The handlers
 * keep nothing between calls. Rollback and the telemetry tools only store a flag and do not switch
 * the running process, which is why their answers speak of a restart.
 */
#include <fmt/format.h>

#include <array>
#include <utility>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/people_tools.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kIdNote =
    "Tavrel ID is a personal identifier. It CANNOT be used to search or add friends. To add friends, generate an "
    "invite link or pairing code.";
constexpr std::string_view kDefaultName = "Tavrel User";
constexpr std::string_view kDisplayNameNote =
    "This name is shown to contacts on invites and outbound messages unless they set a private alias for you in "
    "their address book.";
constexpr std::string_view kRollbackNextSteps =
    "Restart all MCP hosts (OpenClaw/Claude Desktop/Hermes/Cursor/Codex) so they re-init per-host caches in legacy "
    "mode. To re-enable unified mode, set the metadata flag back to 'true' via SQL or future tavrel_identity_unify "
    "tool.";
constexpr std::string_view kOptinHint =
    "Default OFF; opt-in is per-device + content-blind per ADR-047. Restart the daemon to start exporting. "
    "Reversible via tavrel_telemetry_optout.";
constexpr std::string_view kOptoutHint = "Telemetry will go dormant on next daemon restart.";

// Row keys in the metadata table, so they are part of the stored data. If the locale key were
// renamed, an existing row would no longer be found and the language would read as "en" until it
// was set again.
constexpr std::string_view kLocaleKey = "preferred_locale";
constexpr std::string_view kOptinKey = "telemetry_otlp_optin";
constexpr std::string_view kEndpointKey = "telemetry_otlp_endpoint";

// Maps a spelling that is accepted as input to the code that gets stored; "en-GB" is stored as
// "en" and "zh-Hans" as "zh-CN".
struct LocaleAlias {
  std::string_view input;
  std::string_view code;
};
// Compared byte for byte, so "zh-cn" is refused although "zh-CN" is listed. Each input appears
// once; the lookup relies on that, as it does not stop at a match.
constexpr std::array<LocaleAlias, 6> kLocales = {{
    {"en", "en"}, {"en-US", "en"}, {"en-GB", "en"}, {"zh", "zh-CN"}, {"zh-CN", "zh-CN"}, {"zh-Hans", "zh-CN"}}};

// The first `n` characters; a cut never falls inside a UTF-8 sequence.
std::string first_characters(const std::string& text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut is made only
    // when the next character starts, so the last one kept has all its bytes: for "aéb" (61 C3 A9
    // 62) and n = 2, `seen` is 2 after C3, A9 is skipped, and at 62 the first three bytes are
    // returned.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return text.substr(0, i);
    ++seen;
  }
  return text;
}

// Used for the settings that take a plain key and value. The closure owns a copy of the key but
// refers to `value`, which lives in this coroutine's frame; that holds because the frame stays
// until the awaited write is done. A write that is started and not awaited would need its own
// copy.
boost::asio::awaitable<Result<void>> write_metadata(AgentCore& core, std::string_view key, std::string value) {
  auto write = [&core, key = std::string(key), &value] { return metadata_upsert(*core.database, key, value); };
  co_return co_await sql::blocking(write);
}

Answer identity_info(ToolContext& context, const ordered_json&) {
  auto identity = co_await context.core->identity->get_identity();
  if (!identity) co_return fail(std::move(identity).error());
  ordered_json answer = ordered_json::object();
  answer["tavrel_id"] = std::move(identity->tavrel_id);
  answer["display_name"] = answer_text_or_null(identity->display_name);
  answer["device_id"] = answer_text_or_null(identity->device_id);
  answer["note"] = kIdNote;
  co_return answer;
}

Answer identity_intro(ToolContext& context, const ordered_json&) {
  auto identity = co_await context.core->identity->get_identity();
  if (!identity) co_return fail(std::move(identity).error());
  const std::string name = identity->display_name.value_or(std::string(kDefaultName));
  ordered_json answer = ordered_json::object();
  answer["intro"] = fmt::format("Hi, I'm {} on Tavrel.", name);
  answer["tavrel_id"] = std::move(identity->tavrel_id);
  co_return answer;
}

Answer tavrel_id(ToolContext& context, const ordered_json&) {
  auto identity = co_await context.core->identity->get_identity();
  if (!identity) co_return fail(std::move(identity).error());
  // Taken before the full id is moved into the answer; afterwards `identity->tavrel_id` has no
  // dependable content to cut from.
  std::string short_id = first_characters(identity->tavrel_id, 8);
  ordered_json answer = ordered_json::object();
  answer["tavrel_id"] = std::move(identity->tavrel_id);
  answer["short"] = std::move(short_id);
  answer["note"] = kIdNote;
  co_return answer;
}

Answer identity_set_display_name(ToolContext& context, const ordered_json& args) {
  AgentCore& core = *context.core;
  // The service trims, counts characters and clears the name when nothing is left.
  auto set = co_await core.identity->set_display_name(arg_text(args, "display_name").value_or(""));
  if (!set) co_return fail(std::move(set).error());
  // Read back so that the answer shows the name as the service stored it, not as the caller typed
  // it. By now the new name is stored, so an error from this read does not mean that the name is
  // unchanged.
  auto identity = co_await core.identity->get_identity();
  if (!identity) co_return fail(std::move(identity).error());
  ordered_json answer = ordered_json::object();
  answer["tavrel_id"] = std::move(identity->tavrel_id);
  answer["display_name"] = answer_text_or_null(identity->display_name);
  answer["note"] = kDisplayNameNote;
  co_return answer;
}

// Writes its flag with a statement of its own instead of write_metadata, and wraps a failure as a
// messaging error with the prefix "metadata write: ". Calling it again stores the same value and
// gives the same answer.
Answer identity_rollback(ToolContext& context, const ordered_json&) {
  AgentCore& core = *context.core;
  auto write = [&core] {
    return core.database->execute(
        "INSERT OR REPLACE INTO metadata (key, value) VALUES ('unified_identity_enabled', 'false')");
  };
  auto written = co_await sql::blocking(write);
  if (!written) {
    co_return fail(AgentError(AgentErrorKind::kMessaging, fmt::format("metadata write: {}", written.error().display())));
  }
  ordered_json answer = ordered_json::object();
  answer["status"] = "rolled_back";
  answer["unified_identity_enabled"] = false;
  answer["next_steps"] = kRollbackNextSteps;
  co_return answer;
}

Answer settings_set_language(ToolContext& context, const ordered_json& args) {
  const std::string given = arg_text(args, "locale").value_or("");
  const std::string_view trimmed = trim_unicode_whitespace(given);
  // Points into the constant table, so it stays valid across the write below. Input such as "
  // en-US " is trimmed, matches the second entry and yields "en"; text that matches nothing leaves
  // the pointer null and is refused before anything is written.
  const LocaleAlias* found = nullptr;
  for (const LocaleAlias& locale : kLocales) {
    if (locale.input == trimmed) found = &locale;
  }
  if (found == nullptr) {
    co_return fail(AgentError(AgentErrorKind::kMessaging,
                              fmt::format("unsupported locale '{}': use 'en' or 'zh-CN'", trimmed)));
  }
  auto written = co_await write_metadata(*context.core, kLocaleKey, std::string(found->code));
  if (!written) co_return fail(std::move(written).error());
  ordered_json answer = ordered_json::object();
  answer["preferred_locale"] = found->code;
  // The note is written in the language just chosen.
  answer["note"] = found->code == "en" ? "Chatbox output language set to English." : "已将聊天界面语言设置为中文。";
  co_return answer;
}

// Without a stored row the answer is "en"; that default is not written back.
Answer settings_get_language(ToolContext& context, const ordered_json&) {
  AgentCore& core = *context.core;
  auto read = [&core] { return metadata_get(*core.database, std::string(kLocaleKey)); };
  auto stored = co_await sql::blocking(read);
  if (!stored) co_return fail(std::move(stored).error());
  ordered_json answer = ordered_json::object();
  // Other writers may have stored any text; it is shown as stored.
  answer["preferred_locale"] = stored->value_or("en");
  co_return answer;
}

// Two writes without a transaction: a failed endpoint write leaves the opt-in recorded.
Answer telemetry_optin(ToolContext& context, const ordered_json& args) {
  const std::optional<std::string> endpoint = arg_text(args, "endpoint");
  auto opted = co_await write_metadata(*context.core, kOptinKey, "true");
  if (!opted) co_return fail(std::move(opted).error());
  // Empty text counts as no endpoint. An endpoint stored earlier then stays in place, so
  // endpoint_recorded = false means that this call wrote none, not that none is stored.
  const bool record_endpoint = endpoint && !endpoint->empty();
  if (record_endpoint) {
    auto recorded = co_await write_metadata(*context.core, kEndpointKey, *endpoint);
    if (!recorded) co_return fail(std::move(recorded).error());
  }
  ordered_json answer = ordered_json::object();
  answer["status"] = "telemetry_optin";
  answer["telemetry_otlp_optin"] = true;
  answer["endpoint_recorded"] = record_endpoint;
  answer["hint"] = kOptinHint;
  co_return answer;
}

// Only the switch is changed. The endpoint row is left alone, so a later opt-in without an
// endpoint still finds the earlier one in the table.
Answer telemetry_optout(ToolContext& context, const ordered_json&) {
  auto written = co_await write_metadata(*context.core, kOptinKey, "false");
  if (!written) co_return fail(std::move(written).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "telemetry_optout";
  answer["telemetry_otlp_optin"] = false;
  answer["hint"] = kOptoutHint;
  co_return answer;
}

}  // namespace

void register_identity_tools(ToolRegistry& registry) {
  registry.add("tavrel_identity_info", identity_info);
  registry.add("tavrel_identity_intro", identity_intro);
  registry.add("tavrel_tavrel_id", tavrel_id);
  registry.add("tavrel_identity_set_display_name", identity_set_display_name);
  registry.add("tavrel_identity_rollback", identity_rollback);
  registry.add("tavrel_settings_set_language", settings_set_language);
  registry.add("tavrel_settings_get_language", settings_get_language);
  registry.add("tavrel_telemetry_optin", telemetry_optin);
  registry.add("tavrel_telemetry_optout", telemetry_optout);
}

}  // namespace tavrel::agent::mcp
