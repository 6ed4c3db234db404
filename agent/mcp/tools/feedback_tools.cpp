// Feedback, skill removal, push, receipt, capability and hand-off tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Fills the caller's vector with the entries numbered 119 to 129, in that order, and touches
// nothing else. Each block builds a property map, moves it into object_schema, and passes the
// resulting schema with a name, a text and a level to new_tool_descriptor; the finished descriptor
// is pushed onto the vector. No tool runs here: the entries only tell the host's model what it may
// call and with which arguments. The blocks share no state but the vector, so the sequence of
// push_back calls alone fixes the order of the list.
void append_feedback_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 119
  {
    // ordered_json keeps insertion order, so text is written before channel in the serialised
    // schema. Swapping the two assignments changes the bytes the host receives, though not their
    // meaning.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["text"] = string_property("Feedback text (max 500 chars, user-confirmed)");
    // The four channel names stand in prose while the type stays a plain string, so the schema
    // itself does not rule out a fifth value. The adjacent literals are joined with no separator;
    // each piece needs its own trailing space.
    properties["channel"] = string_property(
        "Optional routing channel: 'bug' | 'feature' | 'question' | 'general' (default). Prefixed to the feedback "
        "envelope so ops-admin can triage.");
    // The map is moved from here and dies at the closing brace, so no later block can pick up its
    // keys. The text goes in without the internal-use suffix, which new_tool_descriptor adds;
    // writing it here would double it.
    out.push_back(new_tool_descriptor(
        "tavrel_feedback_send",
        "Tavrel: Send confirmed feedback to Tavrel team (30/day limit, E2E encrypted, Noreply).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 120
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["action"] = string_property("Action: enable, disable, or toggle");
    out.push_back(new_tool_descriptor("tavrel_feedback_toggle", "Tavrel: Enable or disable feedback channel.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 121
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["skill_name"] = string_property("Skill directory name (e.g. 'nano-pdf')");
    // Leaving host out is allowed by the wording alone. The schema carries no default, so the
    // fallback named here has to be applied where the call is handled.
    properties["host"] = string_property(
        "Host (hermes | openclaw | claude-code | claude-desktop | cursor | codex). Optional — defaults to the host "
        "where this daemon is installed.");
    properties["hermes_category"] = string_property(
        "Optional Hermes category (mcp | capabilities | personas). Ignored on non-Hermes hosts.");
    // Keys quoted in this text, such as host_hot_reload and its user_message, are a contract with
    // the tool's response. Renaming one there without changing it here sends the model looking for
    // a key that does not exist.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_uninstall",
        "Tavrel: Remove a previously-installed skill by name from its host's skills directory. Defense: refuses "
        "arbitrary-path uninstalls; target must be under a known skills root. v0.1.10 V0110-SKILL-06: the response "
        "includes a `host_hot_reload` block because OpenClaw caches its skills list at start-up, so uninstall "
        "removes the bytes immediately but the host must be restarted before the skill disappears from the LLM "
        "tool list; render `host_hot_reload.user_message` verbatim.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 122
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["host"] = string_property("MCP host name. This build accepts 'hermes'.");
    properties["platform"] = string_property("IM platform: 'telegram' | 'discord' | 'whatsapp'");
    properties["chat_id"] = string_property(
        "Platform chat_id to deliver to. Pass empty string to unregister (hard-vacuum).");
    // Declared as a string even for the contact list, so an array travels as JSON text inside the
    // string, for example "[\"c1\",\"c2\"]", and has to be parsed a second time by the receiver.
    properties["scope"] = string_property(
        "Delivery scope: 'all' | 'milestones_only' | JSON array of contact_ids. Default: 'all'.");
    // The text contains a multi-byte character. nlohmann's dump() throws on invalid UTF-8 under
    // its default error handler, so this source must stay saved and compiled as UTF-8.
    properties["transport"] = string_property(
        "Transport: 'auto' | 'ipc' | 'cron_fallback'. Default 'auto' (IPC if Hermes ≥ v0.11 else cron_30s).");
    // The integer type alone would admit 45; the set of 15, 30 and 60 is stated only in words.
    properties["cron_interval_s"] = integer_property("Cron fallback interval in seconds {15, 30, 60}. Default 30.");
    out.push_back(new_tool_descriptor(
        "tavrel_push_register",
        "Tavrel: Register a push notification route to deliver AP5 preview-only new-message metadata into "
        "Hermes-managed IM chats (Telegram / Discord / WhatsApp 24h window). Opt-in per plan AP-v016-7. Pass "
        "chat_id=null to unregister (hard-vacuum).",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 123
  {
    // With no key added the schema reads {"type": "object", "properties": {}}. A
    // default-constructed json would leave null there, which JSON Schema does not accept for
    // properties.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_push_status",
        "Tavrel: Return push delivery state with `mode` in {native_push, polling_fallback, not_configured}, plus "
        "active routes (masked chat_ids + IPC state + WhatsApp queue stats) and an actionable `hint` when not "
        "native_push.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 124
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_push_test_ping",
        "Tavrel: Dispatch a liveness ping on each active push route. Returns attempted targets + dispatch latency. "
        "Use this to confirm a registered route is actually reaching the host without waiting for a real message.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 125
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // No chat_id argument, unlike tavrel_push_register: by the text, the push hook learns it from
    // the message that carries the code.
    out.push_back(new_tool_descriptor(
        "tavrel_push_register_auto",
        "Tavrel: configure push delivery automatically. Generate a one-time proof code (`TR-PUSH-XXXXXX`, 5-minute "
        "TTL). Show the code to the user, who sends it to the target IM chat, e.g. `@tavrel_push_bot "
        "TR-PUSH-7KQ2ZD`. The push hook on THIS daemon captures the code from the next inbound message, calls "
        "/v1/push/auto_register with the captured chat_id, and replies '✅ Tavrel push is configured' on success. "
        "Anti-hijack: codes are consume-once. **Host-scoped**: the code is bound to THIS Tavrel daemon's identity. "
        "It must be redeemed by this daemon's push hook on the same machine; a code pasted into a chat that "
        "another daemon watches will not register a route. For cross-daemon pairing use the invite-link flow "
        "instead. Example prompt for the chat box: \"Send TR-PUSH-7KQ2ZD to your Telegram bot — same chat where "
        "you want Tavrel notifications to arrive\" (the host-machine context is implicit because the user is "
        "talking to the LLM running on this host).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 126
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID to list receipts for");
    properties["message_id"] = string_property("Optional: filter to a single message_id");
    // A message that reached the peer's runtime but was not yet opened by its model has
    // delivered_at set and read_at None, so a half-filled row is a normal result and not an error.
    out.push_back(new_tool_descriptor(
        "tavrel_receipt_list",
        "Tavrel: List delivery + read receipts for messages sent to a contact. P12 dual: delivered_at = peer agent "
        "runtime received the envelope; read_at = peer LLM invoked tavrel_message_read on it. Either may be None — "
        "partial state is meaningful.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 127
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    // A false receipt_supported can simply mean that no receipt has arrived so far, since the text
    // has it flip on the first one.
    out.push_back(new_tool_descriptor(
        "tavrel_contact_capabilities",
        "Tavrel: Per-contact protocol-capability profile. P12 dual: declared (push_supported / fs_ratchet_version "
        "/ multi_device_count from peer envelope _meta.capabilities) vs runtime-observed (receipt_supported flips "
        "true once peer sends a receipt). Returns defaults when peer never seen.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 128
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["handoff_id"] = string_property("Handoff ID from the inbound tr_session(kind=handoff) envelope");
    out.push_back(new_tool_descriptor(
        "tavrel_handoff_accept",
        "Tavrel: Accept a pending task handoff received from another agent. State machine: pending → accepted. "
        "Idempotent: once accepted, second call returns an error (already-accepted).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 129
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["handoff_id"] = string_property("Handoff ID");
    // The reason leaves this machine: the tool text has it forwarded to the requesting agent,
    // hence the note on who can see it.
    properties["reason"] = string_property("Free-form reason for rejection (visible to requester)");
    // Accept and reject both start from pending and take the same handoff_id, so the two texts
    // describe alternative ends for one handoff.
    out.push_back(new_tool_descriptor(
        "tavrel_handoff_reject",
        "Tavrel: Reject a pending task handoff. State machine: pending → rejected. Reason is forwarded to the "
        "requesting agent in a HandoffReject envelope.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
