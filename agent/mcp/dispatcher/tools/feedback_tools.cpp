#include "agent/mcp/dispatcher/tools/feedback_tools.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/faq.hpp"
#include "agent/mcp/feedback_metadata.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kFeedbackLogTarget = "tavrel_agent::mcp::dispatcher";
constexpr std::string_view kFeedbackSendTool = "tavrel_feedback_send";
constexpr std::size_t kMaxFeedbackChars = 500;

constexpr std::string_view kDisabledMessage = "Feedback is disabled. Say 'enable feedback' to re-enable.";
constexpr std::string_view kSentMessage =
    "Feedback sent to Tavrel team. Note: this is a one-way channel; Tavrel will not reply through it.";
constexpr std::string_view kNotConfiguredMessage =
    "Feedback saved. feedback_mailbox_id not configured; will be obtained after upgrade check.";
constexpr std::string_view kNoAgentMessage = "Feedback saved. Will be sent when connected to Tavrel official Agent.";
constexpr std::string_view kNoNetworkMessage = "Feedback saved. Will be sent when connected to Tavrel network.";
constexpr std::string_view kEnabledMessage = "Feedback enabled.";

// Exactly one of the listed words, else "general" ("Bug" included).
std::string channel_of(const ordered_json& args) {
  auto channel = arg_text(args, "channel");
  if (channel && (*channel == "bug" || *channel == "question" || *channel == "feature")) return std::move(*channel);
  return "general";
}

ordered_json feedback_answer(std::string_view status, std::int32_t count_today, std::string_view message) {
  ordered_json answer;
  answer["status"] = status;
  answer["count_today"] = count_today;
  answer["message"] = message;
  return answer;
}

// Logs a counter that could not be raised after the text went out or was queued: the text is on
// its way, and an error would have the user send it twice.
void note_uncounted(const Result<void>& counted) {
  if (!counted) {
    base::log::warn(kFeedbackLogTarget, "feedback day counter not updated", {{"error", counted.error().display()}});
  }
}

Answer count_sent(ToolContext& context, std::int32_t count) {
  Database& db = *context.core->db;
  const base::Clock& clock = *context.clock;
  auto increment = [&db, &clock] { return metadata_increment(db, clock); };
  note_uncounted(co_await sql::blocking(increment));
  co_return feedback_answer("sent", count + 1, kSentMessage);
}

}  // namespace

// Outside the anonymous namespace: the blocking pool's coroutine that hands these back is shared
// by every unit that waits for the same type, and a file-local type would make it local too.
struct FeedbackQueued {
  Result<void> saved;
  Result<void> counted;
};

// The three rows the send decides on, read in one trip to the blocking pool and judged afterwards in
// the tool's order: switched off, the text, the day's count, the agent. When that order ends in "no
// agent configured", the same trip has already queued and counted the text (`queued`), so the
// commonest offline send costs one hand-off to the pool, not two.
struct FeedbackState {
  Result<std::optional<std::string>> enabled;
  Result<std::int32_t> count;
  Result<std::optional<std::string>> mailbox;
  std::optional<FeedbackQueued> queued;
};

namespace {

// Queues the bare text (without its channel) for the drain, then counts it: one trip to the
// blocking pool, the counter raised only once the row is saved.
// Run on the blocking pool.
FeedbackQueued queue_now(Database& db, const std::string& text, const base::Clock& clock) {
  FeedbackQueued out;
  out.saved = metadata_insert(db, text, clock);
  if (out.saved) out.counted = metadata_increment(db, clock);
  return out;
}

Result<ordered_json> queued_answer(FeedbackQueued outcome, std::int32_t count, std::string_view message) {
  if (!outcome.saved) return fail(std::move(outcome.saved).error());
  note_uncounted(outcome.counted);
  return feedback_answer("queued", count + 1, message);
}

Answer queue_and_count(ToolContext& context, const std::string& text, std::int32_t count,
                       std::string_view message) {
  Database& db = *context.core->db;
  const base::Clock& clock = *context.clock;
  auto queue = [&db, &text, &clock] { return queue_now(db, text, clock); };
  co_return queued_answer(co_await sql::blocking(queue), count, message);
}

boost::asio::awaitable<Result<std::optional<std::string>>> read_metadata(ToolContext& context, const std::string& key) {
  Database& db = *context.core->database;
  auto read = [&db, &key] { return metadata_get(db, key); };
  co_return co_await sql::blocking(read);
}

Answer feedback_send(ToolContext& context, const ordered_json& args) {
  AgentCore& core = *context.core;
  const base::Clock& clock = *context.clock;
  // The text's checks need no database; they are judged below in their place after the switch.
  auto text = require_text(args, kFeedbackSendTool, "text");
  const bool text_fits = text && count_scalar_values(*text) <= kMaxFeedbackChars;
  auto read_state = [&core, &clock, &text, text_fits] {
    FeedbackState state{metadata_get(*core.database, "feedback_enabled"), metadata_get_int(*core.db, clock),
                        metadata_get(*core.database, "feedback_mailbox_id"), std::nullopt};
    const bool switched_off = state.enabled && *state.enabled && **state.enabled == "false";
    const bool no_agent = state.mailbox && (!*state.mailbox || (*state.mailbox)->empty());
    if (state.enabled && !switched_off && text_fits && state.count && no_agent) {
      state.queued = queue_now(*core.db, *text, clock);
    }
    return state;
  };
  FeedbackState state = co_await sql::blocking(read_state);
  if (!state.enabled) co_return fail(std::move(state.enabled).error());
  if (*state.enabled && **state.enabled == "false") {
    co_return ordered_json{{"status", "disabled"}, {"message", kDisabledMessage}};
  }

  if (!text) co_return fail(std::move(text).error());
  const std::string channel = channel_of(args);
  if (!text_fits) {
    co_return fail(AgentError(AgentErrorKind::kGroup,
                              "feedback too long (max " + std::to_string(kMaxFeedbackChars) + " chars)"));
  }
  if (!state.count) co_return fail(std::move(state.count).error());
  const std::int32_t count = *state.count;
  if (!state.mailbox) co_return fail(std::move(state.mailbox).error());
  const std::optional<std::string>& mailbox_text = *state.mailbox;
  if (!mailbox_text || mailbox_text->empty()) {
    if (state.queued) co_return queued_answer(std::move(*state.queued), count, kNotConfiguredMessage);
    co_return co_await queue_and_count(context, *text, count, kNotConfiguredMessage);
  }

  std::string body = "[Feedback:" + channel + "] " + *text;
  // The stored text goes to the lookup unchanged: the contact was written from the same value.
  auto contact_id = co_await core.contacts->contact_id_by_mailbox(*mailbox_text);
  if (!contact_id) co_return fail(std::move(contact_id).error());
  if (!*contact_id) co_return co_await queue_and_count(context, *text, count, kNoAgentMessage);

  const auto mailbox = base::hex_decode_array<32>(*mailbox_text);
  if (!mailbox) co_return co_await queue_and_count(context, *text, count, kNoAgentMessage);
  std::vector<protocol::MailboxId> peers(1, *mailbox);
  auto loaded = co_await core.crypto->load_session(std::move(peers));
  if (!loaded || *loaded == 0) co_return co_await queue_and_count(context, *text, count, kNoAgentMessage);

  auto intro = co_await derive_feedback_keys(core);
  auto sent = co_await send_message_with_intro(core, std::move(**contact_id), std::move(body),
                                               protocol::ContentKind::Text, std::move(intro));
  if (!sent) co_return co_await queue_and_count(context, *text, count, kNoNetworkMessage);
  co_return co_await count_sent(context, count);
}

Answer feedback_toggle(ToolContext& context, const ordered_json& args) {
  const auto action = arg_text(args, "action").value_or("toggle");
  std::string value;
  if (action == "enable") {
    value = "true";
  } else if (action == "disable") {
    value = "false";
  } else {
    auto stored = co_await read_metadata(context, "feedback_enabled");
    if (!stored) co_return fail(std::move(stored).error());
    value = *stored && **stored == "false" ? "true" : "false";
  }

  Database& db = *context.core->database;
  auto write = [&db, &value] { return metadata_upsert(db, "feedback_enabled", value); };
  auto written = co_await sql::blocking(write);
  if (!written) co_return fail(std::move(written).error());
  ordered_json answer;
  answer["status"] = "ok";
  answer["feedback_enabled"] = value;
  answer["message"] = value == "true" ? kEnabledMessage : kDisabledMessage;
  co_return answer;
}

}  // namespace

void register_feedback_tools(ToolRegistry& registry) {
  registry.add("tavrel_feedback_send", feedback_send);
  registry.add("tavrel_feedback_toggle", feedback_toggle);
}

}  // namespace tavrel::agent::mcp
