#include "bench/support/ratio.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::bench {
namespace {

std::vector<RatioCheck>& checks() {
  static std::vector<RatioCheck> all;
  return all;
}

// Keeps the console output and remembers each benchmark's time per iteration: the median of its
// repetitions when it has several, so that one burst of load on a shared machine does not decide.
// A benchmark any run of which reported an error has no time: a run that stopped on an error
// measured less than the work, and the repetitions left beside it would hide the fault.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string& name = run.run_name.function_name;
      ran_.insert(name);
      if (run.error_occurred) {
        errored_.insert(name);
      } else {
        samples_[{name, ""}].push_back(run.GetAdjustedRealTime());
        for (const auto& [counter, value] : run.counters) samples_[{name, counter}].push_back(value.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  bool ran(const std::string& name) const { return ran_.contains(name); }
  // The median time of `name`, or of its `counter` when one is named; nothing when it did not run,
  // a run of it reported an error, or it never reported the counter.
  std::optional<double> value(const std::string& name, const std::string& counter) const {
    const std::vector<double>* samples = find(name, counter);
    if (samples == nullptr) return std::nullopt;
    return median(*samples);
  }
  // For one benchmark that reports a subject's and a floor's counters from the same repetitions: the
  // median of their quotients repetition by repetition, so that a repetition whose pair a burst of
  // load split is outvoted as a whole. Nothing when either counter is missing or a floor is zero.
  std::optional<double> paired_ratio(const std::string& name, const std::string& subject_counter,
                                     const std::string& floor_counter) const {
    const std::vector<double>* subjects = find(name, subject_counter);
    const std::vector<double>* floors = find(name, floor_counter);
    if (subjects == nullptr || floors == nullptr || subjects->size() != floors->size()) return std::nullopt;
    std::vector<double> ratios;
    for (std::size_t i = 0; i < subjects->size(); ++i) {
      if ((*floors)[i] <= 0) return std::nullopt;
      ratios.push_back((*subjects)[i] / (*floors)[i]);
    }
    return median(ratios);
  }

 private:
  const std::vector<double>* find(const std::string& name, const std::string& counter) const {
    const auto found = samples_.find({name, counter});
    if (found == samples_.end() || found->second.empty() || errored_.contains(name)) return nullptr;
    return &found->second;
  }
  static double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  }

  std::set<std::string> ran_;
  std::set<std::string> errored_;
  std::map<std::pair<std::string, std::string>, std::vector<double>> samples_;  // by name and counter
};

// Prints one check's line; false when the run fails on it. A check neither of whose benchmarks ran
// was filtered out on the command line and prints nothing. Once either ran, both must have a time:
// a partner filtered out, misspelled or stopped on an error would otherwise pass the check unseen.
bool report_check(const RatioCheck& check, const RecordingReporter& reporter) {
  if (!reporter.ran(check.subject) && !reporter.ran(check.floor)) return true;
  const std::string& name = check.label.empty() ? check.subject : check.label;
  const std::optional<double> subject = reporter.value(check.subject, check.counter);
  const std::optional<double> floor =
      reporter.value(check.floor, check.floor_counter.empty() ? check.counter : check.floor_counter);
  const auto missing = [&](const std::optional<double>& time, const std::string& benchmark) {
    if (!time) std::printf("ERROR %s: no sample for %s\n", name.c_str(), benchmark.c_str());
    return !time;
  };
  const bool subject_missing = missing(subject, check.subject);
  const bool floor_missing = missing(floor, check.floor);
  if (subject_missing || floor_missing) return false;
  const bool paired = check.subject == check.floor && !check.floor_counter.empty();
  const std::optional<double> pair_ratio =
      paired ? reporter.paired_ratio(check.subject, check.counter, check.floor_counter) : std::nullopt;
  if (paired && !pair_ratio) {
    std::printf("ERROR %s: no pair of samples for %s\n", name.c_str(), check.subject.c_str());
    return false;
  }
  const double ratio = paired ? *pair_ratio : *subject / *floor;
  const bool within = ratio <= check.max_ratio;
  const char* verdict = check.informational ? (within ? "ok (info)" : "over (info)") : (within ? "ok" : "MISSED");
  std::printf("%-28s %10.3f %10.3f  %s\n", name.c_str(), ratio, check.max_ratio, verdict);
  return within || check.informational;
}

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
  std::printf("\n%-28s %10s %10s  %s\n", "ratio", "measured", "target", "verdict");
  for (const auto& check : checks()) {
    if (!report_check(check, reporter)) status = 1;
  }
  return status;
}

}  // namespace tavrel::bench
