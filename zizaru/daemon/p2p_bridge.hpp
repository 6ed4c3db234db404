#pragma once
// The P2P signal bridge: carries the P2P event loop's signals to contacts as sealed P2PSignal
// messages through the relay's outbound queue, hands signals that arrived from contacts to the loop,
// and logs the loop's other events. One task per daemon run, on the daemon's runtime.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/agent_core.hpp"
#include "base/runtime/cancellation.hpp"

namespace tavrel::zizaru {

// Ends at once without a P2P service in the core, when the loop's event queue ends, or at the stop
// request. Never fails: every failure is logged and forgotten.
boost::asio::awaitable<void> p2p_signal_bridge(std::shared_ptr<agent::AgentCore> core, base::CancellationToken shutdown);

}  // namespace tavrel::zizaru
