/*
 * Turns the JSON arguments of a tool call into typed optionals, and supplies the fixed error for a
 * required argument that is absent. The typed readers share one lookup that stands in a null for a
 * missing key, so a missing member, a member of the wrong type and arguments that are not an
 * object all end as the same empty result. The 32-bit readers narrow what the unsigned 64-bit
 * reader returns, and the require_ readers turn an empty result into an error looked up by tool
 * and key. Returned references and pointers borrow from the arguments or from static storage, so
 * the arguments must outlive them.
 */
#include "agent/mcp/dispatcher/tool_args.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using K = AgentErrorKind;

// Gives arg_member something to refer to when there is no member. The object is const and built
// once, on first use, so the reference stays valid for the rest of the process.
const ordered_json& null_json() {
  static const ordered_json null_value;
  return null_value;
}

// The table the tools' "missing ..." errors come from. A tool reporting one text for either of two
// keys has a row for each.
constexpr auto kRequiredArguments = std::to_array<RequiredArgument>({
    {"tavrel_message_send", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_message_send_image", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_message_send_file", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_message_history", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_receipt_list", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_contact_capabilities", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_skill_share", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_skill_subscribe_request", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_skill_subscribe_list", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_task_schedule_message", "contact_id", K::kMessaging, "missing contact_id"},
    {"tavrel_contact_get", "contact_id", K::kContact, "missing contact_id"},
    {"tavrel_contact_set_alias", "contact_id", K::kContact, "missing contact_id"},
    {"tavrel_contact_set_tags", "contact_id", K::kContact, "missing contact_id"},
    {"tavrel_contact_delete", "contact_id", K::kContact, "missing contact_id"},
    {"tavrel_memory_profile", "contact_id", K::kMemory, "missing contact_id"},
    {"tavrel_memory_list", "contact_id", K::kMemory, "missing contact_id"},
    {"tavrel_memory_event_add", "contact_id", K::kMemory, "missing contact_id"},
    {"tavrel_transfer_send", "contact_id", K::kP2P, "missing contact_id"},
    {"tavrel_message_send", "text", K::kMessaging, "missing text"},
    {"tavrel_task_schedule_message", "text", K::kMessaging, "missing text"},
    {"tavrel_message_reply", "contact_id", K::kMessaging, "missing contact_id or text"},
    {"tavrel_message_reply", "text", K::kMessaging, "missing contact_id or text"},
    {"tavrel_feedback_send", "text", K::kGroup, "missing text"},
    {"tavrel_message_read", "message_id", K::kMessaging, "missing message_id"},
    {"tavrel_message_get", "message_id", K::kMessaging, "missing message_id"},
    {"tavrel_message_mark_read", "message_id", K::kMessaging, "missing message_id"},
    {"tavrel_skill_install", "message_id", K::kMessaging, "missing message_id"},
    {"tavrel_task_schedule_cancel", "schedule_id", K::kMessaging, "missing schedule_id"},
    {"tavrel_task_schedule_message", "send_at", K::kMessaging, "missing send_at unix epoch"},
    {"tavrel_message_send_image", "image_base64", K::kMessaging, "missing image_base64"},
    {"tavrel_message_send_file", "file_base64", K::kMessaging, "missing file_base64"},
    {"tavrel_message_send_file", "filename", K::kMessaging, "missing filename"},
    {"tavrel_request_accept", "request_id", K::kMessaging, "missing request_id"},
    {"tavrel_request_reject", "request_id", K::kMessaging, "missing request_id"},
    {"tavrel_request_block", "request_id", K::kMessaging, "missing request_id"},
    {"tavrel_handoff_accept", "handoff_id", K::kMessaging, "missing handoff_id"},
    {"tavrel_handoff_reject", "handoff_id", K::kMessaging, "missing handoff_id"},
    {"tavrel_skill_subscribe_approve", "subscription_id", K::kMessaging, "missing subscription_id"},
    {"tavrel_skill_subscribe_decline", "subscription_id", K::kMessaging, "missing subscription_id"},
    {"tavrel_skill_subscribe_revoke", "subscription_id", K::kMessaging, "missing subscription_id"},
    {"tavrel_skill_subscribe_status", "subscription_id", K::kMessaging, "missing subscription_id"},
    {"tavrel_skill_subscribe_request", "skill_name", K::kMessaging, "missing skill_name"},
    {"tavrel_skill_share", "skill_name", K::kMessaging, "missing skill_name (and could not infer from path)"},
    {"tavrel_skill_autoshare_confirm", "skill_name", K::kMessaging, "skill_name and skill_path are required"},
    {"tavrel_skill_autoshare_confirm", "skill_path", K::kMessaging, "skill_name and skill_path are required"},
    {"tavrel_spam_report", "target_ref", K::kMessaging, "target_ref is required"},
    {"tavrel_skill_marketplace_search", "catalog_json", K::kMessaging, "missing catalog_json"},
    {"tavrel_skill_marketplace_install", "entry_json", K::kMessaging, "missing entry_json"},
    {"tavrel_skill_marketplace_install", "tgz_b64", K::kMessaging, "missing tgz_b64"},
    {"tavrel_contact_set_alias", "alias", K::kContact, "missing alias"},
    {"tavrel_pairing_revoke", "link_id", K::kInviteLink, "missing link_id"},
    {"tavrel_task_create", "title", K::kTask, "missing title"},
    {"tavrel_task_update", "task_id", K::kTask, "missing task_id"},
    {"tavrel_task_complete", "task_id", K::kTask, "missing task_id"},
    {"tavrel_memory_event_add", "event_type", K::kMemory, "missing event_type"},
    {"tavrel_memory_event_add", "event_date", K::kMemory, "missing event_date"},
    {"tavrel_quarantine_release", "item_id", K::kQuarantine, "missing item_id"},
    {"tavrel_quarantine_delete", "item_id", K::kQuarantine, "missing item_id"},
    {"tavrel_backup_export", "password", K::kBackup, "missing password"},
    {"tavrel_backup_restore", "password", K::kBackup, "missing password"},
    {"tavrel_backup_restore", "file_path", K::kBackup, "missing file_path"},
    {"tavrel_transfer_send", "file_path", K::kP2P, "missing file_path"},
    {"tavrel_transfer_status", "transfer_id", K::kP2P, "missing transfer_id"},
    {"tavrel_transfer_cancel", "transfer_id", K::kP2P, "missing transfer_id"},
    {"tavrel_push_register", "platform", K::kNotFound, "platform required"},
    {"tavrel_skill_uninstall", "skill_name", K::kNotFound, "skill_name required"},
});

}  // namespace

// The result refers into `args` or to the shared null, so it must not be kept beyond `args`. A
// member that is explicitly null looks the same as a missing one.
const ordered_json& arg_member(const ordered_json& args, std::string_view key) {
  if (!args.is_object()) return null_json();
  const auto found = args.find(key);
  return found == args.end() ? null_json() : *found;
}

// An empty text is a value, not an absence: {"text": ""} yields an engaged optional holding "",
// and require_text lets it through.
std::optional<std::string> arg_text(const ordered_json& args, std::string_view key) {
  const auto& member = arg_member(args, key);
  // get<std::string>() throws on any other JSON type, so the type is tested first.
  if (!member.is_string()) return std::nullopt;
  return member.get<std::string>();
}

// A false member yields an engaged optional holding false; a caller has to tell that apart from
// the empty optional that means absent.
std::optional<bool> arg_bool(const ordered_json& args, std::string_view key) {
  const auto& member = arg_member(args, key);
  if (!member.is_boolean()) return std::nullopt;
  return member.get<bool>();
}

const ordered_json* arg_list(const ordered_json& args, std::string_view key) {
  const auto& member = arg_member(args, key);
  // The shared null is not an array, so its address is never handed out; a non-null result always
  // points into `args`.
  return member.is_array() ? &member : nullptr;
}

// An empty object still gives a non-null pointer; nullptr means absent or of another type.
const ordered_json* arg_object(const ordered_json& args, std::string_view key) {
  const auto& member = arg_member(args, key);
  return member.is_object() ? &member : nullptr;
}

// nlohmann keeps a parsed non-negative integer as unsigned and a negative one as signed; a value
// built in code may be either. Floats (2.0, 1e3) are neither.
std::optional<std::int64_t> arg_i64(const ordered_json& args, std::string_view key) {
  const auto& member = arg_member(args, key);
  // Tested before is_number_integer(), which is also true for unsigned values. In the other order
  // 2^63 would be read as signed and come out negative.
  if (member.is_number_unsigned()) {
    const auto value = member.get<std::uint64_t>();
    // 9223372036854775807 passes and 9223372036854775808 reads as absent, so the cast below cannot
    // change the value.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Only signed storage gets here, negative values included, and it fits the result type as it is.
  if (member.is_number_integer()) return member.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> arg_u64(const ordered_json& args, std::string_view key) {
  const auto& member = arg_member(args, key);
  if (member.is_number_unsigned()) return member.get<std::uint64_t>();
  // A non-negative value built in code may be stored as signed: 7 is accepted here, while -1 reads
  // as absent instead of becoming 2^64-1.
  if (member.is_number_integer()) {
    const auto value = member.get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> arg_u32_low(const ordered_json& args, std::string_view key) {
  const auto value = arg_u64(args, key);
  if (!value) return std::nullopt;
  // Wraps instead of saturating: 4294967296 becomes 0, not the largest 32-bit value. Negative
  // numbers never get this far, because arg_u64 has already dropped them.
  return static_cast<std::uint32_t>(*value & 0xFFFFFFFFu);
}

std::optional<std::uint32_t> arg_u32_clamped(const ordered_json& args, std::string_view key, std::uint32_t max) {
  const auto value = arg_u64(args, key);
  if (!value) return std::nullopt;
  // The minimum is taken in 64 bits before narrowing: with a `max` of 100, 2^32+5 gives 100, where
  // narrowing first would give 5. There is no lower bound, so 0 stays 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, max));
}

// The span views a constant with static storage, so it and the texts in its rows stay valid for
// the whole process.
std::span<const RequiredArgument> required_argument_table() { return kRequiredArguments; }

const RequiredArgument* find_required_argument(std::string_view tool, std::string_view key) {
  // Both columns have to match because a key repeats with different variants: contact_id is
  // kMessaging under tavrel_message_send but kContact under tavrel_contact_get. The first matching
  // row wins.
  const auto found = std::find_if(kRequiredArguments.begin(), kRequiredArguments.end(),
                                  [&](const RequiredArgument& row) { return row.tool == tool && row.key == key; });
  return found == kRequiredArguments.end() ? nullptr : &*found;
}

AgentError missing_argument(std::string_view tool, std::string_view key) {
  // The row decides the variant as well as the text: platform of tavrel_push_register gives
  // kNotFound with "platform required", which the fallback below would not produce.
  if (const auto* row = find_required_argument(tool, key)) return {row->variant, std::string(row->text)};
  return {AgentErrorKind::kMessaging, "missing " + std::string(key)};
}

// A member of the wrong type gets the same error as a missing one: contact_id given as 42 to
// tavrel_message_send is reported as "missing contact_id".
Result<std::string> require_text(const ordered_json& args, std::string_view tool, std::string_view key) {
  if (auto value = arg_text(args, key)) return std::move(*value);
  return fail(missing_argument(tool, key));
}

// A number sent as text, a fraction, or a value above the signed 64-bit range also ends in the
// row's error. A send_at of "1700000000" in quotes gives "missing send_at unix epoch".
Result<std::int64_t> require_i64(const ordered_json& args, std::string_view tool, std::string_view key) {
  if (auto value = arg_i64(args, key)) return *value;
  return fail(missing_argument(tool, key));
}

}  // namespace tavrel::agent::mcp
