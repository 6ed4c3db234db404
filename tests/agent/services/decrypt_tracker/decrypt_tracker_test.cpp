#include "agent/services/decrypt_tracker.hpp"

#include <gtest/gtest.h>


namespace tavrel::agent {
namespace {

TEST(DecryptTracker, CountsPerContactAndForgetsAfterAnHour) {
  DecryptTracker tracker;
  for (std::int64_t t : {100, 200, 300}) tracker.record_failure("c1", t);
  tracker.record_failure("c2", 250);

  auto at_zero = tracker.recent_failures(0);  // a clock before 1970 judges no age
  EXPECT_EQ(at_zero.size(), 2u);

  auto at_3900 = tracker.recent_failures(3900);
  ASSERT_EQ(at_3900.size(), 1u);  // c2 (last at 250) is 3650 s old and goes
  EXPECT_EQ(at_3900[0], (DecryptFailureEntry{"c1", 300, 3}));

  EXPECT_TRUE(tracker.recent_failures(3901).empty());
  tracker.record_failure("c1", 4000);
  auto fresh = tracker.recent_failures(4000);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].count, 1u);  // a removed entry starts over
}

}  // namespace
}  // namespace tavrel::agent
