// A benchmark program made only to exercise the ratio harness's verdicts: each pair of benchmarks
// below is one situation a real program can be in, picked from the command line with
// --benchmark_filter by the harness test. Each reports a fixed time, so its run is named
// "<name>/manual_time".

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/support/ratio.hpp"

namespace {

// Every iteration reports the same fixed time, so a verdict depends on the harness's rules alone and
// never on how loaded the machine running the test is (one iteration measured by the clock can be
// preempted for longer than any margin a real workload could be given).
void timed(benchmark::State& state, double microseconds) {
  for (auto _ : state) state.SetIterationTime(microseconds * 1e-6);
}

void PassSubject(benchmark::State& state) { timed(state, 10); }
void PassFloor(benchmark::State& state) { timed(state, 10); }
void MissSubject(benchmark::State& state) { timed(state, 30); }
void MissFloor(benchmark::State& state) { timed(state, 10); }
void InfoSubject(benchmark::State& state) { timed(state, 30); }
void InfoFloor(benchmark::State& state) { timed(state, 10); }
void ErrorFloor(benchmark::State& state) { timed(state, 10); }
void TypoFloor(benchmark::State& state) { timed(state, 10); }

// Runs a few iterations, then stops on an error, as a benchmark whose fixture failed midway does.
void ErrorSubject(benchmark::State& state) {
  int runs = 0;
  for (auto _ : state) {
    if (++runs == 3) {
      state.SkipWithError("fixture failed");
      break;
    }
  }
}

// Equal times, unequal counters: a check on the counter must judge the counters.
void CounterSubject(benchmark::State& state) {
  timed(state, 10);
  state.counters["p50"] = 3.0;
}
void CounterFloor(benchmark::State& state) {
  timed(state, 10);
  state.counters["p50"] = 2.0;
}

// One benchmark timing both sides: the check takes the subject's counter over the floor's.
void PairSides(benchmark::State& state) {
  timed(state, 10);
  state.counters["subject_ms"] = 3.0;
  state.counters["floor_ms"] = 2.0;
}

// Pairs of which one a burst split: (10, 10), (1, 1), (3, 1). Their quotients' median is 1; the
// quotient of the two counters' medians would be 3.
void PairSplit(benchmark::State& state) {
  static int repetition = 0;
  constexpr double kSubjects[] = {10, 1, 3};
  constexpr double kFloors[] = {10, 1, 1};
  timed(state, 10);
  state.counters["subject_ms"] = kSubjects[repetition % 3];
  state.counters["floor_ms"] = kFloors[repetition % 3];
  ++repetition;
}

BENCHMARK(PassSubject)->UseManualTime();
BENCHMARK(PassFloor)->UseManualTime();
BENCHMARK(MissSubject)->UseManualTime();
BENCHMARK(MissFloor)->UseManualTime();
BENCHMARK(InfoSubject)->UseManualTime();
BENCHMARK(InfoFloor)->UseManualTime();
BENCHMARK(ErrorSubject)->UseManualTime();
BENCHMARK(ErrorFloor)->UseManualTime();
BENCHMARK(TypoFloor)->UseManualTime();
BENCHMARK(CounterSubject)->UseManualTime();
BENCHMARK(CounterFloor)->UseManualTime();
BENCHMARK(PairSides)->UseManualTime();
BENCHMARK(PairSplit)->UseManualTime()->Iterations(1);

using tavrel::bench::RatioRegistration;
const RatioRegistration kPass{{"PassSubject", "PassFloor", 1.5}};
const RatioRegistration kMiss{{"MissSubject", "MissFloor", 2.0}};
const RatioRegistration kInfo{{"InfoSubject", "InfoFloor", 2.0, true, "InfoView"}};
const RatioRegistration kError{{"ErrorSubject", "ErrorFloor", 10.0}};
const RatioRegistration kTypo{{"NoSuchBenchmark", "TypoFloor", 10.0}};
const RatioRegistration kCounter{{"CounterSubject", "CounterFloor", 1.4, false, "", "p50"}};
const RatioRegistration kPairSides{{"PairSides", "PairSides", 1.4, false, "PairView", "subject_ms", "floor_ms"}};
const RatioRegistration kPairSplit{{"PairSplit", "PairSplit", 1.4, false, "SplitView", "subject_ms", "floor_ms"}};

}  // namespace

int main(int argc, char** argv) {
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 3, .interleave = true});
}
