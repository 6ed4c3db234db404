#pragma once
// MeshRateLimiter: the local-mesh server's flood guard. Every accepted connection is charged one
// token from the bucket of its peer credential (process id and user id, as the kernel reports
// them) and one from the bucket of its user id, so that a peer cannot escape its budget by
// starting new processes. One limiter per process (AgentCore::mesh_rate_limiter): its buckets
// outlive the server's teardown and re-binding.
//
// Thread-safe: check() locks the user-id map, then the credential map, for its in-memory work only.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/time.hpp"

namespace tavrel::agent {

using PeerCredentialKey = std::array<std::uint8_t, 32>;

// The credential map never holds more entries than this; a new credential beyond it evicts the one
// refilled longest ago.
inline constexpr std::size_t MAX_TRACKED_CREDENTIALS = 1024;

struct RateBucket {
  std::uint32_t tokens = 0;
  base::SteadyTime last_refill{};
};

class MeshRateLimiter {
 public:
  // Time comes from `clock` (its monotonic side; it must outlive the limiter) or, without one, from
  // the kernel's coarse monotonic clock: buckets earn a token per 120 ms at the finest, so a few
  // milliseconds of resolution change nothing, and the check stays a few map operations.
  explicit MeshRateLimiter(const base::Clock* clock = nullptr) : clock_(clock) {}

  // True when the connection may proceed: one token taken from each bucket. A refusal takes none.
  bool check(const PeerCredentialKey& key, std::uint32_t uid);

  // For inspection: a copy of the credential's bucket, or none when it is not tracked.
  std::optional<RateBucket> credential_bucket(const PeerCredentialKey& key) const;
  std::size_t tracked_credentials() const;

  static constexpr std::uint32_t per_credential_capacity = 100;
  static constexpr std::chrono::milliseconds per_credential_window{60'000};
  static constexpr std::uint32_t per_uid_capacity = 500;
  static constexpr std::chrono::milliseconds per_uid_window{60'000};

 private:
  struct KeyHash {
    std::size_t operator()(const PeerCredentialKey& key) const noexcept;
  };

  void evict_oldest_credential();  // credential_mutex_ held

  base::SteadyTime now() const;

  const base::Clock* const clock_;
  mutable std::mutex uid_mutex_;
  std::unordered_map<std::uint32_t, RateBucket> uid_buckets_;  // guarded by uid_mutex_
  mutable std::mutex credential_mutex_;
  std::unordered_map<PeerCredentialKey, RateBucket, KeyHash> credential_buckets_;  // guarded by credential_mutex_
};

// Adds the whole tokens earned since `bucket.last_refill` (capacity × elapsed ms ÷ window ms), up
// to `capacity`. A refill that earns nothing leaves `last_refill` where it was, so time keeps
// accumulating; one that earns something moves it to `now` and forfeits the fraction.
void refill_bucket(RateBucket& bucket, std::uint32_t capacity, std::chrono::milliseconds window,
                   base::SteadyTime now);

}  // namespace tavrel::agent
