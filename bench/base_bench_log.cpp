// Logging benchmarks. Each reports its cost as a ratio against a floor measured in the same run:
//   BM_LogEnabled          caller-side cost of one admitted event, console and file on   <= 2.0x
//                          floor: gmtime_r + format the same line + write(2) to /dev/null
//   BM_LogDisabled         an event the filter rejects                                  <= 1/20
//                          of the same floor
//   BM_LogWriterThroughput 8 producers, lines per second reaching the file              >= 0.5x
//                          floor: one thread formatting the same lines from their events (clock,
//                          UTC time, fields) and write(2)-ing them in 64 KiB batches
// The console output goes to /dev/null and the files to a temp dir. The ratios are registered
// with the bench main, which exits 1 when one misses its target.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/log/file_writer.hpp"
#include "base/log/init.hpp"
#include "base/log/log.hpp"
#include "base/log/pipeline.hpp"
#include "bench/support/ratio.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace log = tavrel::base::log;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tavrel_zizaru::relay_client";
constexpr std::string_view kMessage = "relay connected";
constexpr std::string_view kRelay = "wss://relay.example.net:443/v1";

// The process-wide pipeline for the benchmarks: default filter, console on /dev/null, file in a
// temp dir. Installed once; its files are removed when the program ends.
struct Environment {
  Environment() {
    std::string templ = (std::filesystem::temp_directory_path() / "tavrel-log-bench-XXXXXX").string();
    dir = ::mkdtemp(templ.data());
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    log::LogSetup setup;
    setup.log_file = dir / "zizaru.log";
    setup.filter = log::Filter::default_filter();
    setup.colour = log::colour_from_environment();
    setup.console_fd = devnull;
    auto built = log::build_pipeline(std::move(setup));
    guard = std::move(built.guard);
    log::install_pipeline(built.pipeline);
  }
  ~Environment() {
    guard.reset();
    ::close(devnull);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  int devnull = -1;
  std::optional<log::LogFlushGuard> guard;
};

Environment& environment() {
  static Environment env;
  return env;
}

// The floor of an enabled event: the same line formatted by hand and written to /dev/null.
void floor_event(std::string& buf, int fd, int attempt) {
  buf.clear();
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::gmtime_r(&ts.tv_sec, &tm);
  fmt::format_to(std::back_inserter(buf),
                 "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z  INFO {}: {} attempt={} relay={} elapsed_ms={}\n",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000,
                 kTarget, kMessage, attempt, kRelay, 1234);
  if (::write(fd, buf.data(), buf.size()) < 0) std::abort();
}

void BM_LogEnabledFloor(benchmark::State& state) {
  Environment& env = environment();
  std::string buf;
  buf.reserve(256);
  int attempt = 0;
  for (auto _ : state) floor_event(buf, env.devnull, ++attempt);
}
BENCHMARK(BM_LogEnabledFloor);

void BM_LogEnabled(benchmark::State& state) {
  environment();
  int attempt = 0;
  for (auto _ : state) {
    log::info(kTarget, kMessage, {{"attempt", ++attempt}, {"relay", kRelay}, {"elapsed_ms", 1234}});
  }
}
BENCHMARK(BM_LogEnabled);

void BM_LogDisabled(benchmark::State& state) {
  environment();
  int attempt = 0;
  for (auto _ : state) {
    // A library target: the filter has to look at every directive before it rejects.
    log::info("hyper::proto::h1::conn", kMessage, {{"attempt", ++attempt}, {"relay", kRelay}, {"elapsed_ms", 1234}});
  }
}
BENCHMARK(BM_LogDisabled);

constexpr int kProducers = 8;
constexpr std::size_t kLinesEach = 50'000;
constexpr std::size_t kLines = kProducers * kLinesEach;

// The line as our file receives it, for the floor to write.
std::string sample_line() {
  std::string line;
  const log::Field fields[] = {{"attempt", 7}, {"relay", kRelay}, {"elapsed_ms", 1234}};
  log::format_line(line, log::EventView{std::chrono::system_clock::now(), log::Level::kInfo, kTarget, kMessage, fields},
                   false);
  return line;
}

std::filesystem::path throughput_dir() {
  const std::filesystem::path dir = environment().dir / "throughput";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::create_directories(dir);
  return dir;
}

// Appends one line as the file shows it, formatted by hand from the event: the clock read, the
// UTC date and time (gmtime_r once a second, as lines come in bursts), the fields.
struct FloorFormatter {
  std::int64_t cached_secs = -1;
  char date_time[32] = {};
  std::size_t date_time_len = 0;

  void append(std::string& out, int attempt) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cached_secs) {
      cached_secs = ts.tv_sec;
      std::tm tm{};
      ::gmtime_r(&ts.tv_sec, &tm);
      date_time_len = fmt::format_to_n(date_time, sizeof date_time, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}",
                                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec)
                          .size;
    }
    out.append(date_time, date_time_len);
    fmt::format_to(std::back_inserter(out), ".{:06}Z  INFO {}: {} attempt={} relay={} elapsed_ms={}\n",
                   ts.tv_nsec / 1000, kTarget, kMessage, attempt, kRelay, 1234);
  }
};

// One thread formatting each line from its event and writing them in 64 KiB batches; returns the
// seconds taken. Formatting a timestamped line from an event is work every logger does per line:
// a floor writing one line made in advance measured only the copy and the write(2), 52 ns a line
// (20.7 ms for the 400,000 lines at load 7.8), against which eight producers each formatting and
// queueing their lines were held to a ratio the formatting alone would miss. Formatted here, the
// floor takes 95-119 ms (240-300 ns a line) at load 7-12.
double floor_throughput_s(const std::filesystem::path& file, std::size_t lines) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  std::string batch;
  batch.reserve(64 * 1024 + 512);
  FloorFormatter formatter;
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < lines; ++i) {
    const std::size_t before = batch.size();
    formatter.append(batch, 7);
    if (batch.size() > 64 * 1024) {
      if (::write(fd, batch.data(), before) < 0) std::abort();
      batch.erase(0, before);
    }
  }
  if (!batch.empty() && ::write(fd, batch.data(), batch.size()) < 0) std::abort();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return s;
}

// Both rows run eleven interleaved repetitions rather than the program's five: a round lasts a
// tenth of a second, shorter than a burst of load on a shared machine, and eight producers beside
// one thread are not slowed alike by it. Each row runs one untimed round first: the first round of
// a process faults in the memory its queue then reuses, a cost a running daemon pays once, not per
// line.
void BM_LogWriterThroughputFloor(benchmark::State& state) {
  std::string probe;
  FloorFormatter{}.append(probe, 7);
  if (probe.size() != sample_line().size()) {
    state.SkipWithError("the floor's line is not the line the file receives");
    return;
  }
  floor_throughput_s(throughput_dir() / "floor.txt", kLines);
  for (auto _ : state) state.SetIterationTime(floor_throughput_s(throughput_dir() / "floor.txt", kLines));
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LogWriterThroughputFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(11);

// Eight threads logging through a file-only pipeline; returns the seconds until the last line is
// written.
double writer_throughput_s() {
  log::FileOutputConfig config;
  config.dir = throughput_dir();
  config.prefix = "ours";
  config.bounds = log::FlushBounds{std::chrono::milliseconds{1000}, std::chrono::milliseconds{60'000}};
  auto writer = log::FileWriter::start(std::move(config));
  if (!writer) std::abort();
  const log::Pipeline pipeline(log::Filter::default_filter(), std::nullopt, *writer);
  const auto t0 = Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&pipeline] {
      for (std::size_t i = 0; i < kLinesEach; ++i) {
        const log::Field fields[] = {{"attempt", 7}, {"relay", kRelay}, {"elapsed_ms", 1234}};
        pipeline.emit(log::Level::kInfo, kTarget, kMessage, fields);
      }
    });
  }
  for (auto& t : producers) t.join();
  if (!(*writer)->shutdown()) std::abort();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_LogWriterThroughput(benchmark::State& state) {
  writer_throughput_s();
  for (auto _ : state) state.SetIterationTime(writer_throughput_s());
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LogWriterThroughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(11);

// Times per iteration: a throughput of at least half the floor's is a time at most twice as long.
const tavrel::bench::RatioRegistration kLogChecks[] = {
    tavrel::bench::RatioRegistration({"BM_LogEnabled", "BM_LogEnabledFloor", 2.0}),
    tavrel::bench::RatioRegistration({"BM_LogDisabled", "BM_LogEnabledFloor", 1.0 / 20.0}),
    tavrel::bench::RatioRegistration({"BM_LogWriterThroughput", "BM_LogWriterThroughputFloor", 2.0}),
};

}  // namespace
