#include "zizaru/relay/relay_clock.hpp"

#include <limits>

namespace tavrel::zizaru {

namespace {

constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max();

}  // namespace

std::int64_t wall_seconds(const base::Clock& clock) {
  const std::uint64_t seconds = clock.unix_seconds_now();
  return seconds > static_cast<std::uint64_t>(kMaxSeconds) ? kMaxSeconds : static_cast<std::int64_t>(seconds);
}

// The relay chooses the timestamp the drift comes from, so the sum may leave the signed range; it
// stops at the edge. The wall clock is never negative, so only the upper edge can be reached.
std::int64_t RelayClock::now() const {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(wall_seconds(clock_), drift(), &sum)) return kMaxSeconds;
  return sum;
}

std::int64_t RelayClock::drift_from(std::uint64_t server_timestamp) const {
  const auto wall = static_cast<std::uint64_t>(wall_seconds(clock_));
  if (server_timestamp >= wall) {
    const std::uint64_t ahead = server_timestamp - wall;
    return ahead > static_cast<std::uint64_t>(kMaxSeconds) ? kMaxSeconds : static_cast<std::int64_t>(ahead);
  }
  // The wall clock is at most kMaxSeconds, so the relay can be at most that far behind.
  return -static_cast<std::int64_t>(wall - server_timestamp);
}

}  // namespace tavrel::zizaru
