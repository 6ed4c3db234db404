// Later-phase tools: groups, personal tasks, memory, backup, voice, transfer, quarantine.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends tool descriptors for groups, tasks, friend memory, backups, voice, transfers and
// quarantine to a list the caller owns. Each block fills an ordered JSON object with parameters,
// wraps it through object_schema and pushes a descriptor with a level and a phase; no tool runs
// here. Entries land in source order after whatever the list already holds. Nothing is cleared or
// checked for duplicates, so a second call on the same list appends them all again. The phase is
// Two throughout, while the level varies from tool to tool.
void append_later_phase_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 91
  {
    // ordered_json keeps keys in insertion order, so this object holds name, description,
    // avatar_emoji as written. The default nlohmann::json sorts by key and would put avatar_emoji
    // first.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Only the properties object goes to object_schema, with no separate list of mandatory fields,
    // so the word "required" in this text is what tells the caller that a name must be given.
    properties["name"] = string_property("Group name (required)");
    properties["description"] = string_property("Group description");
    properties["avatar_emoji"] = string_property("Avatar emoji for the group");
    // std::move lets the JSON tree be handed over instead of copied and leaves the local
    // moved-from, so a new parameter has to be added above this call. The braces end the local's
    // life, and the next block starts with a fresh one.
    out.push_back(new_tool_descriptor(
        "tavrel_group_create",
        "Tavrel: Create a new group with optional description and emoji.",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 92
  {
    // The tool takes no arguments, but object() is still needed: it yields an empty JSON object,
    // whereas a default-constructed value would be null.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_group_list", "Tavrel: List all groups you belong to.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 93
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["group_id"] = string_property("Group ID to join");
    out.push_back(new_tool_descriptor("tavrel_group_join", "Tavrel: Join a group by group ID.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 94
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["group_id"] = string_property("Group ID to leave");
    // Sensitive, although tavrel_group_join takes the same single parameter and is Standard. The
    // sole-owner rule is only announced in the text; the descriptor carries no check for it.
    out.push_back(new_tool_descriptor("tavrel_group_leave", "Tavrel: Leave a group (sole owner cannot leave).",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 95
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["group_id"] = string_property("Group ID");
    out.push_back(new_tool_descriptor("tavrel_group_members", "Tavrel: List members of a group.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 96
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["title"] = string_property("Task title (required)");
    properties["description"] = string_property("Task description");
    // The accepted words are part of the description passed to a plain string property, so adding
    // a task type means editing this text along with the code that handles the call.
    properties["task_type"] = string_property("Type: task (default), event, reminder");
    properties["priority"] = string_property("Priority: low, medium (default), high, urgent");
    // An integer rather than a date string: midnight UTC on 1 January 2025 is passed as
    // 1735689600.
    properties["due_date"] = integer_property("Due date as Unix timestamp");
    properties["contact_id"] = string_property("Associated contact ID");
    properties["group_id"] = string_property("Associated group ID");
    out.push_back(new_tool_descriptor(
        "tavrel_task_create",
        "Tavrel: Create a task with optional type, priority, and due date.",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 97
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // These are the same three words that tavrel_task_update offers for status, so a value set
    // there works as a filter here. Keep both lists in step.
    properties["status"] = string_property("Filter by status: todo, in_progress, done");
    properties["contact_id"] = string_property("Filter by contact ID");
    // The default of 50 is only stated in words; no default value is passed with the property. A
    // change to the real default has to be repeated here.
    properties["limit"] = integer_property("Max results (default 50)");
    out.push_back(new_tool_descriptor("tavrel_task_list", "Tavrel: List tasks with optional filters.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 98
  {
    // Creation also offers description, task_type, contact_id and group_id. They are absent from
    // this schema, so it advertises no way to change them on an existing task.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["task_id"] = string_property("Task ID (required)");
    properties["title"] = string_property("New title");
    properties["priority"] = string_property("New priority: low, medium, high, urgent");
    properties["status"] = string_property("New status: todo, in_progress, done");
    properties["due_date"] = integer_property("New due date as Unix timestamp");
    properties["assigned_to"] = string_property("Assign to contact ID");
    out.push_back(new_tool_descriptor(
        "tavrel_task_update",
        "Tavrel: Update task fields (title, priority, status, etc).",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 99
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The ID is enough because the target status is fixed by the tool; the same result through
    // tavrel_task_update needs status given as "done".
    properties["task_id"] = string_property("Task ID (required)");
    out.push_back(new_tool_descriptor("tavrel_task_complete", "Tavrel: Mark a task as done.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 100
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    out.push_back(new_tool_descriptor(
        "tavrel_memory_profile",
        "Tavrel: Get friend profile with interests, personality, and relationship score.",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 101
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    properties["memory_type"] = string_property("Filter by memory type (optional)");
    out.push_back(new_tool_descriptor(
        "tavrel_memory_list",
        "Tavrel: List memories about a friend (preferences, habits, facts).",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 102
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID");
    properties["event_type"] = string_property("Event type (e.g. birthday, anniversary, meeting)");
    // Calendar text, unlike the Unix timestamps of task due dates: 5 March 2025 is written
    // "2025-03-05", with no time of day or zone.
    properties["event_date"] = string_property("Event date (YYYY-MM-DD format)");
    properties["notes"] = string_property("Optional notes about the event");
    // Counts back from event_date: for an event on 2025-03-05, the default of 1 means a reminder
    // on 2025-03-04, and 7 means 2025-02-26.
    properties["reminder_days"] = integer_property("Days before to remind (default 1)");
    out.push_back(new_tool_descriptor(
        "tavrel_memory_event_add",
        "Tavrel: Add a friend event (birthday, anniversary, meeting).",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 103
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The length and strength rule reaches the caller only as wording, since the property carries
    // no minimum length.
    properties["password"] = string_property("Backup encryption password (min 8 chars, strong)");
    properties["dest_dir"] = string_property("Destination directory (optional, default ~/.tavrel/backups/)");
    out.push_back(new_tool_descriptor("tavrel_backup_export", "Tavrel: Export encrypted backup.",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 104
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_backup_list", "Tavrel: List backup history.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 105
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // Export takes a directory while restore takes one file, so the dest_dir given to
    // tavrel_backup_export cannot be passed here unchanged.
    properties["file_path"] = string_property("Path to .tavrel-backup file");
    properties["password"] = string_property("Backup decryption password");
    out.push_back(new_tool_descriptor("tavrel_backup_restore", "Tavrel: Restore from backup.",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 106
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID of the recipient");
    properties["file_path"] = string_property("Absolute path to the voice audio file");
    // The caller supplies the length as a separate value in whole milliseconds: a clip of 3.5
    // seconds is 3500.
    properties["duration_ms"] = integer_property("Duration of the audio in milliseconds");
    out.push_back(new_tool_descriptor("tavrel_voice_send", "Tavrel: Send a voice message to a Tavrel contact.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 107
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID to list voice messages for");
    // The stated default is 20 here but 50 for tavrel_task_list, so the two limits should not be
    // assumed to match.
    properties["limit"] = integer_property("Max results (default 20)");
    out.push_back(new_tool_descriptor("tavrel_voice_list", "Tavrel: List voice messages for a contact.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 108
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Contact ID of the recipient");
    properties["file_path"] = string_property("Absolute path to the file to send");
    // The description tells the model that transfers are off and names the tool to use instead.
    // Because the descriptor is still pushed, that advice stays visible to whoever reads the tool
    // list.
    out.push_back(new_tool_descriptor(
        "tavrel_transfer_send",
        "Tavrel: File transfer is disabled in this build; use tavrel_message_send_file for small inline files.",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 109
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["transfer_id"] = string_property("Transfer ID to check");
    out.push_back(new_tool_descriptor("tavrel_transfer_status", "Tavrel: Get status of a file transfer.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 110
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["transfer_id"] = string_property("Transfer ID to cancel");
    // Cancelling is Sensitive, while sending, checking and listing transfers are Standard: the
    // level is chosen for each tool, not for a whole family.
    out.push_back(new_tool_descriptor("tavrel_transfer_cancel", "Tavrel: Cancel an in-progress file transfer.",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 111
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Filter by contact ID (optional)");
    out.push_back(new_tool_descriptor(
        "tavrel_transfer_list",
        "Tavrel: List file transfers, optionally filtered by contact.",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 112
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor("tavrel_quarantine_list", "Tavrel: List quarantined files.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 113
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["item_id"] = string_property("Quarantine item ID");
    properties["dest_dir"] = string_property("Destination directory (optional)");
    // Release and delete both act on one item_id and are both Sensitive; only the listing of
    // quarantined files is Standard.
    out.push_back(new_tool_descriptor("tavrel_quarantine_release", "Tavrel: Release a quarantined file.",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 114
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["item_id"] = string_property("Quarantine item ID");
    out.push_back(new_tool_descriptor("tavrel_quarantine_delete", "Tavrel: Delete a quarantined file.",
                                      object_schema(std::move(properties)), Sensitive, ToolPhase::Two));
  }
  // 115
  {
    // The remaining group tools sit here, apart from the first group blocks. Push order is list
    // order, so moving them up would also shift the position of the entries between.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["group_id"] = string_property("Group ID");
    // Mentions travel inside the text itself; there is no separate parameter for the members being
    // mentioned.
    properties["text"] = string_property("Message text (supports @mentions)");
    out.push_back(new_tool_descriptor(
        "tavrel_group_send",
        "Tavrel: Send a message to all group members (1→N encrypted broadcast).",
        object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 116
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["group_id"] = string_property("Group ID");
    out.push_back(new_tool_descriptor("tavrel_group_settings", "Tavrel: Get group settings and info.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 117
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["group_id"] = string_property("Group ID");
    properties["title"] = string_property("Vote title");
    // A real list, not a comma-separated string, so an option may itself contain commas. A simple
    // vote passes ["Yes", "No"]; the bounds of 2 and 10 are stated only in words.
    properties["options"] = string_list_property("Vote options (2-10)");
    // A duration, not a timestamp like due_date: 86400 is 24 * 60 * 60, one day, and 3600 would
    // close the vote after an hour.
    properties["expires_in_secs"] = integer_property("Expiry in seconds (default 86400)");
    out.push_back(new_tool_descriptor("tavrel_group_vote_create", "Tavrel: Create a group vote.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
  // 118
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["vote_id"] = string_property("Vote ID");
    // Refers to the position in the options list given at creation: for ["Yes", "No"], 0 picks
    // "Yes" and 1 picks "No". With the maximum of ten options the highest index is 9.
    properties["option_index"] = integer_property("Option index (0-based)");
    out.push_back(new_tool_descriptor("tavrel_group_vote_cast", "Tavrel: Cast a vote.",
                                      object_schema(std::move(properties)), Standard, ToolPhase::Two));
  }
}

}  // namespace tavrel::agent::mcp::tools
