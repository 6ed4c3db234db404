#pragma once
// The daemon's upgrade-side tasks. So far the start-up feedback key task: it plants the feedback
// agent's pre-shared key from what earlier upgrade checks stored and, when that succeeds, sends the
// feedback queued meanwhile.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/agent_core.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

// WARN "plant_feedback_psk failed at startup" (field `error`) when the plant fails; then ends.
boost::asio::awaitable<void> startup_feedback_psk_task(std::shared_ptr<agent::AgentCore> core, base::Clock& clock);

}  // namespace tavrel::zizaru
