// A cold mcp-server against the key derivation it cannot avoid, both measured in the same run
// (medians of interleaved repetitions):
//   McpColdStart      the built program spawned as `mcp-server` on a data directory a first run
//                     prepared (key file sealed, identity made), from the spawn to its answer to
//                     `initialize`
//   McpColdStartFloor the key store's Argon2id derivation (256 MiB, 3 passes, 4 lanes), the one a
//                     start must make to open its key file
// The start may cost 100 ms beyond the derivation: both rows report `ms`, the start's less that
// allowance, and the check is their ratio against 1.
// McpColdStart also reports what the process holds once it has answered: `rss_mib` (resident) and
// `peak_mib` (its high-water mark, the derivation's memory). A start that keeps the derivation's
// memory is an error, not a figure. The floor reports `cpu_per_wall`, the lanes at work at once.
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
    {"BM_McpColdStart", "BM_McpColdStartFloor", 1.0, false, "McpColdStart-100ms", "ms"});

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

void BM_McpColdStart(benchmark::State& state) {
  const fs::path& root = prepared_root();
  double total_ms = 0;
  double rss_kib = 0;
  double peak_kib = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    McpServerChild child(root);
    const bool sent = child.send(kInitialize);
    const std::optional<std::string> answer = child.line();
    const double ms = since_ms(start);
    state.SetIterationTime(ms / 1000);
    if (!sent || !answer || answer->find(R"("protocolVersion")") == std::string::npos) {
      state.SkipWithError("mcp-server did not answer initialize");
      return;
    }
    const auto rss = status_kib(child.pid(), "VmRSS");
    const auto peak = status_kib(child.pid(), "VmHWM");
    if (!rss || !peak || !child.finish()) {
      state.SkipWithError("mcp-server did not end its session with status 0");
      return;
    }
    if (*rss / 1024 > kKeptMib) {
      state.SkipWithError("mcp-server kept the derivation's memory after its start");
      return;
    }
    total_ms += ms;
    rss_kib += *rss;
    peak_kib += *peak;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ms"] = total_ms / n - kAllowanceMs;
  state.counters["rss_mib"] = rss_kib / n / 1024;
  state.counters["peak_mib"] = peak_kib / n / 1024;
}
BENCHMARK(BM_McpColdStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

double cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void BM_McpColdStartFloor(benchmark::State& state) {
  const std::vector<std::uint8_t> passphrase(64, 'p');
  std::array<std::uint8_t, 32> salt{};
  salt.fill(0x5a);
  double total_ms = 0;
  double cpu = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const double cpu_start = cpu_seconds();
    const auto key = tavrel::agent::derive_passphrase_key(passphrase, salt);
    cpu += cpu_seconds() - cpu_start;
    const double ms = since_ms(start);
    state.SetIterationTime(ms / 1000);
    if (!key) {
      state.SkipWithError("the derivation failed");
      return;
    }
    benchmark::DoNotOptimize(key->data());
    total_ms += ms;
  }
  state.counters["ms"] = total_ms / static_cast<double>(state.iterations());
  state.counters["cpu_per_wall"] = cpu * 1000 / total_ms;
}
BENCHMARK(BM_McpColdStartFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  // The floor runs on the program's allocator, set up as the program sets it up.
  tavrel::base::tune_process_allocator();
  // A child that ends before reading its input must not end this program.
  std::signal(SIGPIPE, SIG_IGN);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
