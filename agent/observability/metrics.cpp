/*
 * Keeps process-wide counts in memory and hands out copies of them. Labelled counts go through a
 * CounterRegistry, one for the outbox and one for notifications, where recording and copying take
 * the same mutex; the two unlabelled totals are plain atomics. Outbound queue drops are not stored
 * here: outbound_queue_metrics fetches them from the drop counter and only puts them in label
 * order.
 */
#include "agent/observability/metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>

#include "base/log/no_destructor.hpp"

namespace tavrel::agent::observability {
namespace {

// A label-to-count map behind its own mutex. Never destroyed: detached tasks may still record
// while static destructors run.
struct CounterRegistry {
  std::mutex mutex;
  std::map<std::string, std::uint64_t, std::less<>> counts;  // guarded by mutex; byte order

  void add(std::string_view label, std::uint64_t n) {
    std::lock_guard lock(mutex);
    // The transparent comparator lets a string_view be looked up as it is, so a std::string is
    // built only the first time a label is seen.
    auto it = counts.find(label);
    if (it == counts.end()) it = counts.emplace(std::string(label), 0).first;
    it->second += n;
  }
  CounterSnapshot snapshot() {
    std::lock_guard lock(mutex);
    // The vector is built before the lock is released, so no increment can fall in the middle of
    // the copy.
    return CounterSnapshot(counts.begin(), counts.end());
  }
};

CounterRegistry& outbox_registry() {
  static base::log::NoDestructor<CounterRegistry> r;
  return r.get();
}
CounterRegistry& notification_registry() {
  static base::log::NoDestructor<CounterRegistry> r;
  return r.get();
}

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    // The factor makes the order of the two strings count: part hashes 2 and 5 give 67, swapped
    // they give 157. Overflow merely wraps.
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};
struct PipelineRegistry {
  std::mutex mutex;
  std::unordered_map<std::pair<std::string, std::string>, HistogramEntry, PairHash> entries;  // guarded by mutex
};
PipelineRegistry& pipeline_registry() {
  static base::log::NoDestructor<PipelineRegistry> r;
  return r.get();
}

std::atomic<std::uint64_t> g_dedup_hits{0};
std::atomic<std::uint64_t> g_key_collisions{0};

}  // namespace

void record_rate_limit_scope(RateLimitScope scope) { outbox_registry().add(protocol::rate_limit_scope_text(scope), 1); }
void record_dedup_suppression() { notification_registry().add("dedup", 1); }
// Relaxed order is enough: the increment itself is atomic and no other data is published through
// the counter.
void record_delivery_dedup_hit() { g_dedup_hits.fetch_add(1, std::memory_order_relaxed); }
void record_r4b_key_collision() { g_key_collisions.fetch_add(1, std::memory_order_relaxed); }

CounterSnapshot outbox_metrics() { return outbox_registry().snapshot(); }
CounterSnapshot notification_metrics() { return notification_registry().snapshot(); }

CounterSnapshot outbound_queue_metrics() {
  // The reasons in byte order of their labels, sorted once: each scrape then lists the recorded
  // ones in that order without sorting label copies.
  static const std::array<OutboundDropReason, 4> by_label = [] {
    // Each reason has to be listed here, since the loop below reports only what it finds in this
    // array. Sorted by label, kRequeueTailDrop moves from second place to last.
    std::array<OutboundDropReason, 4> reasons = {OutboundDropReason::kBackpressure, OutboundDropReason::kRequeueTailDrop,
                                                 OutboundDropReason::kPairingStateDiverged,
                                                 OutboundDropReason::kPendingFrameExpired};
    std::sort(reasons.begin(), reasons.end(), [](OutboundDropReason a, OutboundDropReason b) {
      return agent::outbound_drop_reason_label(a) < agent::outbound_drop_reason_label(b);
    });
    return reasons;
  }();
  // One snapshot serves the whole result, so the drop counter's mutex is already released while
  // the labels are built.
  const auto recorded = agent::outbound_drop_snapshot();
  CounterSnapshot out;
  out.reserve(recorded.size());
  for (const OutboundDropReason reason : by_label) {
    for (const auto& [r, count] : recorded) {
      if (r == reason) out.emplace_back(agent::outbound_drop_reason_label(reason), count);
    }
  }
  return out;
}

std::uint64_t delivery_dedup_hits() { return g_dedup_hits.load(std::memory_order_relaxed); }
std::uint64_t r4b_key_collisions() { return g_key_collisions.load(std::memory_order_relaxed); }

PipelineSnapshot pipeline_metrics() {
  auto& r = pipeline_registry();
  std::lock_guard lock(r.mutex);
  // Copied in the hash map's order, which is unspecified, unlike the sorted counter snapshots.
  return PipelineSnapshot(r.entries.begin(), r.entries.end());
}

std::uint64_t PushRouteMetrics::attempts(std::string_view, std::string_view) const { return 0; }
std::uint64_t PushRouteMetrics::failures(std::string_view, std::string_view) const { return 0; }
std::uint64_t PushRouteMetrics::active(std::string_view) const { return 0; }

const PushRouteMetrics& push_route_metrics() {
  static const PushRouteMetrics metrics;
  return metrics;
}

}  // namespace tavrel::agent::observability
