/*
 * Counts drops in two parallel arrays indexed by the numeric value of the reason, both behind one
 * mutex. The flags tell a reason recorded with 0 from one never recorded, which the snapshot
 * leaves out.
 */
#include "agent/observability/outbound_drops.hpp"

#include <array>
#include <limits>
#include <mutex>

#include "base/log/no_destructor.hpp"

namespace tavrel::agent {

namespace {

struct Counters {
  std::mutex mutex;
  // The length has to cover the highest enumerator value, as the index is not checked.
  std::array<std::uint64_t, 4> values{};  // guarded by mutex
  std::array<bool, 4> recorded{};         // guarded by mutex
};

Counters& counters() {
  // Never destroyed: detached tasks may still count while static destructors run.
  static base::log::NoDestructor<Counters> c;
  return c.get();
}

}  // namespace

std::string_view outbound_drop_reason_label(OutboundDropReason reason) {
  switch (reason) {
    case OutboundDropReason::kBackpressure: return "backpressure";
    case OutboundDropReason::kRequeueTailDrop: return "requeue_tail_drop";
    case OutboundDropReason::kPairingStateDiverged: return "pairing_state_diverged";
    case OutboundDropReason::kPendingFrameExpired: return "pending_frame_expired";
  }
  // Reached only by a value outside the enumerators.
  return "backpressure";
}

void record_outbound_drop(OutboundDropReason reason, std::uint64_t count) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.recorded[static_cast<std::size_t>(reason)] = true;
  std::uint64_t& v = c.values[static_cast<std::size_t>(reason)];
  // Compares against the room left because the sum itself could wrap: with 3 left, adding 5 stores
  // the maximum, while adding 3 reaches it exactly.
  v = (std::numeric_limits<std::uint64_t>::max() - v < count) ? std::numeric_limits<std::uint64_t>::max() : v + count;
}

std::uint64_t outbound_drops(OutboundDropReason reason) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return c.values[static_cast<std::size_t>(reason)];
}

std::vector<std::pair<OutboundDropReason, std::uint64_t>> outbound_drop_snapshot() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  std::vector<std::pair<OutboundDropReason, std::uint64_t>> out;
  out.reserve(c.values.size());
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    // The index is cast back to its reason, so entries come out in enum order, not label order.
    if (c.recorded[i]) out.emplace_back(static_cast<OutboundDropReason>(i), c.values[i]);
  }
  return out;
}

}  // namespace tavrel::agent
