#pragma once
// A subject and its floor timed side by side in one benchmark: every iteration runs both, one right
// after the other (which goes first alternating), and the benchmark reports the milliseconds of each
// side per iteration in the counters kSubjectMs and kFloorMs, which its check compares (subject and
// floor both name the one benchmark). For rows of seconds on a machine whose slow spells last several
// repetitions: measured as two benchmarks, a spell can take most of one side's repetitions and few of
// the other's, which a median cannot outvote; paired, each repetition's spell falls on both sides.
// The benchmark's own time is that of the pair.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench/support/ratio.hpp"

namespace tavrel::bench {

inline constexpr const char* kSubjectMs = "subject_ms";
inline constexpr const char* kFloorMs = "floor_ms";

// The check of a benchmark that times both sides: its subject counter over its floor counter.
inline RatioCheck paired_check(std::string name, double max_ratio, std::string label = {}) {
  return RatioCheck{name, name, max_ratio, false, std::move(label), kSubjectMs, kFloorMs};
}

// Adds up the time of the steps it is given; the set-up around them stays outside.
class SideClock {
 public:
  template <class Step>
  bool time(Step&& step) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = step();
    add_since(start);
    return ok;
  }
  // For a step awaited in a coroutine: take the time before it, and add what has passed since.
  void add_since(std::chrono::steady_clock::time_point start) {
    seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  double milliseconds_per(benchmark::IterationCount iterations) const {
    return seconds_ * 1000 / static_cast<double>(iterations);
  }

 private:
  double seconds_ = 0;
};

// The two sides' milliseconds per iteration, as the check reads them.
inline void report_sides(benchmark::State& state, const SideClock& subject, const SideClock& floor) {
  state.counters[kSubjectMs] = subject.milliseconds_per(state.iterations());
  state.counters[kFloorMs] = floor.milliseconds_per(state.iterations());
}

// `subject` and `floor` each take their SideClock, time their own work with it and say whether it
// succeeded; the first failure ends the row with `failure`.
template <class Subject, class Floor>
void run_sides_in_pairs(benchmark::State& state, const char* failure, Subject&& subject, Floor&& floor) {
  SideClock subject_clock;
  SideClock floor_clock;
  bool subject_first = true;
  for (auto _ : state) {
    const bool ok = subject_first ? subject(subject_clock) && floor(floor_clock)
                                  : floor(floor_clock) && subject(subject_clock);
    if (!ok) {
      state.SkipWithError(failure);
      return;
    }
    subject_first = !subject_first;
  }
  report_sides(state, subject_clock, floor_clock);
}

// The common case: each side is one step, timed whole, that says whether it succeeded.
template <class SubjectStep, class FloorStep>
void time_sides_in_pairs(benchmark::State& state, const char* failure, SubjectStep&& subject, FloorStep&& floor) {
  run_sides_in_pairs(
      state, failure, [&subject](SideClock& clock) { return clock.time(subject); },
      [&floor](SideClock& clock) { return clock.time(floor); });
}

}  // namespace tavrel::bench
