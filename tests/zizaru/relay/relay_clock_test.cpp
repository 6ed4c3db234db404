// The relay clock on a manual clock: wall seconds until a drift report, then corrected by the
// latest report only.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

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

// The relay's timestamp is an unsigned 64-bit value it chooses: a drift or a corrected time beyond
// the signed range stops at its edge, now and after the wall clock moves on.
TEST(RelayClock, ExtremeServerTimestampsSaturate) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kWall = 1'780'000'000;
  struct Case {
    const char* name;
    std::uint64_t server_timestamp;
    std::int64_t drift;
    std::int64_t now;
    std::int64_t now_later;  // 1000 s on
  };
  const std::vector<Case> cases = {
      {"2^63 - 1", static_cast<std::uint64_t>(kMax), kMax - kWall, kMax, kMax},
      {"2^63", std::uint64_t{1} << 63, kMax - kWall + 1, kMax, kMax},
      {"2^64 - 1", std::numeric_limits<std::uint64_t>::max(), kMax, kMax, kMax},
      {"2^63 - 1 - 500: the wall clock catches up", static_cast<std::uint64_t>(kMax - 500), kMax - 500 - kWall,
       kMax - 500, kMax},
      {"0", 0, -kWall, 0, 1000},
      {"the wall clock's own second", static_cast<std::uint64_t>(kWall), 0, kWall, kWall + 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock wall(base::SystemTime{seconds{kWall}});
    zizaru::RelayClock relay(wall);
    const std::int64_t drift = relay.drift_from(c.server_timestamp);
    EXPECT_EQ(drift, c.drift);
    relay.store_drift(drift);
    EXPECT_EQ(relay.now(), c.now);
    wall.advance(seconds{1000});
    EXPECT_EQ(relay.now(), c.now_later);
  }
}

}  // namespace
}  // namespace tavrel::test
