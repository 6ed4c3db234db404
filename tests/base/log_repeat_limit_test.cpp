#include <gtest/gtest.h>

#include <string>

#include "base/log/capture.hpp"
#include "base/log/repeat_limit.hpp"
#include "tests/base/log_test_support.hpp"

namespace tavrel::base::log {
namespace {

using namespace std::chrono_literals;
using testing::Logging;

constexpr std::string_view kTarget = "tavrel_agent::x";

// Each cause has its own window and its own count; a window with nothing held back says nothing
// when it ends; the causes beyond the 64 followed share one window per message.
TEST_F(Logging, RepeatLimitKeepsCausesApartAndBoundsThem) {
  ScopedCapture capture("tavrel_agent=warn");
  RepeatLimit limit;
  const SteadyTime t0{std::chrono::hours(24)};
  for (int i = 0; i < 7; ++i) limit.warn(t0, kTarget, "refused", "cause a", "s" + std::to_string(i));
  limit.warn(t0, kTarget, "refused", "cause b", "s0");
  EXPECT_EQ(capture.events_with_message("refused").size(), RepeatLimit::kLinesPerWindow + 1);
  capture.clear();
  limit.flush(t0 + 60s);
  const auto counted = capture.events();
  ASSERT_EQ(counted.size(), 1u) << "cause b held nothing back";
  EXPECT_EQ(counted[0].message, "… and 2 more like this in the last minute");
  EXPECT_EQ(counted[0].field("like"), "refused / cause a");
  EXPECT_EQ(counted[0].target, kTarget);

  capture.clear();
  for (std::size_t i = 0; i < RepeatLimit::kMaxCauses + 10; ++i) {
    limit.warn(t0 + 60s, kTarget, "failed", "cause " + std::to_string(i), "one sender");
  }
  EXPECT_EQ(capture.events().size(), RepeatLimit::kMaxCauses + 1)
      << "one line per followed cause, then one for all the others";
  capture.clear();
  limit.flush(t0 + 120s);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "… and 9 more like this in the last minute");
  EXPECT_EQ(capture.events()[0].field("like"), "failed");
}

}  // namespace
}  // namespace tavrel::base::log
