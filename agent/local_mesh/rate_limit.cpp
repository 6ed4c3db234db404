/*
 * Token buckets that decide whether a peer's connection may proceed. check() reads the time once,
 * refills the bucket of the user id and then that of the credential, and takes a token from both
 * only when both have one. Buckets start full, and refill_bucket() tops them up lazily from the
 * time elapsed, so no timer runs. The user-id map is locked before the credential map, and the
 * inspection methods take the second lock alone.
 */
#include "agent/local_mesh/rate_limit.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrel::agent {

std::size_t MeshRateLimiter::KeyHash::operator()(const PeerCredentialKey& key) const noexcept {
  // The key is a SHA-256 digest: any eight of its bytes are already uniform.
  std::size_t h = 0;
  std::memcpy(&h, key.data(), sizeof h);
  return h;
}

void refill_bucket(RateBucket& bucket, std::uint32_t capacity, std::chrono::milliseconds window,
                   base::SteadyTime now) {
  // Checks within one tick of the coarse clock see equal times; returning here also keeps a
  // negative difference from becoming a huge unsigned one.
  if (now <= bucket.last_refill) return;
  if (window < std::chrono::milliseconds(1)) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - bucket.last_refill);
  const auto elapsed_ms = static_cast<std::uint64_t>(elapsed.count());
  const auto window_ms = static_cast<std::uint64_t>(window.count());
  // capacity fits 32 bits, so the product overflows only after some 136 years without a check.
  const std::uint64_t gained = static_cast<std::uint64_t>(capacity) * elapsed_ms / window_ms;
  // At 500 tokens per 60,000 ms, 119 ms earn 59,500 / 60,000 = 0, and last_refill stays so that
  // the next call counts them again; 120 ms earn 1.
  if (gained == 0) return;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t sum = std::min<std::uint64_t>(bucket.tokens + std::min(gained, kMax), kMax);
  bucket.tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(capacity, sum));
  bucket.last_refill = now;
}

base::SteadyTime MeshRateLimiter::now() const {
  if (clock_ != nullptr) return clock_->steady_now();
  // The same clock as std::chrono::steady_clock on Linux, at tick resolution.
  timespec coarse{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
  return base::SteadyTime(std::chrono::duration_cast<base::SteadyTime::duration>(
      std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec)));
}

bool MeshRateLimiter::check(const PeerCredentialKey& key, std::uint32_t uid) {
  std::lock_guard uid_lock(uid_mutex_);
  std::lock_guard credential_lock(credential_mutex_);
  const base::SteadyTime now = this->now();

  RateBucket& uid_bucket = uid_buckets_.try_emplace(uid, RateBucket{per_uid_capacity, now}).first->second;
  refill_bucket(uid_bucket, per_uid_capacity, per_uid_window, now);
  // Returning before the credential map is touched means that a user without tokens cannot push
  // other credentials out of it.
  if (uid_bucket.tokens == 0) return false;

  auto found = credential_buckets_.find(key);
  if (found == credential_buckets_.end()) {
    if (credential_buckets_.size() >= MAX_TRACKED_CREDENTIALS) evict_oldest_credential();
    found = credential_buckets_.emplace(key, RateBucket{per_credential_capacity, now}).first;
  }
  RateBucket& credential_bucket = found->second;
  refill_bucket(credential_bucket, per_credential_capacity, per_credential_window, now);
  if (credential_bucket.tokens == 0) return false;

  // Both counts are above zero here, so neither decrement wraps.
  --uid_bucket.tokens;
  --credential_bucket.tokens;
  return true;
}

void MeshRateLimiter::evict_oldest_credential() {
  auto oldest = credential_buckets_.begin();
  // Scans the whole map, which check() keeps at 1024 entries at most.
  for (auto it = credential_buckets_.begin(); it != credential_buckets_.end(); ++it) {
    if (it->second.last_refill < oldest->second.last_refill) oldest = it;
  }
  if (oldest != credential_buckets_.end()) credential_buckets_.erase(oldest);
}

std::optional<RateBucket> MeshRateLimiter::credential_bucket(const PeerCredentialKey& key) const {
  std::lock_guard lock(credential_mutex_);
  const auto found = credential_buckets_.find(key);
  if (found == credential_buckets_.end()) return std::nullopt;
  return found->second;
}

std::size_t MeshRateLimiter::tracked_credentials() const {
  std::lock_guard lock(credential_mutex_);
  return credential_buckets_.size();
}

}  // namespace tavrel::agent
