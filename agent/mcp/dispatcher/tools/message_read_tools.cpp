/*
 * Looks up one message by id and presents it in two ways. message_read accepts ordinary ids and
 * collision ids, brings both to a MessageRow, has read_view build the answer, and finally marks a
 * newly received message as read. message_get shows the stored row as it is, adds delivery
 * information and changes nothing in the store. In both, an unknown id is a successful answer with
 * an `error` member, while a failing store call fails the tool.
 */
#include <fmt/format.h>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/inline_file_view.hpp"
#include "agent/mcp/dispatcher/message_presentation.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/inbox_body_view.hpp"
#include "agent/mcp/dispatcher/tools/message_tools.hpp"
#include "agent/mcp/session_envelope.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Ids with this prefix are looked up among the collision copies instead of the messages;
// message_read is the handler that tests for it.
constexpr std::string_view kCollisionPrefix = "collision:";
constexpr std::string_view kSessionNotice =
    "(tr_session envelope — see tr_session field. Pass include_raw:true to see the underlying JSON.)";
constexpr std::string_view kFileNotice = "(File attachment; see attachment.bytes_b64 and filename fields)";
constexpr std::string_view kImageNotice = "(ImageInline — see bytes_b64 field, rendering_hint:inline_image)";
constexpr std::string_view kGetNotFoundHint =
    "No message with this id in local db. Outbound senders should pass the message_id from tavrel_message_send "
    "response. Inbound: use tavrel_message_inbox / inbox_since to enumerate.";

// The read view's own type table: no PDF here (the inbox's table has one).
std::string_view read_view_mime(std::string_view base64) {
  // Only the leading characters of the Base64 text are compared, so nothing is decoded. Matching
  // is case-sensitive, as Base64 itself is.
  if (base64.starts_with("iVBOR")) return "image/png";
  if (base64.starts_with("/9j/")) return "image/jpeg";
  if (base64.starts_with("R0lGOD")) return "image/gif";
  if (base64.starts_with("UklGR")) return "image/webp";
  return "application/octet-stream";
}

ordered_json json_text_or_null(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

// A collision copy as the row the read view shows.
MessageRow collision_row(CollisionRecord copy) {
  // The synthetic id becomes the row's id, so the answer repeats the id the caller asked for. The
  // status "collision" also keeps message_read from marking the copy as read, because that needs
  // "received". A copy without a contact gets an empty contact_id.
  MessageRow row;
  row.message_id = std::move(copy.synthetic_id);
  row.contact_id = copy.contact_id.value_or("");
  row.direction = "incoming";
  row.content_type = std::move(copy.content_type);
  row.preview = std::move(copy.preview);
  row.body = std::move(copy.body);
  row.status = "collision";
  row.created_at = copy.first_seen_at;
  return row;
}

// Members 1 to 13 of the read answer. The views read the stored body, never a notice put in its place.
ordered_json read_view(const MessageRow& row, const std::optional<std::string>& original_message_id,
                       bool include_raw) {
  const std::optional<std::string> preview = message_display_preview(row);
  ordered_json out;
  out["message_id"] = row.message_id;
  out["contact_id"] = row.contact_id;
  out["direction"] = row.direction;
  out["content_type"] = row.content_type;
  out["preview"] = json_text_or_null(preview);
  out["body"] = json_text_or_null(row.body);
  // Compares characters, not bytes, so multi-byte text is judged fairly: a 100-character preview
  // of a 250-character body gives true, equal lengths give false. Without a preview or a body it
  // is false. The stored body is measured, so a notice set further down has no influence.
  out["was_truncated"] =
      preview && row.body && count_scalar_values(*preview) < count_scalar_values(*row.body);
  out["status"] = row.status;
  out["created_at"] = row.created_at;
  if (original_message_id) out["original_message_id"] = *original_message_id;
  // All later members are derived from the body, so a row without one ends here and its answer
  // lacks them altogether.
  if (!row.body) return out;
  const std::string& body = *row.body;

  // The envelope test runs for every content type. The summary is tried only when the full
  // rendering yields nothing; if both do, the body stays as stored.
  std::optional<ordered_json> session = render_session_envelope(body);
  if (!session) session = session_envelope_summary(body);
  if (session) {
    out["tr_session"] = std::move(*session);
    // Assigning to the existing key replaces the value in place, so `body` keeps its position
    // among the members. The same holds for the notices below.
    if (!include_raw) out["body"] = kSessionNotice;
  }
  if (row.content_type == "FileInline") {
    if (auto file = decode_file_inline(body, row.message_id)) {
      // The three values are copied out before `*file` is moved into `attachment`; reading them
      // afterwards would find a moved-from object. A key the decoded file lacks becomes null. If
      // decoding yields no file, none of these members appear and the body is left alone.
      const auto copied = [&](const char* key) { return file->contains(key) ? (*file)[key] : ordered_json(nullptr); };
      ordered_json filename = copied("filename"), decoded = copied("decoded_bytes"), b64 = copied("bytes_b64");
      out["attachment"] = std::move(*file);
      out["filename"] = std::move(filename);
      out["decoded_bytes"] = std::move(decoded);
      out["bytes_b64"] = std::move(b64);
      if (!include_raw) out["body"] = kFileNotice;
    }
  }
  if (row.content_type == "ImageInline") {
    // Worked out from the text length alone, three bytes for each four characters, with padding
    // counted as data: 349,524 characters give 262,143.
    const std::size_t decoded = body.size() / 4 * 3;
    // The limit is 349,527 characters, so a 349,524-character body is still repeated in bytes_b64,
    // while the next full Base64 length, 349,528 (reported as 262,146 bytes), takes the oversize
    // branch without bytes_b64.
    if (body.size() <= kInlineBase64ViewLimit) {
      out["rendering_hint"] = "inline_image";
      out["mime"] = read_view_mime(body);
      out["bytes_b64"] = body;
      out["decoded_bytes"] = decoded;
      if (!include_raw) out["body"] = kImageNotice;
    } else {
      out["rendering_hint"] = "inline_image_oversize";
      out["mime"] = read_view_mime(body);
      out["decoded_bytes"] = decoded;
      if (!include_raw) {
        out["body"] = fmt::format("(ImageInline payload {} bytes > 256KB cap — pass include_raw:true to see the base64)",
                                  decoded);
      }
    }
  }
  return out;
}

Answer message_read(ToolContext& context, const ordered_json& args) {
  auto message_id = require_text(args, "tavrel_message_read", "message_id");
  if (!message_id) co_return fail(std::move(message_id).error());
  const bool include_raw = arg_bool(args, "include_raw").value_or(false);
  MessagingService& store = *context.core->messaging;

  MessageRow row;
  std::optional<std::string> original_message_id;
  if (message_id->starts_with(kCollisionPrefix)) {
    auto copy = co_await store.get_collision(*message_id);
    if (!copy) co_return fail(std::move(copy).error());
    if (!*copy) co_return ordered_json{{"error", "message not found"}};
    // Must be taken before the next line, which moves the whole record into collision_row.
    original_message_id = (*copy)->original_message_id;
    row = collision_row(std::move(**copy));
  } else {
    auto found = co_await store.get_message(*message_id);
    if (!found) co_return fail(std::move(found).error());
    if (!*found) co_return ordered_json{{"error", "message not found"}};
    row = std::move(**found);
  }
  // Only an incoming message still in "received" counts as unread, so outgoing, already read and
  // collision rows cause no write.
  const bool unread = row.direction == "incoming" && row.status == "received";
  ordered_json answer = read_view(row, original_message_id, include_raw);
  if (unread) {
    // The view was built from the row as it stood before this update, hence the status is
    // overwritten once the store has accepted it. If marking fails, the whole call fails and the
    // finished view is dropped.
    auto marked = co_await store.mark_read(*message_id);
    if (!marked) co_return fail(std::move(marked).error());
    answer["status"] = "read";
  }
  co_return answer;
}

Answer message_get(ToolContext& context, const ordered_json& args) {
  auto message_id = require_text(args, "tavrel_message_get", "message_id");
  if (!message_id) co_return fail(std::move(message_id).error());
  AgentCore& core = *context.core;
  auto found = co_await core.messaging->get_message(*message_id);
  if (!found) co_return fail(std::move(found).error());
  // The id is echoed with a hint so that the caller can correct it; moving it is fine because the
  // coroutine returns right after.
  if (!*found) {
    ordered_json answer;
    answer["error"] = "not_found";
    answer["message_id"] = std::move(*message_id);
    answer["hint"] = kGetNotFoundHint;
    co_return answer;
  }
  const MessageRow& row = **found;
  // The lambda and what it captures by reference stay in the coroutine frame, `row` inside
  // `found`, so they remain valid until the await ends.
  auto lookup = [&] { return message_delivered_via(core, row.message_id); };
  Result<std::optional<std::string>> looked_up = co_await sql::blocking(lookup);
  const std::optional<std::string> via = looked_up ? *looked_up : std::nullopt;  // a failed lookup: no path

  ordered_json answer;
  answer["message_id"] = row.message_id;
  answer["contact_id"] = row.contact_id;
  answer["direction"] = row.direction;
  answer["content_type"] = row.content_type;
  answer["preview"] = json_text_or_null(message_display_preview(row));
  answer["body"] = json_text_or_null(row.body);
  answer["status"] = row.status;
  // The label combines the row's status with the delivery path. The view passed here points into
  // `via`, which must therefore outlive the call.
  answer["delivery_state"] = delivery_state_label(row.status, via ? std::optional<std::string_view>(*via) : std::nullopt);
  answer["created_at"] = row.created_at;
  answer["delivered_at"] = row.delivered_at ? ordered_json(*row.delivered_at) : ordered_json(nullptr);
  answer["delivered_via"] = json_text_or_null(via);
  co_return answer;
}

}  // namespace

void register_message_read_tools(ToolRegistry& registry) {
  registry.add("tavrel_message_read", message_read);
  registry.add("tavrel_message_get", message_get);
}

}  // namespace tavrel::agent::mcp
