/*
 * Tests the bucket that holds outbound frames which could not be handed on yet, and the counters
 * of dropped frames. stash queues a frame under its source with a label of origin, and drain
 * empties the bucket, leaving out frames older than 60 s. A frame that is still not handed on goes
 * back through insert with its first stash time.
 */
#include "agent/services/pending_frames.hpp"

#include <gtest/gtest.h>

#include "agent/observability/outbound_drops.hpp"

namespace tavrel::agent {
namespace {

using namespace std::chrono_literals;

// Makes frames that differ only in their number, so a test can tell which one survived.
protocol::Frame numbered(std::uint64_t n) { return protocol::Frame::ping(protocol::PingFrame{n}); }

// The counters outlive a single test, so tests compare with a value read beforehand and not with
// zero.
std::uint64_t expired_count() { return outbound_drops(OutboundDropReason::kPendingFrameExpired); }

TEST(PendingFrames, FullQueueSacrificesItsOldestAndCountsIt) {
  base::ManualClock clock;
  PendingFrames bucket(clock);
  // This lone frame under another source shows that the limit of 64 applies per source.
  bucket.stash(2, numbered(1000), "relay_client::PairingRegister");
  const std::uint64_t before = expired_count();
  for (std::uint64_t i = 0; i < 65; ++i) bucket.stash(0, numbered(i), "tavrel_pairing_invite_create");
  // A frame pushed out of a full queue is counted under the same reason as one that grew too old.
  EXPECT_EQ(expired_count(), before + 1);

  auto drained = bucket.drain();
  ASSERT_EQ(drained.size(), 65u);  // 64 of source 0 plus the one of source 2
  std::vector<protocol::Frame> source0;
  for (auto& e : drained) {
    if (e.source == 0) {
      source0.push_back(e.frame);
      EXPECT_EQ(e.origin, "tavrel_pairing_invite_create");
    } else {
      EXPECT_EQ(e.frame, numbered(1000));
      EXPECT_EQ(e.origin, "relay_client::PairingRegister");
    }
  }
  ASSERT_EQ(source0.size(), 64u);
  EXPECT_EQ(source0.front(), numbered(1));  // frame 0 was the one dropped
  EXPECT_EQ(source0.back(), numbered(64));
  EXPECT_TRUE(bucket.drain().empty());
}

TEST(PendingFrames, DrainKeepsSixtySecondsAndPutBackKeepsTheStashTime) {
  base::ManualClock clock;
  PendingFrames bucket(clock);
  bucket.stash(2, numbered(1), "relay_client::PairingRegister");
  clock.advance(1s);
  bucket.stash(2, numbered(2), "relay_client::PairingRegister");
  clock.advance(59s);  // the first is exactly 60 s old, the second 59 s

  const std::uint64_t before = expired_count();
  auto kept = bucket.drain();
  // A frame aged exactly 60 s is still kept; only an older one is dropped.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(expired_count(), before);

  // Using stash here would restart the 60 seconds, and a frame put back again and again would
  // never expire.
  for (auto& e : kept) bucket.insert(std::move(e));  // not handed on: put back
  clock.advance(1s);  // 61 s and 60 s since stashing
  kept = bucket.drain();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].frame, numbered(2));
  EXPECT_EQ(expired_count(), before + 1);
}

TEST(OutboundDrops, CountsPerReason) {
  const std::uint64_t tail = outbound_drops(OutboundDropReason::kRequeueTailDrop);
  const std::uint64_t back = outbound_drops(OutboundDropReason::kBackpressure);
  record_outbound_drop(OutboundDropReason::kRequeueTailDrop, 3);
  EXPECT_EQ(outbound_drops(OutboundDropReason::kRequeueTailDrop), tail + 3);
  // Recording under one reason must leave the others as they were.
  EXPECT_EQ(outbound_drops(OutboundDropReason::kBackpressure), back);
  EXPECT_EQ(outbound_drop_reason_label(OutboundDropReason::kPairingStateDiverged), "pairing_state_diverged");
  EXPECT_EQ(outbound_drop_reason_label(OutboundDropReason::kPendingFrameExpired), "pending_frame_expired");
}

}  // namespace
}  // namespace tavrel::agent
