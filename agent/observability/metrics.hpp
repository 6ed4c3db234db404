#pragma once
// The process-wide metric registries that any subsystem records into and /metrics reads. They
// start empty or at zero, live until the process ends and never reset. Every operation is
// thread-safe: each lock-guarded registry has its own mutex, held for one increment or one copy.
// The drops of the relay client's outbound queue are counted in outbound_drops.hpp.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/observability/outbound_drops.hpp"
#include "protocol/receipt_frames.hpp"

namespace tavrel::agent::observability {

using protocol::RateLimitScope;
using agent::OutboundDropReason;
using agent::record_outbound_drop;

// One (label, count) per label recorded at least once, in ascending byte order of the label.
using CounterSnapshot = std::vector<std::pair<std::string, std::uint64_t>>;

void record_rate_limit_scope(RateLimitScope scope);
// A notification held back because its message was already processed.
void record_dedup_suppression();
void record_delivery_dedup_hit();
void record_r4b_key_collision();

CounterSnapshot outbox_metrics();
CounterSnapshot notification_metrics();
CounterSnapshot outbound_queue_metrics();
std::uint64_t delivery_dedup_hits();
std::uint64_t r4b_key_collisions();

// The pipeline-overhead histogram of one (platform, host) pair; nothing records into it yet.
inline constexpr std::array<double, 11> kPipelineBucketBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                 0.5,   1,    2.5,   5,    10};
struct HistogramEntry {
  std::array<std::uint64_t, 11> buckets{};  // cumulative: observations at or below each bound
  double sum = 0;
  std::uint64_t count = 0;
};
using PipelineSnapshot = std::vector<std::pair<std::pair<std::string, std::string>, HistogramEntry>>;
PipelineSnapshot pipeline_metrics();

// Push-route counters by platform ("telegram", "discord", "whatsapp") and host ("hermes",
// "openclaw"); nothing records into them yet, so they read zero. Unknown names read 0.
struct PushRouteMetrics {
  std::uint64_t attempts(std::string_view platform, std::string_view host) const;
  std::uint64_t failures(std::string_view platform, std::string_view host) const;
  std::uint64_t active(std::string_view platform) const;
};
const PushRouteMetrics& push_route_metrics();

}  // namespace tavrel::agent::observability
