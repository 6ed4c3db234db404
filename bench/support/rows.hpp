#pragma once
// The loop of a row whose every iteration must succeed: a step that fails ends the row with an
// error instead of a figure, so that a broken subject or floor never yields a ratio.

#include <benchmark/benchmark.h>

#include <utility>

namespace tavrel::bench {

// Runs `step` once per iteration; the first that returns false ends the row with `failure`.
template <class Step>
void each_iteration(benchmark::State& state, const char* failure, Step&& step) {
  for (auto _ : state) {
    if (!step()) {
      state.SkipWithError(failure);
      return;
    }
  }
}

// Keeps `answer` (a tool's or a service's result) from the optimiser and tells whether it holds a
// value.
template <class Answer>
bool kept(Answer&& answer) {
  benchmark::DoNotOptimize(answer);
  return answer.has_value();
}

}  // namespace tavrel::bench
