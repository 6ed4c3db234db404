// The ratio harness decides every benchmark program's exit status; these cases run a probe program
// built on it and read the verdict the way scripts/bench does: from the exit status and the lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child_process.hpp"

namespace {

tavrel::testing::ChildOptions bounded() {
  tavrel::testing::ChildOptions options;
  options.limit = std::chrono::seconds(60);
  return options;
}

struct Situation {
  const char* name;
  const char* filter;
  int status;
  std::vector<const char*> lines;  // each must appear in the output
};

const Situation kSituations[] = {
    {"within target", "^Pass", 0, {"PassSubject", " ok"}},
    {"missed target", "^Miss", 1, {"MissSubject", "MISSED"}},
    {"informational miss never fails", "^Info", 0, {"InfoView", "over (info)"}},
    {"information beside a pass", "^(Pass|Info)", 0, {"PassSubject", "over (info)"}},
    {"a run stopped on an error", "^Error", 1, {"ERROR ErrorSubject: no sample for ErrorSubject"}},
    {"misspelled subject", "^TypoFloor/", 1, {"ERROR NoSuchBenchmark: no sample for NoSuchBenchmark"}},
    {"partner filtered out", "^PassSubject/", 1, {"ERROR PassSubject: no sample for PassFloor"}},
    {"counter judged, not time", "^Counter", 1, {"CounterSubject", "1.500", "MISSED"}},
    {"one benchmark's two counters", "^PairSides", 1, {"PairView", "1.500", "MISSED"}},
    {"pairs judged one by one", "^PairSplit", 0, {"SplitView", "1.000", " ok"}},
};

TEST(RatioHarness, ExitStatusAndLinesFollowTheRules) {
  for (const auto& situation : kSituations) {
    SCOPED_TRACE(situation.name);
    const auto result = tavrel::testing::run_child(
        {RATIO_HARNESS_PROBE, std::string("--benchmark_filter=") + situation.filter, "--benchmark_min_time=0.001"},
        bounded());
    EXPECT_EQ(result.status, situation.status) << result.out << result.err;
    for (const char* line : situation.lines) EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
  }
}

// A filter that leaves out both sides of every check has nothing to judge: no line, no failure.
TEST(RatioHarness, ChecksWithNeitherSideRunAreLeftOut) {
  const auto result = tavrel::testing::run_child({RATIO_HARNESS_PROBE, "--benchmark_filter=^NothingMatches$"},
                                                 bounded());
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out.find("ERROR"), std::string::npos) << result.out;
}

}  // namespace
