// Scheduling, request and notification-policy tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends descriptors for scheduled messages, incoming requests and notification policy to the
// caller's list, after any entries already there. Each block builds a parameter object, moves it
// into object_schema and pushes the result; timers, encryption and delivery are only described in
// the strings. IDs tie the tools together: the schedule_id returned by scheduling is what
// cancelling takes. All entries are phase One, and only scheduling a message and blocking a
// requester are Sensitive.
void append_schedule_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 82
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID (must be a paired contact in `tavrel_contact_list`)");
    properties["text"] = string_property(
        "Message text. AEAD-encrypted at rest immediately on schedule; never written plaintext.");
    // Delivery follows the 30-second tick, not the exact second: with ticks at 10:00:00 and
    // 10:00:30, a message due at 10:00:05 goes out at 10:00:30. A time in the past is accepted and
    // goes out on the next tick.
    properties["send_at"] = integer_property(
        "Unix timestamp (seconds since epoch) for delivery. Schedules with send_at <= now dispatch on the next 30s "
        "tick.");
    // Scheduling takes two steps: the first call yields only a pending_confirmation_id, and the
    // schedule lands after tavrel_confirm. There is therefore no schedule_id to cancel until the
    // user has answered.
    out.push_back(new_tool_descriptor(
        "tavrel_task_schedule_message",
        "Tavrel: SENSITIVE. Schedule a text message for delivery at a future unix epoch send_at. Body is "
        "AEAD-encrypted at rest in the per-profile `scheduled_messages` table; the daemon's 30s scheduler timer "
        "decrypts + delivers when send_at passes. Returns {status:'scheduled', schedule_id, send_at}. ADR-030: "
        "first call returns pending_confirmation_id; LLM invokes tavrel_confirm(id, user_response_text) on the "
        "user's reply before the schedule lands. Use tavrel_task_schedule_cancel(schedule_id) to abort a pending "
        "schedule before its send_at.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 83
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["schedule_id"] = string_property("Schedule ID returned by tavrel_task_schedule_message");
    // Unknown and already finished IDs also return 'cancelled', so repeating the call is harmless,
    // but the reply does not prove that a message was stopped before it went out.
    out.push_back(new_tool_descriptor(
        "tavrel_task_schedule_cancel",
        "Tavrel: Cancel a pending scheduled message by `schedule_id` returned from a prior "
        "`tavrel_task_schedule_message`. Idempotent — non-existent or already-terminal IDs return 'cancelled' "
        "without error. The row is purged on the next dispatch sweep's terminal-row cleanup.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 84
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_request_list", "Tavrel: List pending friend/message requests.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 85
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["request_id"] = string_property("Request ID");
    out.push_back(new_tool_descriptor("tavrel_request_accept", "Tavrel: Accept a friend request.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 86
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["request_id"] = string_property("Request ID");
    out.push_back(new_tool_descriptor("tavrel_request_reject", "Tavrel: Reject a friend request.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 87
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["request_id"] = string_property("Request ID");
    // Takes the same single request_id as accept and reject, yet is Sensitive where those are
    // Standard; its text calls the block permanent.
    out.push_back(new_tool_descriptor("tavrel_request_block", "Tavrel: Block a requester permanently.",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 88
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_notify_pending", "Tavrel: List pending notifications.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 89
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Leaving this empty selects the global policy instead of one contact's.
    properties["contact_id"] = string_property("Contact ID (optional, empty for global)");
    out.push_back(new_tool_descriptor(
        "tavrel_notify_policy_get",
        "Tavrel: Get notification policy for a contact or global.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 90
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID (optional)");
    // The bars separate alternatives, so exactly one word is passed, for example "mentions".
    properties["policy"] = string_property("Policy: all | mentions | none");
    out.push_back(new_tool_descriptor("tavrel_notify_policy_set", "Tavrel: Set notification policy.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
