#pragma once
// The message tools: sending (text, reply, inline image, inline file or quarantine), the inbox and
// its polling form, reading and getting one message, the history, search, read marks and receipts.
// Every tool reads its arguments with the frame's readers and answers an ordered JSON object;
// expected failures are answers, missing arguments and store failures are AgentErrors.
//
// The tools keep no state and hold no lock: each awaits one service call after the other on the
// caller's task, and blocking database reads run on the blocking pool.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_message_send, tavrel_message_reply, tavrel_message_send_image, tavrel_message_send_file.
void register_message_send_tools(ToolRegistry& registry);
// tavrel_message_inbox, tavrel_message_inbox_since.
void register_inbox_tools(ToolRegistry& registry);
// tavrel_message_read, tavrel_message_get.
void register_message_read_tools(ToolRegistry& registry);
// tavrel_message_history, tavrel_message_search, tavrel_message_mark_read, tavrel_receipt_list.
void register_history_tools(ToolRegistry& registry);

// All four families.
void register_message_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
