/*
 * Removes expired confirmations periodically in the background. The spawned task runs under a
 * supervisor and loops over the process's store, while sweep_pending_confirmations does a single
 * sweep directly for a caller already on a blocking thread. Both paths end in the store's own
 * sweep, so they work on the same map and rows.
 */
#include "agent/mcp/confirmation/sweeper.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <utility>
#include <variant>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/runtime/strand.hpp"
#include "base/runtime/supervise.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kSweepPeriod{60};

// Takes the core by shared_ptr so that the coroutine frame keeps it alive while the loop runs. The
// store is looked up, and created if need be, only once the coroutine is first resumed.
asio::awaitable<void> process_store_loop(std::shared_ptr<AgentCore> core, base::CancellationToken stop,
                                         base::Clock& clock) {
  PendingConfirmationStore& store = pending_confirmations(*core);
  co_await confirmation_gc_loop(store, std::move(stop), clock);
}

}  // namespace

std::uint64_t sweep_pending_confirmations(AgentCore& core) {
  return pending_confirmations(core).sweep_pending_confirmations();
}

asio::awaitable<void> confirmation_gc_loop(PendingConfirmationStore& store, base::CancellationToken stop,
                                           base::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  base::Ticker ticker(clock, clock.steady_now(), kSweepPeriod);
  for (;;) {
    // The result holds the index of whichever finished first: 0 is the cancellation, 1 a tick.
    auto race = base::on_strand(stop.cancelled() || ticker.tick());
    const auto next = co_await std::move(race);
    if (next.index() == 0) co_return;
    // A sweep may wait on the database lock, so it must not run on the event loop. Awaiting it
    // keeps this loop's sweeps from overlapping, and a cancellation meanwhile is noticed only
    // after the sweep returns.
    auto sweep = base::spawn_blocking([&store] { return store.sweep_pending_confirmations(); });
    (void)co_await std::move(sweep);
  }
}

asio::awaitable<void> confirmation_gc_task(std::shared_ptr<AgentCore> core, base::CancellationToken stop,
                                           base::Clock& clock) {
  co_await base::supervised(kAgentSupervisorTarget, kConfirmationGcTask,
                            base::Criticality::restart(std::chrono::seconds(60), 5),
                            process_store_loop(std::move(core), std::move(stop), clock));
}

base::TaskHandle spawn_confirmation_gc(const asio::any_io_executor& executor, std::shared_ptr<AgentCore> core,
                                       base::CancellationToken stop, base::Clock& clock) {
  return base::spawn_task(executor, confirmation_gc_task(std::move(core), std::move(stop), clock),
                          kConfirmationGcTask);
}

}  // namespace tavrel::agent::mcp
