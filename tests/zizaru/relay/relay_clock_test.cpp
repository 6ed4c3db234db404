// The relay clock on a manual clock: wall seconds until a drift report, then corrected by the
// latest report only.

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "zizaru/relay/relay_clock.hpp"

namespace tavrel::test {
namespace {

using std::chrono::seconds;

TEST(RelayClock, FollowsTheWallClockPlusTheLatestDrift) {
  base::ManualClock wall(base::SystemTime{seconds{1'780'000'000}});
  zizaru::RelayClock relay(wall);
  EXPECT_EQ(relay.now(), 1'780'000'000);

  // The relay reports its time 1000 s ahead: drift computed against the wall clock, then stored.
  relay.store_drift(relay.drift_from(1'780'001'000));
  EXPECT_EQ(relay.drift(), 1000);
  EXPECT_EQ(relay.now(), 1'780'001'000);
  wall.advance(seconds{30});
  EXPECT_EQ(relay.now(), 1'780'001'030);

  // A later report of -5 s replaces it; the two are never added.
  relay.store_drift(relay.drift_from(1'780'000'025));
  EXPECT_EQ(relay.drift(), -5);
  EXPECT_EQ(relay.now(), 1'780'000'025);

  // A wall clock before 1970 reads as 0 seconds.
  wall.set_system(base::SystemTime{seconds{-50}});
  EXPECT_EQ(relay.now(), -5);
  EXPECT_EQ(relay.drift_from(100), 100);
}

}  // namespace
}  // namespace tavrel::test
