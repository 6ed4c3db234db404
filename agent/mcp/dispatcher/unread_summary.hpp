#pragma once
// The summary of unread incoming messages that decorates every tool result: how many wait, who sent
// the most recent of them and when. Synchronous; runs one statement under the database's lock on
// the calling thread.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::mcp {

// The statement, five lines, each continuation indented by 13 spaces.
inline constexpr const char* kUnreadSummarySql =
    "SELECT contact_id, COUNT(*) AS unread_count, MAX(created_at) AS latest_created_at\n"
    "             FROM messages\n"
    "             WHERE direction = 'incoming' AND status = 'received'\n"
    "             GROUP BY contact_id\n"
    "             ORDER BY latest_created_at DESC";

// {"count": unread incoming messages, "latest_sender_hint": the name `contact_names` gives the sender
// of the most recent one ("Unknown" when it gives none or only white space), "latest_created_at": its
// Unix seconds}; with nothing unread {0, null, null}. A tie on the latest second goes to the later
// row of the statement's order. Never fails: a database error is logged as a WARN (target
// tavrel_agent::mcp::dispatcher, field `err`) and gives the empty summary.
nlohmann::ordered_json unread_summary(AgentCore& core, const std::map<std::string, std::string>& contact_names);

}  // namespace tavrel::agent::mcp
