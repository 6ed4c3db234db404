// A benchmark program made only to exercise the ratio harness's verdicts: each pair of benchmarks
// below is one situation a real program can be in, picked from the command line with
// --benchmark_filter by the harness test.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/support/ratio.hpp"

namespace {

// Work that scales with `units` and that the optimiser cannot drop.
void spin(benchmark::State& state, int units) {
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (int i = 0; i < units * 2000; ++i) {
      sum += static_cast<std::uint64_t>(i) * 2654435761u;
      benchmark::DoNotOptimize(sum);
    }
  }
}

void PassSubject(benchmark::State& state) { spin(state, 1); }
void PassFloor(benchmark::State& state) { spin(state, 1); }
void MissSubject(benchmark::State& state) { spin(state, 1000); }
void MissFloor(benchmark::State& state) { spin(state, 1); }
void InfoSubject(benchmark::State& state) { spin(state, 1000); }
void InfoFloor(benchmark::State& state) { spin(state, 1); }
void ErrorFloor(benchmark::State& state) { spin(state, 1); }
void TypoFloor(benchmark::State& state) { spin(state, 1); }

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
  spin(state, 1);
  state.counters["p50"] = 3.0;
}
void CounterFloor(benchmark::State& state) {
  spin(state, 1);
  state.counters["p50"] = 2.0;
}

BENCHMARK(PassSubject);
BENCHMARK(PassFloor);
BENCHMARK(MissSubject);
BENCHMARK(MissFloor);
BENCHMARK(InfoSubject);
BENCHMARK(InfoFloor);
BENCHMARK(ErrorSubject);
BENCHMARK(ErrorFloor);
BENCHMARK(TypoFloor);
BENCHMARK(CounterSubject);
BENCHMARK(CounterFloor);

using tavrel::bench::RatioRegistration;
// Margins far beyond any load a test machine sees: equal work against 1000, a thousandfold against 2.
const RatioRegistration kPass{{"PassSubject", "PassFloor", 1000.0}};
const RatioRegistration kMiss{{"MissSubject", "MissFloor", 2.0}};
const RatioRegistration kInfo{{"InfoSubject", "InfoFloor", 2.0, true, "InfoView"}};
const RatioRegistration kError{{"ErrorSubject", "ErrorFloor", 10.0}};
const RatioRegistration kTypo{{"NoSuchBenchmark", "TypoFloor", 10.0}};
const RatioRegistration kCounter{{"CounterSubject", "CounterFloor", 1.4, false, "", "p50"}};

}  // namespace

int main(int argc, char** argv) {
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 3, .interleave = true});
}
