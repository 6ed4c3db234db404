#pragma once
// The receive-side recovery scan: an incoming agent-task message is stored whatever applying it
// gave, so a message whose application failed or wrote nothing (an event that came before its
// invitation) has no event row. Once per daemon start the scan hands every incoming Json message of
// the last seven days without an event row that is a valid agent-task envelope to apply_event
// again, oldest first. Applying twice is harmless, so the database alone decides what is repaired.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

#include "agent/core/error.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::agent_task {

inline constexpr std::string_view kRecoveryLogTarget = "tavrel_agent::agent_task::recovery";
inline constexpr std::int64_t kRecoveryWindowSeconds = 604'800;

struct RecoveryReport {
  std::uint32_t dispatched = 0;              // apply_event gave an outcome, whichever
  std::uint32_t skipped_non_agent_task = 0;  // JSON, but not an object whose tr_agent_task is "v1"
  std::uint32_t skipped_invalid_json = 0;    // not JSON
  std::uint32_t skipped_acp_invalid = 0;     // refused by the envelope reader or the event-intent gate
  std::uint32_t errors = 0;                  // fetch, sender lookup or apply_event failed
  std::int64_t cutoff_unix_secs = 0;         // messages created after it are candidates
  bool operator==(const RecoveryReport&) const = default;
};

// Runs the scan on the core's database and services. Fails only when the candidate query or the
// reading of its rows fails (nothing is applied then); every per-candidate failure is logged under
// kRecoveryLogTarget, counted, and the scan goes on.
boost::asio::awaitable<Result<RecoveryReport>> run_receive_side_recovery(AgentCore& core);

}  // namespace tavrel::agent::agent_task
