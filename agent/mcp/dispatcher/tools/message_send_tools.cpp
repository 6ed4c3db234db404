/*
 * Takes outgoing text, replies, images and files from tool arguments and hands them to the send
 * use case, which returns the id and creation time used in the answers. Every handler checks its
 * arguments before anything is sent, and the first failure ends the call. Text goes through with
 * an optional transport constraint; images are checked by size; files are first assessed for risk
 * and either sent inline or put in quarantine. The last function also registers the whole family
 * of message tools, including those for inbox, reading and history.
 */
#include <fmt/format.h>

#include <variant>

#include "agent/mcp/dispatcher/file_risk.hpp"
#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/message_tools.hpp"
#include "agent/quarantine/store.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/base64.hpp"
#include "base/hex.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using protocol::ContentKind;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Counts decoded bytes and is exclusive: 262,143 bytes pass, 262,144 are refused. The largest
// accepted image is thus 349,524 Base64 characters, which still fits the inline limit of the read
// view.
constexpr std::size_t kInlineImageLimit = 262'144;

constexpr std::string_view kSendNote =
    "Outbox row written. Sender-side state. Use tavrel_message_get(message_id=...) to poll: queued_local → "
    "sent_to_relay → relay_routed (or failed). relay_routed = relay accepted route_envelope (recipient may still be "
    "offline). receiver_inbox_confirmed requires explicit receiver-side polling — not advanced here.";
constexpr std::string_view kImageNote =
    "Image queued in local outbox. Use tavrel_message_get(message_id) to poll for "
    "relay_routed/receiver_inbox_confirmed.";

AgentError messaging_error(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

// Exactly "json" and "markdown" choose their types; anything else is plain text.
protocol::ContentType chosen_content_type(const ordered_json& args) {
  // An absent argument compares unequal to both names and so ends as plain text, as does "JSON" in
  // capitals.
  const std::optional<std::string> text = arg_text(args, "content_type");
  if (text == "json") return ContentKind::Json;
  if (text == "markdown") return ContentKind::Markdown;
  return ContentKind::Text;
}

Answer message_send(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_message_send";
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto text = require_text(args, kTool, "text");
  if (!text) co_return fail(std::move(text).error());
  const protocol::ContentType content_type = chosen_content_type(args);
  // Parsed before the send, so a bad constraint is reported without a message having been queued.
  auto constraint = parse_transport_constraint(args);
  if (!constraint) co_return fail(std::move(constraint).error());

  AgentCore& core = *context.core;
  // The text is moved because it is not needed again; contact_id is kept, as the answer returns
  // it.
  auto sent = co_await send_message_with_constraint(core, *contact_id, std::move(*text), content_type, *constraint);
  if (!sent) co_return fail(std::move(sent).error());
  const std::string message_id = base::hex_encode(sent->message_id);
  // A direct path may already have delivered it; a failed lookup only leaves the path unknown.
  auto lookup = [&] { return message_delivered_via(core, message_id); };
  Result<std::optional<std::string>> via = co_await sql::blocking(lookup);

  ordered_json answer;
  // Both states are fixed texts for the row just written. A delivery that has already happened
  // shows only in delivered_via below.
  answer["status"] = "queued_local";
  answer["delivery_state"] = "queued_local";
  answer["delivery_state_note"] = kSendNote;
  answer["content_type"] = protocol::content_type_code(content_type);
  answer["message_id"] = message_id;
  answer["contact_id"] = std::move(*contact_id);
  answer["created_at"] = sent->created_at;
  // Null covers two cases: the lookup failed, or it worked and found no path. Neither turns the
  // finished send into an error.
  answer["delivered_via"] = via && *via ? ordered_json(**via) : ordered_json(nullptr);
  co_return answer;
}

Answer message_reply(ToolContext& context, const ordered_json& args) {
  // The short form of sending: the type is fixed to plain text, no transport constraint is read,
  // and the answer carries no message_id. Absent and empty arguments are refused alike.
  constexpr std::string_view kTool = "tavrel_message_reply";
  const std::optional<std::string> contact_id = arg_text(args, "contact_id");
  const std::optional<std::string> text = arg_text(args, "text");
  if (!contact_id || contact_id->empty()) co_return fail(missing_argument(kTool, "contact_id"));
  if (!text || text->empty()) co_return fail(missing_argument(kTool, "text"));
  auto sent = co_await send_message(*context.core, *contact_id, *text, ContentKind::Text);
  if (!sent) co_return fail(std::move(sent).error());
  co_return ordered_json{{"status", "replied"}};
}

Answer message_send_image(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_message_send_image";
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto image = require_text(args, kTool, "image_base64");
  if (!image) co_return fail(std::move(image).error());
  // Only the size matters: the decoded bytes are never kept.
  const std::optional<std::size_t> decoded = base::base64_strict_decoded_size(*image);
  // No size is returned for text that is not strict Base64, so this test must come before the size
  // is used.
  if (!decoded) co_return fail(messaging_error("invalid base64 encoding in image_base64"));
  if (*decoded >= kInlineImageLimit) {
    co_return fail(messaging_error(fmt::format(
        "image too large: {} bytes decoded; inline image cap is {} bytes (256 KiB). For larger files use "
        "tavrel_transfer_send (P2P) when available.",
        *decoded, kInlineImageLimit)));
  }
  // The Base64 text itself becomes the message body; it is not decoded and encoded again.
  auto sent = co_await send_message(*context.core, *contact_id, std::move(*image), ContentKind::ImageInline);
  if (!sent) co_return fail(std::move(sent).error());
  ordered_json answer;
  answer["status"] = "queued_local";
  answer["delivery_state"] = "queued_local";
  answer["message_id"] = base::hex_encode(sent->message_id);
  answer["contact_id"] = std::move(*contact_id);
  answer["created_at"] = sent->created_at;
  answer["delivery_state_note"] = kImageNote;
  co_return answer;
}

Answer message_send_file(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_message_send_file";
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto data = require_text(args, kTool, "file_base64");
  if (!data) co_return fail(std::move(data).error());
  auto filename = require_text(args, kTool, "filename");
  if (!filename) co_return fail(std::move(filename).error());

  // Three outcomes are possible: an error when the file cannot be taken in, a ready JSON body for
  // a file that may be sent, or an assessment that leads to quarantine.
  auto verdict = assess_file_risk(*data, *filename);
  if (!verdict) co_return fail(messaging_error(std::string(file_intake_error_text(verdict.error()))));
  AgentCore& core = *context.core;
  // A pointer comes back only if the verdict holds an inline body. This branch always returns,
  // which is why std::get below finds the assessment and does not throw.
  if (auto* body = std::get_if<InlineFileBody>(&*verdict)) {
    auto sent = co_await send_message(core, std::move(*contact_id), std::move(body->json), ContentKind::FileInline);
    if (!sent) co_return fail(std::move(sent).error());
    co_return ordered_json{{"status", "sent"}};
  }

  // Risky: kept in the data directory's quarantine, never sent.
  FileRiskAssessment& risky = std::get<FileRiskAssessment>(*verdict);
  quarantine::QuarantineStore store(std::filesystem::path(parent_dir_or_dot(core.db->path())) / "quarantine", core.db,
                                    *context.clock);
  quarantine::ScanResult scan{risky.message, risky.detected_type, risky.multiple_signatures, risky.risk};
  // Only the bytes are moved out of the assessment here, since the answer still needs its message
  // and risk level. The contact_id is not handed to the store.
  auto item_id = co_await store.quarantine(risky.file_name, std::move(risky.bytes), scan);
  if (!item_id) co_return fail(std::move(item_id).error());
  ordered_json answer;
  // Quarantining counts as a successful call, so the host must read `status` to learn that the
  // file was not sent; item_id names the stored item.
  answer["status"] = "quarantined";
  answer["item_id"] = std::move(*item_id);
  answer["risk_level"] = quarantine::risk_level_text(risky.risk);
  answer["details"] = std::move(risky.message);
  co_return answer;
}

}  // namespace

void register_message_send_tools(ToolRegistry& registry) {
  registry.add("tavrel_message_send", message_send);
  registry.add("tavrel_message_reply", message_reply);
  registry.add("tavrel_message_send_image", message_send_image);
  registry.add("tavrel_message_send_file", message_send_file);
}

// The single entry point for all message tools: a new group of them has to be called from here to
// be registered with the others.
void register_message_tools(ToolRegistry& registry) {
  register_message_send_tools(registry);
  register_inbox_tools(registry);
  register_message_read_tools(registry);
  register_history_tools(registry);
}

}  // namespace tavrel::agent::mcp
