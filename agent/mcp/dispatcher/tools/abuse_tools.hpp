#pragma once
// The abuse-handling tools. On an operator install (metadata is_operator exactly "true"),
// tavrel_abuse_list lists the local abuse entries and tavrel_abuse_action records one under
// "abuse:{kind}:{ref}"; on any other install both answer a refusal and touch nothing else. Nothing
// reads the entries back: they neither expire nor reach the relays.
// tavrel_admin_blocklist_add and _remove prepare the cluster blocklist payloads of the admin tools
// (operator token read from the context's environment per call) and answer theirs unchanged.
// tavrel_spam_report records a user's report about a contact, an invite or a message in
// spam_reports, at most 50 distinct targets first reported per 24 hours.
//
// No lock of their own; every statement runs on the blocking pool under the database lock. The
// cap is checked before the insert without a transaction, so racing reports may pass it by a few.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_abuse_list, tavrel_abuse_action, tavrel_admin_blocklist_add, tavrel_admin_blocklist_remove,
// tavrel_spam_report.
void register_abuse_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
