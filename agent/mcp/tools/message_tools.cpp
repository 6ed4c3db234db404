// Message send and agent-task tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends the descriptors for sending a message and for steering a multi-agent task to the
// caller's list. The strings spell out the task's life: a draft is local, invites make it
// submitted, the first accept makes it working, and messages, rounds, artifacts, input requests
// and pauses follow until complete or cancel ends it. The function keeps none of that state and
// enforces none of it, so a change to the state rules has to be mirrored in these texts. All
// entries are phase One; the level marks which steps are Sensitive.
void append_message_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 39
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Adjacent literals are joined into one string with nothing between them, so the space before
    // each closing quote matters: without it "via " and "tavrel_contact_search" would run
    // together.
    properties["contact_id"] = string_property(
        "Recipient contact ID (internal UUID). If you only have a `TR-XXXX-XXXX` short ID, resolve it via "
        "tavrel_contact_search FIRST — do not pass the short ID directly here.");
    properties["text"] = string_property("Message text");
    properties["content_type"] = string_property("Optional: 'text' (default), 'markdown', or 'json'");
    // The values narrow step by step: 'any' covers same host, LAN and relay, 'lan_or_local' drops
    // the relay, and 'local_only' drops the LAN too. A recipient reachable only over the LAN can
    // be served by the first two, while 'local_only' fails instead of falling back.
    properties["transport_constraint"] = string_property(
        "Optional transport policy for this single send (default 'any', recommended for almost every send). "
        "'any' = let Tavrel pick the fastest available path (same-host → same-LAN → internet relay). "
        "'local_only' = require a same-host recipient; if no local recipient is reachable, the send fails with "
        "a clear error rather than falling back. 'lan_or_local' = require a same-host or same-LAN recipient; "
        "never use the internet relay. The strict modes are intended for privacy-sensitive use cases (demos, "
        "sealed-network deployments, or when the user wants to be sure no relay sees the message).");
    // The description also works as instructions to the model: prefer this tool, turn a short ID
    // into a contact_id first, then poll if needed. Rewording it can change which tool gets
    // called, even though no logic changes. A null delivered_via means still in flight, not
    // failed.
    out.push_back(new_tool_descriptor(
        "tavrel_message_send",
        "Tavrel: Send an E2E encrypted message to a Tavrel contact (not SMS/WhatsApp). USE THIS — not "
        "OpenClaw's generic `message` tool — for any send to a Tavrel contact, including any `TR-XXXX-XXXX` "
        "short ID. If the user supplies a `TR-XXXX-XXXX` short ID (display form) rather than the internal "
        "`contact_id` UUID, FIRST call `tavrel_contact_search` (or `tavrel_contact_list`) with the short ID to "
        "resolve the internal contact_id, THEN call this tool. After this returns, optionally call "
        "`tavrel_message_get` with the returned message_id to poll delivery_state. The response includes "
        "`delivered_via` ('mesh' | 'lan' | 'relay' | null) telling you which transport carried the message; "
        "`null` means delivery is still in flight.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 40
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["kind"] = string_property("Task kind (e.g. 'debate', 'review', 'handoff')");
    properties["topic"] = string_property("One-sentence topic / question");
    // Out-of-range values are described as clamped, not rejected: 0 becomes 1 and 80 becomes 50.
    properties["max_rounds"] = integer_property("Optional max rounds (clamped 1..=50)");
    // Seconds, not milliseconds: 1735689600 is the start of 2025 in UTC, while the same moment in
    // milliseconds would be read as a date tens of thousands of years away.
    properties["deadline_at"] = integer_property("Optional Unix-seconds SLA deadline");
    // JSON carried inside a string, so the caller must serialise the object first. The text of
    // tavrel_agent_task_status says its sla_terms and semantic_intent are taken from this
    // metadata.
    properties["metadata_json"] = string_property(
        "Optional JSON object string carrying SLA terms / semantic intent");
    // Each later tool in this function takes a task_id. The initiator gets it from this tool's
    // result, an invited agent from the inbound envelope.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_create_draft",
        "Tavrel: Create a draft multi-agent task locally (state=submitted_draft). Returns the new task_id. The "
        "task is local-only until tavrel_agent_task_send_invites is called. Use kind='debate' for the typical "
        "multi-round debate; topic is one short sentence. Optional max_rounds bounds the round counter; "
        "deadline_at is unix-seconds; metadata_json carries SLA terms + semantic intent (ADR-051).",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 41
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID returned by create_draft");
    // Several contacts go into one string, such as "id1,id2", since this is not a list property.
    // Of the three roles only responders must be given.
    properties["responders"] = string_property("Comma-separated contact_ids of responders (REQUIRED)");
    properties["reviewers"] = string_property("Optional comma-separated contact_ids of reviewers");
    properties["observers"] = string_property("Optional comma-separated contact_ids of observers");
    // Until this step the task exists only locally; here it is announced to other contacts. That
    // goes with the level: Sensitive here, Standard for the draft.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_send_invites",
        "Tavrel: SENSITIVE. Emit `task.invite` envelopes to a list of contacts (responders + optional "
        "reviewers + observers). Transitions task state submitted_draft → submitted. Initiator-only.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 42
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID from the inbound task.invite envelope");
    // Both IDs are needed: task_id says which task is meant, and this one says where the
    // task.accept envelope goes.
    properties["initiator_contact_id"] = string_property("Contact ID of the initiator that sent the invite");
    // Only the first accept changes the state. With three responders, the first moves the task
    // from submitted to working, and the other two join a task that is already working.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_invite_accept",
        "Tavrel: Accept an inbound task.invite. Emits `task.accept` envelope to the initiator + adds the local "
        "agent as a responder participant. First accept transitions the task submitted → working.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 43
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID from the inbound task.invite envelope");
    properties["initiator_contact_id"] = string_property("Contact ID of the initiator that sent the invite");
    // Optional when declining, whereas cancel calls its reason required and delegate does the same
    // for its rationale, both for the audit trail.
    properties["reason"] = string_property("Optional human-readable reason for the decline");
    // Unlike an accept, a decline moves no state: if one of three responders declines, the task
    // stays submitted or working and the initiator decides what follows.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_invite_decline",
        "Tavrel: Decline an inbound task.invite. Emits `task.decline` envelope back to the initiator. The task "
        "stays in its current state (submitted/working) — the initiator decides whether to fail-fast or "
        "continue with remaining responders.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 44
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["text"] = string_property("Message text — renders inline in receiver's task card");
    // The two named states rule out a task that is still submitted, is suspended or has ended, so
    // an invite must be accepted before messages can flow.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_send_message",
        "Tavrel: Send a structured `task.message` envelope to all participants of a task. Allowed in states "
        "working / input-required.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 45
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["summary_text"] = string_property("Optional one-line summary of what was decided this round");
    // With max_rounds at 3, the call is refused once current_round is 3. The refusal does not end
    // the task; the initiator still has to call complete or cancel.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_complete_round",
        "Tavrel: Initiator advances the round counter via `task.complete_round` envelope. Used in turn-based "
        "multi-agent debates / reviews. Refuses when current_round has reached max_rounds — call complete or "
        "cancel at that point. Initiator-only.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 46
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    // Another JSON value passed as a string, this time an array, so even a single part needs the
    // brackets: [{"type": "file", "ref": "...", "hash": "..."}].
    properties["parts_json"] = string_property("JSON array of artifact parts: [{type, ref, hash}, ...]");
    // A revised deliverable is sent as a new artifact that points back to the one it replaces.
    properties["parent_artifact_id"] = string_property("Optional parent artifact_id this supersedes");
    // Marking an artifact final leaves the task state alone, so tavrel_agent_task_complete is
    // still needed to close the task.
    properties["is_final"] = boolean_property("Mark as final canonical deliverable (default false)");
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_produce_artifact",
        "Tavrel: Emit a `task.artifact` envelope referencing a deliverable (file / blob / url). Stores a row "
        "in agent_task_artifacts. Allowed in states working / input-required. is_final=true marks the artifact "
        "as the canonical deliverable but does NOT transition the task state.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 47
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["delegate_contact_id"] = string_property("Contact ID of the new delegate");
    properties["rationale"] = string_property("Required: brief reason for the delegation (audit trail)");
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_delegate",
        "Tavrel: SENSITIVE. Reassign work in this task to a delegate contact (Initiator-only). Emits "
        "`task.delegate` envelope. Adds the new delegate as a participant with role=delegate; original "
        "responder MAY remain or be retired by the delegation payload.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 48
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["prompt_text"] = string_property("Human-readable prompt explaining what input is needed");
    // First half of a pair: this moves working to input-required, and
    // tavrel_agent_task_provide_input moves it back. Observers are excluded from asking.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_request_input",
        "Tavrel: Request external input for the task. Emits `task.input_request` envelope and transitions the "
        "task working → input-required. Any non-observer participant may call this. Use provide_input to "
        "resume.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 49
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["input_text"] = string_property("The input value being supplied");
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_provide_input",
        "Tavrel: Provide the input that was requested via request_input. Emits `task.input_provide` envelope "
        "and transitions the task input-required → working.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 50
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["reason"] = string_property("Optional reason for suspension");
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_suspend",
        "Tavrel: Pause an active task via `task.suspend` envelope. Initiator-only. Allowed from states working "
        "/ input-required → suspended. Use resume to un-pause.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 51
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    // Suspension is allowed from working or input-required, but the only target named here is
    // working. By these texts, a task paused while waiting for input comes back as working.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_resume",
        "Tavrel: Un-pause a suspended task via `task.resume` envelope. Initiator-only. Allowed from state "
        "suspended → working.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 52
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["summary_text"] = string_property("Final summary / outcome (renders in completion card)");
    // Optional JSON in string form, for example {"status": "partial", "reason": "one reviewer
    // left"}; the status is one of the three quoted words.
    properties["sla_result_json"] = string_property(
        "Optional JSON object: {status: 'met'|'breached'|'partial', reason}");
    // Completion cannot be undone, since no events are accepted afterwards, and it is Sensitive;
    // suspend, which resume can reverse, is Standard.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_complete",
        "Tavrel: SENSITIVE. Mark a task as successfully completed via `task.complete` envelope. "
        "Initiator-only. Terminal state — no further events allowed. ADR-051 §III.A SLA result MAY be attached "
        "via sla_result_json.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 53
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    properties["reason"] = string_property("Required: brief reason for cancellation (audit trail)");
    // Any non-terminal state qualifies, so a suspended task can be cancelled without being resumed
    // first.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_cancel",
        "Tavrel: SENSITIVE. Cancel a non-terminal task via `task.cancel` envelope. Initiator-only. Terminal "
        "state — no further events allowed.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 54
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID");
    // Changes nothing, so it can be called before a state-bound tool to see whether the task is in
    // a state that tool allows.
    out.push_back(new_tool_descriptor(
        "tavrel_agent_task_status",
        "Tavrel: Read-only snapshot of a task: current state, round counter, participants, latest event (with "
        "full payload — sla_result for terminal events), latest artifact (id + is_final + created_at), "
        "sla_terms (extracted from metadata_json), semantic_intent (from metadata). Returns ADR-043 + ADR-051 "
        "round-6 ACP shape.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
