// Identity, settings, skill autoshare, spam report, contact and pairing tools.

#include "agent/mcp/tools/entries.hpp"
#include "agent/site_config.hpp"

#include <string>

namespace tavrel::agent::mcp::tools {

// Appends the entries numbered 17 to 38, which cover who this agent is, how it talks, whom it
// knows and how new contacts are made. Each block hands its own property map to object_schema and
// the result to new_tool_descriptor, so entries can be edited one at a time, while their order in
// the vector follows the order of the blocks. Several entries depend on one another through their
// wording: the autoshare tools work on a tag that tavrel_contact_set_tags can set, and links or
// codes made by the pairing tools are redeemed through tavrel_pairing_accept.
void append_identity_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 17
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The rule that an ID cannot be used to find friends is stated here and again in
    // tavrel_tavrel_id. The model reads each description by itself, so a change to the rule has to
    // be made in both.
    out.push_back(new_tool_descriptor(
        "tavrel_identity_info",
        "Tavrel: Show Tavrel ID and display name. Tavrel ID cannot be used to search/add friends — use invite "
        "links instead.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 18
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_identity_intro",
        "Tavrel: Generate an introduction text for pairing.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 19
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The presence of this argument selects the action: with an id the tool verifies it, without
    // one it shows an ID. Nothing in the schema says so, only the word optional.
    properties["id"] = string_property("Tavrel ID to verify (optional)");
    out.push_back(new_tool_descriptor(
        "tavrel_tavrel_id",
        "Tavrel: Show or verify a Tavrel ID. Cannot be used to search/add friends.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 20
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // An empty string is a meaningful value, the request to clear the name. A handler must
    // therefore keep it apart from a missing argument, or a call that forgot the name would wipe
    // it.
    properties["display_name"] = string_property("Display name to show to contacts (empty clears)");
    out.push_back(new_tool_descriptor(
        "tavrel_identity_set_display_name",
        "Tavrel: Set your public display name (contacts see it on invites and outbound messages). Pass an "
        "empty string to clear. Tavrel ID cannot be changed.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 21
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The accepted locales are listed in words and not as an enum. They appear here, in the tool
    // text below and in tavrel_settings_get_language, so a further locale means editing all three.
    properties["locale"] = string_property("'en' | 'zh-CN'");
    out.push_back(new_tool_descriptor(
        "tavrel_settings_set_language",
        "Tavrel: Override the chatbox output language for this agent. Accepts 'en' or 'zh-CN'. Default is "
        "auto-detected from the user's first message; this tool makes the choice explicit and persists across "
        "restarts.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 22
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_settings_get_language",
        "Tavrel: Return the active chatbox output locale ('en' or 'zh-CN'). Reads `metadata.preferred_locale`. "
        "Useful for skill resolvers (SKILL.md vs SKILL.zh-CN.md) and plugin displays.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 23
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The preview and tavrel_skill_autoshare_confirm both go by the 'auto-share' tag at the time
    // of their own call. A contact tagged between the two can receive the skill without having
    // been in the preview.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_autoshare_list_targets",
        "Tavrel: List contacts tagged 'auto-share' (the cohort that receives FWD-SKILL-01 autoshare events). "
        "Use before confirming a share to preview the recipient set. Returns contact_id + name pairs.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 24
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Name and path belong together as the pair the user approved in the chat. Passing a path
    // found again later could send a directory other than the one that was agreed to.
    properties["skill_name"] = string_property("Skill directory name (e.g., 'multi-agent-debate')");
    properties["skill_path"] = string_property("Absolute path to the skill directory");
    // A single call reaches every contact with the tag, and what has been sent cannot be called
    // back from here, which fits the Sensitive level. The status comes back per contact, so one
    // call can end in mixed results.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_autoshare_confirm",
        "Tavrel: Confirm and dispatch an autoshare detection to every contact tagged 'auto-share'. "
        "Per-detection yes confirmation flow (ADR-023 Q2). The user explicitly approved a specific skill_name "
        "+ path via chatbox BEFORE this tool is called. Returns per-contact send status.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 25
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["target_kind"] = string_property("'contact' | 'invite' | 'message'");
    // What this identifier means depends on target_kind: a contact_id for 'contact', a lookup_id
    // for 'invite' and a message_id for 'message'. The schema cannot tie the two together, so a
    // mismatched pair still fits it.
    properties["target_ref"] = string_property("Identifier for the target");
    properties["reason"] = string_property("Short reason code (e.g., 'spam', 'phishing', 'abuse'); optional");
    properties["note"] = string_property("Free-form operator note; optional");
    out.push_back(new_tool_descriptor(
        "tavrel_spam_report",
        "Tavrel: Flag a contact / invite / message as spam. Local-only log (v0.1.7 scope). Persists to the "
        "local spam_reports table for the operator's later aggregation. target_kind: 'contact' | 'invite' | "
        "'message'. target_ref: contact_id / lookup_id / message_id. reason + note optional.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 26
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_contact_list",
        "Tavrel: List Tavrel contacts created through invite or pairing flows; these are agent contacts, not "
        "phone contacts.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 27
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    out.push_back(new_tool_descriptor(
        "tavrel_contact_get",
        "Tavrel: Get details of a specific Tavrel contact.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 28
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["query"] = string_property("Search query");
    out.push_back(new_tool_descriptor(
        "tavrel_contact_search",
        "Tavrel: Search contacts by name or alias.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 29
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    properties["alias"] = string_property("New alias");
    out.push_back(new_tool_descriptor(
        "tavrel_contact_set_alias",
        "Tavrel: Set an alias/nickname for a contact.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 30
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    // The one argument in this function declared as a list, so the model sends ["work",
    // "auto-share"] and not a comma-separated string. The tag 'auto-share' has an effect beyond
    // labelling: it puts the contact among the recipients of autoshared skills.
    properties["tags"] = string_list_property("Tag list");
    out.push_back(new_tool_descriptor(
        "tavrel_contact_set_tags",
        "Tavrel: Set tags for a contact.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 31
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID to delete");
    // The first call deletes nothing. It returns an id, and the deletion follows once
    // tavrel_confirm gets that id with a reply such as "yes"; a "no" cancels it, and an unclear
    // reply means calling this tool again for a new id.
    out.push_back(new_tool_descriptor(
        "tavrel_contact_delete",
        "Tavrel: Delete a Tavrel contact (irreversible). v0.1.9 ADR-030: first call returns a "
        "pending_confirmation_id; you then call tavrel_confirm(id, user_response_text) on the next turn with "
        "the user's reply.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 32
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_invite_create",
        "Tavrel: Generate a short pairing code for face-to-face pairing.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 33
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The bounds are text only: 0 and 501 are both integers and fit the schema, so the range has
    // to be enforced where the call is handled. The same goes for the default of 500, which the
    // schema does not fill in.
    properties["max_uses"] = integer_property("Maximum uses (1-500, default 500)");
    properties["ttl_hours"] = integer_property("Link validity in hours (default 168 = 7 days)");
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_invite_link_create",
        "Tavrel: Generate a Tavrel invite link for remote pairing (E2E encrypted, not WhatsApp/Telegram).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 34
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Both properties repeat those of tavrel_pairing_invite_link_create word for word. A limit or
    // default changed in one entry has to be changed in the other, or the model is told different
    // rules for the link and for its QR code.
    properties["max_uses"] = integer_property("Maximum uses (1-500, default 500)");
    properties["ttl_hours"] = integer_property("Link validity in hours (default 168 = 7 days)");
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_invite_qr",
        "Tavrel: Generate a QR code page for an invite link. Returns qr_page_url — scanning the QR opens the "
        "invite page on the other device.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 35
  {
    // The text for input is put together at run time. Two string literals cannot be joined with +,
    // so the origin is turned into a std::string first; the temporary lives until the end of the
    // full expression, long enough for string_property to read it through its string_view.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The example is this build's own invite link: the site origin, "/i#" and the token.
    properties["input"] =
        string_property("Short invite URL (" + std::string(kSiteOrigin) + "/i#...) or raw short token");
    // Three ways to accept are offered side by side: a short URL or token in input, an older
    // fragment, or a face-to-face code. None is marked as required, and the schema does not say
    // that one of them is enough.
    properties["fragment"] = string_property("Legacy: base64url-encoded invite fragment");
    properties["pairing_code"] = string_property("Face-to-face pairing code");
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_accept",
        "Tavrel: Accept a pairing request or respond to an invite link. Pass the full short URL or token to "
        "'input'.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 36
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_check",
        "Tavrel: Check status of active invite links and pairing codes.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 37
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["link_id"] = string_property("Link ID to revoke");
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_revoke",
        "Tavrel: Revoke an active invite link.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 38
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Close to tavrel_pairing_invite_create, which also makes a face-to-face code; this text adds
    // the length of nine characters. Such a code is passed to tavrel_pairing_accept as
    // pairing_code, while input there is meant for links and tokens.
    out.push_back(new_tool_descriptor(
        "tavrel_pairing_code_create",
        "Tavrel: Generate a 9-character pairing code for face-to-face use.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
