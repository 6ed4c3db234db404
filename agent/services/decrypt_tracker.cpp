/*
 * Counts failed opens per contact in a map under one mutex; old entries leave only when the list
 * is read, so recording alone never shrinks the map.
 */
#include "agent/services/decrypt_tracker.hpp"

#include <limits>

namespace tavrel::agent {

namespace {
constexpr std::int64_t kMaxAgeSeconds = 3600;
}

void DecryptTracker::record_failure(const std::string& contact_id, std::int64_t now) {
  std::lock_guard lock(mutex_);
  Failure& f = entries_[contact_id];
  // Stops at the maximum, because an unsigned increment there would wrap to 0.
  if (f.count != std::numeric_limits<std::uint32_t>::max()) ++f.count;
  f.last_failure_at = now;
}

std::vector<DecryptFailureEntry> DecryptTracker::recent_failures(std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Signed difference: a clock read before 1970 (now = 0) gives negative ages and removes nothing.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Subtracting as unsigned wraps, where signed overflow would be undefined. With now 4600, a
    // failure at 1000 has age 3600 and stays; at 999 it goes.
    const auto age = static_cast<std::int64_t>(static_cast<std::uint64_t>(now) -
                                               static_cast<std::uint64_t>(it->second.last_failure_at));
    if (age > kMaxAgeSeconds) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<DecryptFailureEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, f] : entries_) out.push_back({id, f.last_failure_at, f.count});
  return out;
}

}  // namespace tavrel::agent
