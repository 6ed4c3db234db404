#pragma once
// The feedback tools: tavrel_feedback_send sends a short text to the feedback agent (end to end,
// with a sender introduction so that agent needs no pairing), or queues it in the metadata table
// for the queue drain when that agent cannot be reached yet; tavrel_feedback_toggle switches the
// feature off and on. At most 30 texts are accepted per UTC day.
//
// No state of their own: statements run on the blocking pool, each holding the database lock for
// itself alone, so the day's count is read before the send and raised after it without a
// transaction around both (two calls in parallel may both pass a count of 29). Once a text has gone out or been queued, a failing
// counter update is logged and the answer still reports the text as sent or queued: an error then
// would make the user send it again.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_feedback_send, tavrel_feedback_toggle.
void register_feedback_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
