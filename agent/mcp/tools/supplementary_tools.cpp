// The supplementary tools: accepted when called, never listed.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends to out the descriptors for skill subscriptions and for two maintenance tools,
// tavrel_reconcile and tavrel_identity_rollback. The subscription texts describe one life cycle: a
// subscriber sends a request, the publisher finds it among the pending ones and approves or
// declines it, and either side may later revoke it. After the request, which names contact and
// skill, the deciding and revoking steps use subscription_id. Levels follow the effect described:
// lookups are Public, steps that change a subscription are Standard, and the identity rollback is
// Sensitive.
void append_supplementary_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 1
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Target contact_id (publisher of the skill)");
    properties["skill_name"] = string_property("Skill name to subscribe to (e.g., 'nano-pdf')");
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_request",
        "Tavrel: Subscribe to a contact's skill (consent-based; contact must approve via "
        "tavrel_skill_subscribe_approve before any SkillPackage flows). Wire: emits ContentType=28 "
        "SkillSubscribeRequest.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 2
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The default is told in words alone, as enum_property receives just the two values and this
    // text. A caller that leaves detail out is to expect counts and no rows.
    properties["detail"] = enum_property({"summary", "full"},
        "'summary' (default) returns only counts by state; 'full' enumerates pending subscription rows up to "
        "`limit`.");
    // This has a meaning only together with detail='full', because a summary has no rows to cut
    // off.
    properties["limit"] = integer_property("Max pending rows returned when detail='full'. Default 50, max 500.");
    // This is where a publisher gets the subscription_id that approve and decline ask for, but the
    // default summary holds just counts. The id therefore requires a call with detail='full'.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_pending",
        "Tavrel: List subscription requests waiting for your approval (publisher-side inbox). By default it "
        "returns summary counts by state; pass `detail` with the value 'full' to enumerate pending rows.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 3
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["subscription_id"] = string_property("subscription_id from tavrel_skill_subscribe_pending");
    // Approve and decline are described with the same ContentType 29 and differ in the state
    // value, so a receiver must look at state and not at the type alone to learn the outcome.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_approve",
        "Tavrel: Approve a pending subscription request and send the signed manifest. Wire: emits ContentType=29 "
        "SkillSubscribeResponse with state='active'.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 4
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["subscription_id"] = string_property("subscription_id to decline");
    // The length limit is not passed as a number, so the text is what tells a caller to keep
    // within 200 chars.
    properties["reason"] = string_property("Optional reason (max 200 chars)");
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_decline",
        "Tavrel: Decline a pending subscription request. Wire: emits ContentType=29 SkillSubscribeResponse with "
        "state='declined'.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 5
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Filter to subscriptions with this contact_id");
    // One tool serves both directions, so a row can be a subscription the user holds or one the
    // user grants. The parameter is a contact_id, unlike in the status tool, which takes a single
    // subscription_id.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_list",
        "Tavrel: List skill subscriptions with a contact (works for both subscriber and publisher direction).",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 6
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["subscription_id"] = string_property("subscription_id to revoke");
    // Revoking applies to an active subscription, while a pending one is turned down with the
    // decline tool. It has its own ContentType, 30, so it is not mistaken for an answer to a
    // request.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_revoke",
        "Tavrel: Revoke an active subscription (either party may revoke). Wire: emits ContentType=30 "
        "SkillUnsubscribeNotify, state→revoked.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 7
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // No parameters, and by its text just totals come back, which is consistent with the Public
    // level. Adding details per subscription would call for a fresh look at both.
    out.push_back(new_tool_descriptor(
        "tavrel_reconcile",
        "Tavrel: Reconcile plugin/host MCP cache against zizaru's authoritative state. Read-only against "
        "skill_subscriptions (ADR-028 §N10): emits aggregate counts only, never per-subscription metadata. Use "
        "when plugin appears out-of-sync after upgrade.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 8
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The text has to mention the restart, because the call alone does not make the change take
    // effect in a running host.
    out.push_back(new_tool_descriptor(
        "tavrel_identity_rollback",
        "Tavrel: SF-1 rollback: disable unified-identity mode and re-enable per-host caches. Restart MCP host to "
        "take effect.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 9
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["subscription_id"] = string_property("subscription_id to query");
    out.push_back(new_tool_descriptor(
        "tavrel_skill_subscribe_status",
        "Tavrel: Get full state of a single subscription by id.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
