#pragma once
// Process-wide count of relay frames that were dropped instead of sent, per reason. The counter has
// its own mutex, which callers may take while holding one of theirs (never the other way round).
// Thread-safe; never fails.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::agent {

enum class OutboundDropReason : std::uint8_t {
  kBackpressure,
  kRequeueTailDrop,
  kPairingStateDiverged,
  kPendingFrameExpired,
};

// "backpressure", "requeue_tail_drop", "pairing_state_diverged", "pending_frame_expired".
std::string_view outbound_drop_reason_label(OutboundDropReason reason);

// Adds `count` to the counter of `reason` (saturating).
void record_outbound_drop(OutboundDropReason reason, std::uint64_t count);
// The counter of `reason` since the process started.
std::uint64_t outbound_drops(OutboundDropReason reason);
// (reason, count) for every reason recorded at least once, an amount of 0 included.
std::vector<std::pair<OutboundDropReason, std::uint64_t>> outbound_drop_snapshot();

}  // namespace tavrel::agent
