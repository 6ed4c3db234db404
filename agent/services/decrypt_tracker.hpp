#pragma once
// DecryptTracker: per contact, how many inbound messages recently failed to open and when the last
// one did. The inbound pipeline records; the tools list. Entries older than an hour are removed when
// the list is read. Nothing is persisted. Thread-safe (one mutex, held only for the map work).

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrel::agent {

struct DecryptFailureEntry {
  std::string contact_id;
  std::int64_t last_failure_at = 0;  // Unix seconds
  std::uint32_t count = 0;
  bool operator==(const DecryptFailureEntry&) const = default;
};

class DecryptTracker {
 public:
  // Adds one failure (the count stops at its maximum) and sets the time of the last one.
  void record_failure(const std::string& contact_id, std::int64_t now);
  // Removes entries whose last failure is 3601 s or more before `now` (a `now` of 0 removes nothing),
  // then returns the rest in map order.
  std::vector<DecryptFailureEntry> recent_failures(std::int64_t now);

 private:
  struct Failure {
    std::int64_t last_failure_at = 0;
    std::uint32_t count = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Failure> entries_;  // guarded by mutex_
};

}  // namespace tavrel::agent
