#pragma once
// The pending-confirmation sweeper: a supervised task, in the daemon and in each MCP server
// process, that removes expired first turns from the process's map and from the shared rows at
// once and then every 60 seconds, until its token is cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::mcp {

inline constexpr const char* kAgentSupervisorTarget = "tavrel_agent::observability::task_supervisor";
inline constexpr const char* kConfirmationGcTask = "agent_confirmation_gc";

// One sweep of the process's store (created from `core` when it does not exist yet); the number
// of confirmations removed. Blocking: call it from the blocking pool.
std::uint64_t sweep_pending_confirmations(AgentCore& core);

// Sweeps `store` at once, then on every 60-second tick of `clock` (missed ticks back to back),
// each sweep on the blocking pool, until `stop` is cancelled. `store` and `clock` must outlive it.
boost::asio::awaitable<void> confirmation_gc_loop(PendingConfirmationStore& store, base::CancellationToken stop,
                                                  base::Clock& clock);

// The loop over the process's store, wrapped as the supervised task agent_confirmation_gc
// (Restart, 60 s window, cap 5) under the agent library's supervisor target.
boost::asio::awaitable<void> confirmation_gc_task(std::shared_ptr<AgentCore> core, base::CancellationToken stop,
                                                  base::Clock& clock = base::system_clock());

// Starts confirmation_gc_task on `executor` and returns at once.
base::TaskHandle spawn_confirmation_gc(const boost::asio::any_io_executor& executor, std::shared_ptr<AgentCore> core,
                                       base::CancellationToken stop, base::Clock& clock = base::system_clock());

}  // namespace tavrel::agent::mcp
