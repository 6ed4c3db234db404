#pragma once
// The relay clock: the local wall clock corrected by the drift the relay last reported. It stamps
// the signed Auth frame and the heartbeat Ping. One per relay context (the daemon has one); the
// drift is a single atomic value, so readers on any thread never see a torn number.

#include <atomic>
#include <cstdint>

#include "base/time.hpp"

namespace tavrel::zizaru {

// The wall clock's whole Unix seconds, never negative.
std::int64_t wall_seconds(const base::Clock& clock);

class RelayClock {
 public:
  // `clock` must outlive this object.
  explicit RelayClock(const base::Clock& clock) : clock_(clock) {}
  RelayClock(const RelayClock&) = delete;
  RelayClock& operator=(const RelayClock&) = delete;

  // Whole Unix seconds of the wall clock (0 before 1970) plus the drift; a sum past the signed
  // 64-bit range gives its largest value.
  std::int64_t now() const;
  // The relay's time minus the local wall clock's, in whole seconds; a difference past the signed
  // 64-bit range (a relay timestamp near or above 2^63) gives its largest value.
  std::int64_t drift_from(std::uint64_t server_timestamp) const;
  // Replaces the drift, whatever its size or sign; drifts are never added up.
  void store_drift(std::int64_t drift_secs) { drift_.store(drift_secs, std::memory_order_relaxed); }
  std::int64_t drift() const { return drift_.load(std::memory_order_relaxed); }

 private:
  const base::Clock& clock_;
  std::atomic<std::int64_t> drift_{0};
};

}  // namespace tavrel::zizaru
