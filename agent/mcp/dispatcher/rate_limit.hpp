#pragma once
// The tool-call entry's rate limit: one token bucket per caller key (the session type) in each
// process, 300 tokens that refill at 5 per second, each call charged by the weight of its tool.
// Buckets are made full on first use and never removed or persisted: a restarted process starts
// with full buckets.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sharded_map.hpp"
#include "base/time.hpp"

namespace tavrel::agent::mcp {

inline constexpr double kBucketCapacity = 300.0;
inline constexpr double kBucketRefillPerSecond = 5.0;

// The tokens a call of `tool_name` costs: 1, 2, 10, 25 or 50 for the listed names (exact), else 5.
std::uint32_t tool_call_cost(std::string_view tool_name);

// Thread-safe. A charge holds the write lock of its key's shard for the refill and the take alone;
// nothing else runs under it.
class RateLimitBuckets {
 public:
  // `clock` must outlive the buckets.
  explicit RateLimitBuckets(base::Clock& clock) : clock_(clock) {}
  RateLimitBuckets(const RateLimitBuckets&) = delete;
  RateLimitBuckets& operator=(const RateLimitBuckets&) = delete;

  // Refills the bucket of `caller_key` for the time gone by, then takes `cost` tokens when it holds
  // that many: none then. Otherwise nothing is taken and the answer is the whole seconds to wait,
  // (cost - tokens) / 5 rounded up, at least 1.
  std::optional<std::uint64_t> charge(const std::string& caller_key, std::uint32_t cost);

 private:
  struct TokenBucket {
    double tokens = kBucketCapacity;
    base::SteadyTime last_refill;
  };

  base::Clock& clock_;
  // Only ever changed, each charge under its shard's lock: a plain mutex per shard.
  base::ShardedMap<std::string, TokenBucket, 16, std::hash<std::string>, std::mutex> buckets_;
};

// The process's buckets, on the system clock.
RateLimitBuckets& process_rate_limit_buckets();

// The refusal: status, error, tool, cost_weight, wait_seconds and the hint, in this order.
nlohmann::ordered_json rate_limited_answer(std::string_view tool_name, std::uint32_t cost, std::uint64_t wait_seconds);

}  // namespace tavrel::agent::mcp
