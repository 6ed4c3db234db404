#include "bench/support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::bench {
namespace {

std::vector<RatioCheck>& checks() {
  static std::vector<RatioCheck> all;
  return all;
}

// Keeps the console output and remembers each benchmark's time per iteration: the median of its
// repetitions when it has several, so that one burst of load on a shared machine does not decide.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        samples_[run.run_name.function_name].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times() const {
    std::map<std::string, double> out;
    for (auto [name, samples] : samples_) {
      std::sort(samples.begin(), samples.end());
      const std::size_t n = samples.size();
      out[name] = n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    }
    return out;
  }

 private:
  std::map<std::string, std::vector<double>> samples_;
};

}  // namespace

RatioRegistration::RatioRegistration(RatioCheck check) { checks().push_back(std::move(check)); }

int run_benchmarks_with_ratios(int argc, char** argv, RatioRunOptions options) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=" + std::to_string(options.repetitions);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  const auto chosen = [&](std::string_view flag) {
    return std::any_of(args.begin(), args.end(), [&](const char* arg) { return std::string_view(arg).starts_with(flag); });
  };
  if (options.repetitions > 1 && !chosen("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (options.interleave && !chosen("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  int status = 0;
  const std::map<std::string, double> times = reporter.times();
  std::printf("\n%-28s %10s %10s  %s\n", "ratio", "measured", "target", "verdict");
  for (const auto& check : checks()) {
    const auto subject = times.find(check.subject);
    const auto floor = times.find(check.floor);
    if (subject == times.end() || floor == times.end()) {
      continue;  // filtered out on the command line
    }
    const double ratio = subject->second / floor->second;
    const bool ok = ratio <= check.max_ratio;
    const std::string& name = check.label.empty() ? check.subject : check.label;
    const char* verdict = check.informational ? (ok ? "ok (info)" : "over (info)") : (ok ? "ok" : "MISSED");
    std::printf("%-28s %10.3f %10.3f  %s\n", name.c_str(), ratio, check.max_ratio, verdict);
    if (!ok && !check.informational) status = 1;
  }
  return status;
}

}  // namespace tavrel::bench
