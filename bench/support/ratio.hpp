#pragma once
// Benchmarks judged as ratios: each subject is measured beside its floor in the same run, on the
// same machine and data, and the quotient of their times is compared with a target.

#include <string>
#include <vector>

namespace tavrel::bench {

struct RatioCheck {
  std::string subject;  // benchmark name whose time is the numerator
  std::string floor;    // benchmark name whose time is the denominator
  double max_ratio;     // subject time / floor time must not exceed this
  // A second view of a subject against another floor: printed under `label` with its verdict, but a
  // miss does not fail the run.
  bool informational = false;
  std::string label = {};  // the line's name; the subject's when empty
  // When set, the ratio is between the values both benchmarks report in this counter (a median
  // they compute over their own iterations, say) rather than between their times per iteration.
  // A benchmark that ran without reporting it has no sample.
  std::string counter = {};
  // When set, the floor's value is this counter rather than `counter`: for one benchmark that times
  // a subject and its floor side by side and reports both (subject and floor then name it twice).
  // The ratio is then the median of the two counters' quotients, repetition by repetition.
  std::string floor_counter = {};
};

// Registers a check at static-initialisation time: `static RatioRegistration r{{...}};`.
struct RatioRegistration {
  explicit RatioRegistration(RatioCheck check);
};

struct RatioRunOptions {
  // Above 1: every benchmark runs this many times (unless the command line chooses) and each ratio
  // is taken between medians, so that a burst of load on one repetition does not decide.
  int repetitions = 1;
  // Runs the repetitions of all benchmarks in one random order (unless the command line chooses),
  // so that a shared machine's drift falls on a subject and its floor alike. Not for subjects that
  // keep state warm from one run to the next where their floor does not.
  bool interleave = false;
};

// Runs every registered benchmark, prints one line per check with its ratio and verdict, and
// returns 0 when all checks pass, 1 otherwise. A check neither of whose benchmarks ran (both
// filtered out) is left out. Once either ran, each of the two needs a time from runs without an
// error; for one that has none (a run of it reported an error, it was filtered out while its
// partner ran, or its name matches no benchmark) the line is "ERROR <label>: no sample for <name>"
// and the check fails.
int run_benchmarks_with_ratios(int argc, char** argv, RatioRunOptions options = {});

}  // namespace tavrel::bench
