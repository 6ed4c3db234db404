/*
 * Four handlers show a contact's messages, search them, mark one as read and list receipts. The
 * first three await the messaging service and fail the call when it fails; receipts are read from
 * the session state without awaiting. Outcomes a host can act on, such as a missing search
 * argument, an unknown message or a contact without receipts, are ordinary answers with their own
 * keys instead of errors.
 */
#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/message_tools.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Both defaults apply when the argument reader yields no number; a number it does yield goes to
// the messaging service as it is.
constexpr std::uint32_t kHistoryDefaultLimit = 50;
constexpr std::uint32_t kSearchDefaultScan = 500;
constexpr std::string_view kReceiptNote =
    "delivered_at = peer agent runtime received envelope; read_at = peer LLM invoked tavrel_message_read. Either may "
    "be null — partial state is meaningful.";
constexpr std::string_view kNoReceiptsMessage =
    "Receipts not supported by this contact (peer's agent has not advertised receipt capability and no receipts "
    "have been observed).";
constexpr std::string_view kNoReceiptsNote = "This is a capability boundary — empty list ≠ delivered-but-unread.";

// Keeps the key in the answer with a null value when there is no text.
ordered_json text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

Answer message_history(ToolContext& context, const ordered_json& args) {
  auto contact_id = require_text(args, "tavrel_message_history", "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  const std::uint32_t limit = arg_u32_low(args, "limit").value_or(kHistoryDefaultLimit);
  auto rows = co_await context.core->messaging->get_history(std::move(*contact_id), limit, std::nullopt);
  if (!rows) co_return fail(std::move(rows).error());
  // Made an array at once: a default ordered_json is null, so a contact without messages would
  // otherwise answer null instead of [].
  ordered_json messages = ordered_json::array();
  for (const MessageRow& row : *rows) {
    // `via` views the text held in `row`, so it is good only while that row lives, which here is
    // one pass of the loop.
    const std::optional<std::string_view> via =
        row.delivered_via ? std::optional<std::string_view>(*row.delivered_via) : std::nullopt;
    ordered_json m;
    m["direction"] = row.direction;
    m["content_type"] = row.content_type;
    m["preview"] = text_or_null(message_display_preview(row));
    // The body is null in each entry, as a history answer carries previews only; `message_id` is
    // the handle for asking about a single message.
    m["body"] = nullptr;
    m["message_id"] = row.message_id;
    m["status"] = row.status;
    // Labelled by the stored path, as tavrel_message_get labels it.
    m["delivery_state"] = delivery_state_label(row.status, via);
    m["created_at"] = row.created_at;
    messages.push_back(std::move(m));
  }
  co_return ordered_json{{"messages", std::move(messages)}};
}

// The contact is checked before the query, so a call lacking both is told about `contact_id`
// first. Both gaps answer with `error` inside a successful result, while a failing search fails
// the call itself.
Answer message_search(ToolContext& context, const ordered_json& args) {
  std::optional<std::string> contact_id = arg_text(args, "contact_id");
  if (!contact_id) {
    ordered_json answer;
    answer["error"] = "global full-text search is not available in Phase 2c";
    answer["hint"] = "provide contact_id to search within a conversation";
    co_return answer;
  }
  std::optional<std::string> query = arg_text(args, "query");
  // An empty query is refused like a missing one, before the service is asked.
  if (!query || query->empty()) co_return ordered_json{{"error", "query parameter is required"}};
  const std::uint32_t scan_limit = arg_u32_low(args, "scan_limit").value_or(kSearchDefaultScan);
  const std::optional<std::int64_t> after = arg_i64(args, "after_ts");
  const std::optional<std::int64_t> before = arg_i64(args, "before_ts");
  auto found = co_await context.core->messaging->search_messages(std::move(*contact_id), std::move(*query), scan_limit,
                                                                 after, before);
  if (!found) co_return fail(std::move(found).error());
  ordered_json results = ordered_json::array();
  // The strings are moved out of the hits, which are not read again. `found->note` is a separate
  // member and still whole when it is used after the loop.
  for (SearchHit& hit : found->hits) {
    ordered_json r;
    r["message_id"] = std::move(hit.message_id);
    r["contact_id"] = std::move(hit.contact_id);
    r["direction"] = std::move(hit.direction);
    r["match_snippet"] = std::move(hit.snippet);
    r["created_at"] = hit.created_at;
    results.push_back(std::move(r));
  }
  ordered_json answer;
  answer["results"] = std::move(results);
  answer["truncated_scope_notice"] = text_or_null(found->note);
  co_return answer;
}

// Only an unread incoming message is written: an outgoing one keeps its delivery state.
Answer message_mark_read(ToolContext& context, const ordered_json& args) {
  auto message_id = require_text(args, "tavrel_message_mark_read", "message_id");
  if (!message_id) co_return fail(std::move(message_id).error());
  auto outcome = co_await context.core->messaging->mark_read(std::move(*message_id));
  if (!outcome) co_return fail(std::move(outcome).error());
  // There is no default branch, so a compiler that checks switches over enums can point here when
  // an outcome is added. A first marking and a repeated one both answer "ok", which lets a host
  // repeat the call without handling a special case.
  switch (*outcome) {
    case MarkReadOutcome::kNotIncoming:
      co_return ordered_json{{"status", "not_incoming"}};
    case MarkReadOutcome::kNotFound:
      co_return ordered_json{{"status", "not_found"}};
    case MarkReadOutcome::kMarked:
    case MarkReadOutcome::kAlreadyRead:
      break;
  }
  co_return ordered_json{{"status", "ok"}};
}

// The two flags follow from whether a time is present, not from its value: delivered_at = 0 still
// gives is_delivered = true. A receipt with a delivery time and no read time gives is_delivered =
// true, read_at = null and is_read = false.
ordered_json receipt_object(const std::string& message_id, const ReceiptState& receipt) {
  const auto time_or_null = [](const std::optional<std::int64_t>& t) { return t ? ordered_json(*t) : ordered_json(nullptr); };
  ordered_json r;
  r["message_id"] = message_id;
  r["delivered_at"] = time_or_null(receipt.delivered_at);
  r["read_at"] = time_or_null(receipt.read_at);
  r["is_delivered"] = receipt.delivered_at.has_value();
  r["is_read"] = receipt.read_at.has_value();
  return r;
}

Answer receipt_list(ToolContext& context, const ordered_json& args) {
  auto contact_id = require_text(args, "tavrel_receipt_list", "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  const SessionState& session = *context.session;
  ordered_json answer;
  answer["contact_id"] = *contact_id;
  // Tested before `message_id` is looked at, so asking for one message of such a contact gets this
  // answer too. `feature_state` and `message` appear in this branch alone; they set it apart from
  // a contact that supports receipts but has none yet, which also answers with an empty list and
  // count 0.
  if (!session.observed_capabilities(*contact_id).receipt_supported) {
    answer["receipts"] = ordered_json::array();
    answer["count"] = 0;
    answer["feature_state"] = "not_supported_by_contact";
    answer["message"] = kNoReceiptsMessage;
    answer["note_p12"] = kNoReceiptsNote;
    co_return answer;
  }
  ordered_json receipts = ordered_json::array();
  // With a message id the list has one entry, or none when the session knows no receipt for it; an
  // unknown id is not an error.
  if (const std::optional<std::string> message_id = arg_text(args, "message_id")) {
    if (auto receipt = session.get_receipt(*contact_id, *message_id)) {
      receipts.push_back(receipt_object(*message_id, *receipt));
    }
  } else {
    for (const auto& [id, receipt] : session.list_contact_receipts(*contact_id)) {
      receipts.push_back(receipt_object(id, receipt));
    }
  }
  // Counted before the move: a moved-from ordered_json is null and has size 0, so two receipts
  // would be reported as count 0.
  const std::size_t count = receipts.size();
  answer["receipts"] = std::move(receipts);
  answer["count"] = count;
  answer["note_p12"] = kReceiptNote;
  co_return answer;
}

}  // namespace

void register_history_tools(ToolRegistry& registry) {
  registry.add("tavrel_message_history", message_history);
  registry.add("tavrel_message_search", message_search);
  registry.add("tavrel_message_mark_read", message_mark_read);
  registry.add("tavrel_receipt_list", receipt_list);
}

}  // namespace tavrel::agent::mcp
