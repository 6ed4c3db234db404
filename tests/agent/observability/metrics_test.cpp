/*
 * Records into the process-wide metric registries and compares their snapshots, which list label
 * and count pairs sorted by label. The counts are shared by all tests in the process and are not
 * reset between them, so order matters: the empty check comes first, the exact snapshots follow,
 * and the threaded test runs last and compares differences. Run in one process, a new test that
 * records earlier would upset the exact snapshots after it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/observability/metrics.hpp"

namespace tavrel::agent::observability {
namespace {

using Snapshot = CounterSnapshot;

// Returns 0 for a label with no entry, the same as for an entry that stands at 0. That suits
// differences, but it cannot show whether an entry exists.
std::uint64_t count_of(const Snapshot& snapshot, std::string_view label) {
  for (const auto& [l, c] : snapshot) {
    if (l == label) return c;
  }
  return 0;
}

TEST(MetricRegistries, EmptyAtStart) {
  EXPECT_TRUE(outbox_metrics().empty());
  EXPECT_TRUE(notification_metrics().empty());
  EXPECT_TRUE(outbound_queue_metrics().empty());
  EXPECT_TRUE(pipeline_metrics().empty());
  EXPECT_EQ(delivery_dedup_hits(), 0u);
  EXPECT_EQ(r4b_key_collisions(), 0u);
  EXPECT_EQ(push_route_metrics().attempts("telegram", "hermes"), 0u);
  EXPECT_EQ(push_route_metrics().active("signal"), 0u);
}

// Recording an amount of 0 still creates the label, so it appears with count 0. The two tail drops
// of 3 and 2 add up to 5 under one label.
TEST(MetricRegistries, AmountsAddUpAndZeroCreatesTheEntry) {
  record_outbound_drop(OutboundDropReason::kPendingFrameExpired, 0);
  EXPECT_EQ(outbound_queue_metrics(), (Snapshot{{"pending_frame_expired", 0}}));
  record_outbound_drop(OutboundDropReason::kRequeueTailDrop, 3);
  record_outbound_drop(OutboundDropReason::kRequeueTailDrop, 2);
  record_outbound_drop(OutboundDropReason::kPairingStateDiverged, 1);
  record_outbound_drop(OutboundDropReason::kBackpressure, 1);
  EXPECT_EQ(outbound_queue_metrics(), (Snapshot{{"backpressure", 1},
                                                {"pairing_state_diverged", 1},
                                                {"pending_frame_expired", 0},
                                                {"requeue_tail_drop", 5}}));
}

TEST(MetricRegistries, ScopesInByteOrderNotEnumerationOrder) {
  // SendPair comes twice and the scopes are given out of label order, so the snapshot must both
  // add up and sort by itself.
  for (auto s : {RateLimitScope::Unknown, RateLimitScope::SendPair, RateLimitScope::DisplacementMailbox,
                 RateLimitScope::FrameMailbox, RateLimitScope::ConnectionIp, RateLimitScope::SendPair}) {
    record_rate_limit_scope(s);
  }
  EXPECT_EQ(outbox_metrics(), (Snapshot{{"connection_ip", 1},
                                        {"displacement_mailbox", 1},
                                        {"frame_mailbox", 1},
                                        {"send_pair", 2},
                                        {"unknown", 1}}));
  record_dedup_suppression();
  EXPECT_EQ(notification_metrics(), (Snapshot{{"dedup", 1}}));
}

TEST(MetricRegistries, SixteenThreadsLoseNoIncrement) {
  constexpr int kThreads = 16;
  constexpr int kEach = 10'000;
  // Counts before, so that the case holds in a process that already recorded.
  const auto drops = count_of(outbound_queue_metrics(), "backpressure");
  const auto dedup = count_of(notification_metrics(), "dedup");
  const auto frames = count_of(outbox_metrics(), "frame_mailbox");
  const auto hits = delivery_dedup_hits();
  const auto collisions = r4b_key_collisions();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        record_outbound_drop(OutboundDropReason::kBackpressure, 1);
        record_dedup_suppression();
        record_delivery_dedup_hit();
        record_r4b_key_collision();
        record_rate_limit_scope(RateLimitScope::FrameMailbox);
      }
    });
  }
  // All threads must be joined before the counts are read, or the totals could miss increments
  // still to come.
  for (auto& t : threads) t.join();
  // 16 threads times 10,000 rounds give 160,000 for each of the five counters; a single lost
  // update makes the difference smaller.
  constexpr std::uint64_t kTotal = kThreads * kEach;
  EXPECT_EQ(count_of(outbound_queue_metrics(), "backpressure") - drops, kTotal);
  EXPECT_EQ(count_of(notification_metrics(), "dedup") - dedup, kTotal);
  EXPECT_EQ(count_of(outbox_metrics(), "frame_mailbox") - frames, kTotal);
  EXPECT_EQ(delivery_dedup_hits() - hits, kTotal);
  EXPECT_EQ(r4b_key_collisions() - collisions, kTotal);
}

}  // namespace
}  // namespace tavrel::agent::observability
