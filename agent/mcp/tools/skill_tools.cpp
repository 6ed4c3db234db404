// Skill catalogue and message tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends to out the descriptors for the catalogue of installed skills and for listing, reading,
// sending, searching and marking messages. Each block builds a parameter object, wraps it with
// object_schema and pushes the result, so this code defines what a caller sees and not how a call
// is carried out. The tools are tied together by two keys: contact_id selects a conversation,
// message_id a single message taken from an earlier response. All are registered as Standard, the
// sending ones included. The numbers above the blocks end at 76 and go on at 77 in the skill
// sharing tools, so they follow one sequence across both functions.
void append_skill_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 66
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The six host names are prose only: string_property is given no value list, unlike
    // enum_property, so the schema built here does not hold a caller to them.
    properties["host"] = string_property(
        "Optional host filter: 'openclaw' | 'hermes' | 'claude-code' | 'claude-desktop' | 'cursor' | 'codex'");
    out.push_back(new_tool_descriptor(
        "tavrel_skill_catalog",
        "Tavrel: Read-only enumeration of installed Tavrel skills on this host. Returns skill name + version + "
        "install_path + origin_contact_id (if FWD-SKILL-01 received) + sha256 hash. Use this when the user asks "
        "'what skills do I have' or 'show me my skills'.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 67
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["limit"] = integer_property("Max messages to return (default 20)");
    // One integer covers three cases, so leaving it out and sending 0 must be kept apart: absent
    // means the default behaviour, 0 means previews only, and a positive N is a cap. By this text
    // 100000 counts as 65536.
    properties["preview_length"] = integer_property(
        "Optional v0.1.5 H15 preview cap in chars. Unset: default body_full-when-short behavior. 0: force "
        "preview-only mode. N > 0: cap preview at min(N, 65536) chars; emits body_full if N satisfies the body "
        "length.");
    // The default threshold is in bytes while preview_length counts chars. A body of 1000
    // three-byte characters has 3000 bytes, above 2048, so by this text it comes as a preview. A
    // reader must check which of the two shapes an entry has before using body_full.
    out.push_back(new_tool_descriptor(
        "tavrel_message_inbox",
        "Tavrel: List recent incoming Tavrel messages. Response includes optional `decrypt_failures[]` + bilingual "
        "`hint` string (v0.1.4 G2) + top-level `failed_decrypt_count` integer (v0.1.7 FWD-UX-05; sum of recent "
        "per-contact failure counts, 0 if none). When hint is present, render it verbatim. Each entry carries "
        "EITHER `body_full` (short messages, ≤ 2048 bytes by default) XOR (`body_preview` + `body_length` + "
        "`body_truncated: true`) for longer messages (v0.1.5 H15).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 68
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The comparison is described as strict, which keeps the message whose timestamp was saved
    // from coming back. With 1700000000 saved, a message of that second is left out and one of
    // 1700000001 is returned. The unit is seconds, so a value in milliseconds would lie far in the
    // future and match nothing.
    properties["last_check_at"] = integer_property(
        "Unix timestamp in seconds. Return only messages with created_at > this value. Omit on first call; save "
        "the returned top-message timestamp for the next poll.");
    properties["limit"] = integer_property("Max messages (default 50; capped at 200)");
    out.push_back(new_tool_descriptor(
        "tavrel_message_inbox_since",
        "Tavrel: List inbound Tavrel messages newer than `last_check_at` (unix seconds). Use this in polling loops "
        "(e.g., cron / scheduled checks) to avoid re-notifying the user about messages they've already seen. If "
        "`last_check_at` is omitted, behaves identically to tavrel_message_inbox. Response shape matches "
        "tavrel_message_inbox.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 69
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["message_id"] = string_property("Message ID");
    // This concerns tr_session bodies. By default the card takes the place of the JSON, so a
    // caller that wants to parse the original body has to set the flag.
    properties["include_raw"] = boolean_property(
        "v0.1.9: when true, tr_session envelope bodies retain their raw JSON in the `body` field alongside the "
        "rendered card. Default false.");
    out.push_back(new_tool_descriptor(
        "tavrel_message_read",
        "Tavrel: Read a single message by its message_id. v0.1.9 V019-UX-01: when the message body is a "
        "`tr_session` envelope, the response replaces the raw JSON body with a `tr_session` card {topic, "
        "current_round, max_rounds, state, current_message}. Pass `include_raw:true` to get both the card AND the "
        "original JSON body.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 70
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID to reply to");
    properties["text"] = string_property("Reply text");
    // The schema has a contact and a text but no message_id, so a reply is addressed to the
    // conversation and does not say which message it answers.
    out.push_back(new_tool_descriptor("tavrel_message_reply", "Tavrel: Reply to a contact's message.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 71
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // 32 hex digits stand for 16 bytes. The value is passed on as text exactly as the send tool
    // returned it.
    properties["message_id"] = string_property("Hex message_id (32-char) returned by tavrel_message_send");
    // Sending and delivery are separate steps, so the state seen right after a send may still be
    // queued_local and has to be polled. The text holds emoji and dashes outside ASCII: keep the
    // source in UTF-8, since nlohmann's default dump throws on strings that are not valid UTF-8.
    out.push_back(new_tool_descriptor(
        "tavrel_message_get",
        "Tavrel: Look up a single message by message_id (returned by tavrel_message_send / _send_image / "
        "_send_file). Returns the honest delivery_state field (queued_local | sent_to_relay | relay_routed | "
        "mesh_delivered | failed | unsupported). Use this after tavrel_message_send to poll the message's "
        "progress; the response.delivery_state advances asynchronously as Tavrel delivers the message and receives "
        "confirmation. The legacy `status` field is also returned for backwards compatibility. Adds "
        "`delivered_via` ('mesh' | 'lan' | 'relay' | null) telling you which transport carried the message — "
        "surface this as a privacy badge ('🟢 on-device', '🔵 same-LAN', '⚪ relay') when the user has opted into "
        "transport visibility.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 72
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    properties["limit"] = integer_property("Max messages (default 50)");
    out.push_back(new_tool_descriptor("tavrel_message_history", "Tavrel: Get message history with a contact.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 73
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID (required — global search not available in Phase 2c)");
    properties["query"] = string_property("Search keyword (case-insensitive substring match)");
    // This bounds the messages examined, not the hits returned. With the default of 500, a match
    // that lies outside the 500 scanned is not reported, so an empty result does not prove that
    // the word is absent.
    properties["scan_limit"] = integer_property("Max messages to scan (default 500, max 2000)");
    // The two timestamps are independent and optional: one alone leaves the range open at the
    // other end, both together form a window.
    properties["after_ts"] = integer_property("Only messages after this Unix timestamp (optional)");
    properties["before_ts"] = integer_property("Only messages before this Unix timestamp (optional)");
    out.push_back(new_tool_descriptor(
        "tavrel_message_search",
        "Tavrel: Search message body within a conversation (Phase 2c full-body search, §4.2.1).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 74
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    properties["image_base64"] = string_property("Base64-encoded image data");
    // An image is sent without a filename, in contrast to the file tool below, so there is no name
    // here to display or check.
    out.push_back(new_tool_descriptor(
        "tavrel_message_send_image",
        "Tavrel: Send an inline image (< 256KB) to a Tavrel contact.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 75
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    properties["file_base64"] = string_property("Base64-encoded file data");
    // The name is more than a label: the text ties it to the scan as well, so a caller should pass
    // the real one with its extension.
    properties["filename"] = string_property("Original filename (for display and security scanning)");
    out.push_back(new_tool_descriptor(
        "tavrel_message_send_file",
        "Tavrel: Send a file (< 256KB) to a Tavrel contact. Files are scanned for safety before sending.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 76
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["message_id"] = string_property("Message ID");
    // message_id is enough to find the message, so no contact is asked for. There is no flag for
    // the reverse direction.
    out.push_back(new_tool_descriptor("tavrel_message_mark_read", "Tavrel: Mark a message as read.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
