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

// For rows that leave data behind (outbox rows, audit rows, a day's counter) which must not grow
// without bound: next() numbers the iterations from 1 and, before every `every`-th, runs `tidy`
// with the timing paused; the row's end tidies once more.
template <class Tidy>
class TidyEvery {
 public:
  TidyEvery(benchmark::State& state, int every, Tidy tidy) : state_(state), every_(every), tidy_(std::move(tidy)) {}
  ~TidyEvery() { tidy_(); }
  TidyEvery(const TidyEvery&) = delete;
  TidyEvery& operator=(const TidyEvery&) = delete;

  int next() {
    if (++round_ % every_ == 0) {
      state_.PauseTiming();
      tidy_();
      state_.ResumeTiming();
    }
    return round_;
  }

 private:
  benchmark::State& state_;
  int every_;
  Tidy tidy_;
  int round_ = 0;
};

}  // namespace tavrel::bench
