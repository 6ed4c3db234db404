#pragma once
// Start-up recovery: the forward-secrecy sessions of paired contacts are loaded into the crypto
// service, and unapplied agent-task messages are applied, before any task or listener runs. Runs on
// the start-up task; only logs.

#include <boost/asio/awaitable.hpp>

#include "agent/agent_core.hpp"

namespace tavrel::zizaru {

// Loads the session of every contact whose pairing_state is "paired" and whose mailbox id is 64
// hex digits; logs "session recovery complete" (recovered, total). A contact list that cannot be
// read, or a failed load, logs WARN "session recovery failed" with the error instead.
boost::asio::awaitable<void> recover_sessions(agent::AgentCore& core);

// Re-applies the stored incoming agent-task messages that have no event row (the agent-task
// recovery scan) and logs its report: INFO "B1b: agent_task receive-side recovery scan complete"
// with the six counters, or WARN "B1b: agent_task receive-side recovery scan failed" (error).
// Start-up goes on either way.
boost::asio::awaitable<void> recover_agent_task_messages(agent::AgentCore& core);

}  // namespace tavrel::zizaru
