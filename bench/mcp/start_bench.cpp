// A cold mcp-server against the key derivation it cannot avoid, both measured in the same run:
//   McpColdStart      the built program spawned as `mcp-server` on a data directory a first run
//                     prepared (key file sealed, identity made), from the spawn to its answer to
//                     `initialize`
//              floor: the key store's Argon2id derivation (256 MiB, 3 passes, 4 lanes), the one a
//                     start must make to open its key file
// Both are timed side by side in one benchmark. The start may cost 100 ms beyond the derivation:
// `subject_ms` is the start's less that allowance, `floor_ms` the derivation's, and the check is
// their ratio against 1.
// The row also reports what the process holds once it has answered: `rss_mib` (resident) and
// `peak_mib` (its high-water mark, the derivation's memory). A start that keeps the derivation's
// memory is an error, not a figure. `cpu_per_wall` is the floor's lanes at work at once.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/storage/keystore.hpp"
#include "base/alloc/process_allocator.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavrel::bench::check;

constexpr double kAllowanceMs = 100;
// A resident size above half the derivation's memory (256 MiB) means its pages were kept.
constexpr double kKeptMib = 256.0 / 2;
// A hang guard for one start, not a timing rule.
constexpr int kBoundMs = 120'000;

const tavrel::bench::RatioRegistration kColdStart(
    tavrel::bench::paired_check("BM_McpColdStart", 1.0, "McpColdStart-100ms"));

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})"
    "\n";

double since_ms(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); nothing when the process is gone.
std::optional<double> status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtod(line.c_str() + field.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

// `tavrel-zizaru mcp-server` on pipes, in an environment of its own: HOME and the data directory
// under `root`, no inherited TAVREL_ variable. Killed when still running at the end.
class McpServerChild {
 public:
  explicit McpServerChild(const fs::path& root) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TAVREL_") && !entry.starts_with("HOME=")) env.emplace_back(entry);
    }
    env.push_back("HOME=" + root.string());
    env.push_back("TAVREL_DATA_DIR=" + (root / "d").string());
    env.emplace_back("TAVREL_LOG=warn");
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    check(::pipe2(in.data(), O_CLOEXEC) == 0 && ::pipe2(out.data(), O_CLOEXEC) == 0, "make the child's pipes");
    std::string program = TAVREL_ZIZARU_BINARY;
    std::string command = "mcp-server";
    std::array<char*, 3> argv{program.data(), command.data(), nullptr};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(devnull, 2);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    check(pid_ > 0, "fork");
    ::close(devnull);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~McpServerChild() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    ::close(out_);
  }
  McpServerChild(const McpServerChild&) = delete;
  McpServerChild& operator=(const McpServerChild&) = delete;

  pid_t pid() const { return pid_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(in_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The first line the child writes, within the bound; nothing when it ends or stays silent.
  std::optional<std::string> line() {
    const Clock::time_point start = Clock::now();
    std::string got;
    std::array<char, 4096> buffer{};
    for (;;) {
      if (const auto newline = got.find('\n'); newline != std::string::npos) return got.substr(0, newline);
      const int left = kBoundMs - static_cast<int>(since_ms(start));
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      const ssize_t n = ::read(out_, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }

  // Closes the input, the end of the session, and waits for the exit: true when it was status 0.
  bool finish() {
    ::close(std::exchange(in_, -1));
    int status = 0;
    reaped_ = ::waitpid(pid_, &status, 0) == pid_;
    return reaped_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

// A data directory that a first start has prepared: what every later start opens.
const fs::path& prepared_root() {
  static const tavrel::bench::ScratchDir root("mcp-start");
  static const bool prepared = [] {
    McpServerChild child(root.path());
    const bool answered = child.send(kInitialize) && child.line().has_value();
    return child.finish() && answered;
  }();
  check(prepared, "prepare a data directory with a first mcp-server start");
  return root.path();
}

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One start, timed from the spawn to the answer; what the process then holds is added to the
// totals. A failure is reported on the row with its own text.
struct StartSide {
  benchmark::State& state;
  const fs::path& root;
  double rss_kib = 0;
  double peak_kib = 0;

  bool operator()(tavrel::bench::SideClock& clock) {
    std::optional<McpServerChild> child;
    const bool answered = clock.time([&] {
      child.emplace(root);
      const bool sent = child->send(kInitialize);
      const std::optional<std::string> answer = child->line();
      return sent && answer && answer->find(R"("protocolVersion")") != std::string::npos;
    });
    if (!answered) return failed("mcp-server did not answer initialize");
    const auto rss = status_kib(child->pid(), "VmRSS");
    const auto peak = status_kib(child->pid(), "VmHWM");
    if (!rss || !peak || !child->finish()) return failed("mcp-server did not end its session with status 0");
    if (*rss / 1024 > kKeptMib) return failed("mcp-server kept the derivation's memory after its start");
    rss_kib += *rss;
    peak_kib += *peak;
    return true;
  }
  bool failed(const char* why) {
    state.SkipWithError(why);
    return false;
  }
};

// One derivation of the key store's kind, in this process.
struct DerivationSide {
  const std::vector<std::uint8_t> passphrase = std::vector<std::uint8_t>(64, 'p');
  std::array<std::uint8_t, 32> salt = [] {
    std::array<std::uint8_t, 32> s{};
    s.fill(0x5a);
    return s;
  }();
  double cpu = 0;

  bool operator()(tavrel::bench::SideClock& clock) {
    const double cpu_start = cpu_seconds();
    const bool derived = clock.time([&] {
      const auto key = tavrel::agent::derive_passphrase_key(passphrase, salt);
      if (key) benchmark::DoNotOptimize(key->data());
      return key.has_value();
    });
    cpu += cpu_seconds() - cpu_start;
    return derived;
  }
};

// The start and its floor side by side (see run_sides_in_pairs): both are mostly four lanes of
// Argon2id, whose speed on a loaded machine changes from one second to the next (the derivation
// alone took 233-1098 ms in one hour beside a build), so each start is compared with a derivation
// made right beside it.
void BM_McpColdStart(benchmark::State& state) {
  StartSide start{state, prepared_root()};
  DerivationSide derivation;
  tavrel::bench::run_sides_in_pairs(state, "the derivation failed", start, derivation);
  if (state.error_occurred()) return;
  const auto n = static_cast<double>(state.iterations());
  state.counters[tavrel::bench::kSubjectMs].value -= kAllowanceMs;
  state.counters["rss_mib"] = start.rss_kib / n / 1024;
  state.counters["peak_mib"] = start.peak_kib / n / 1024;
  const double floor_wall_ms = state.counters[tavrel::bench::kFloorMs].value * n;
  state.counters["cpu_per_wall"] = derivation.cpu * 1000 / floor_wall_ms;
}
BENCHMARK(BM_McpColdStart)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(7);

}  // namespace

int main(int argc, char** argv) {
  // The floor runs on the program's allocator, set up as the program sets it up.
  tavrel::base::tune_process_allocator();
  // A child that ends before reading its input must not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
