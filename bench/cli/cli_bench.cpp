// The profile registry's writer against the file work every change cannot avoid, on the build
// tree's own file system (a registry lives on a disk, and fsync on tmpfs would cost nothing).
//   RegisterProfile  register_profile of a new id into a registry of 20 records, then remove_profile
//                    of it, alternating: one change per iteration
//                    vs per change: open the lock file, flock(LOCK_EX), open the registry file,
//                       fstat it (a registry that is no regular file is refused), read it, write a
//                       .tmp of the same rendered size, fsync, rename, fsync of the directory,
//                       LOCK_UN, close
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/alloc/process_allocator.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "zizaru/config/profiles_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;
using bench::check;

constexpr int kRecords = 20;

// A fresh folder beside the benchmark program, which sits in the build tree.
fs::path build_tree_dir(const char* name) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  check(!ec, "find the benchmark program");
  std::string pattern = (self.parent_path() / (std::string("tavrel-") + name + "-XXXXXX")).string();
  check(::mkdtemp(pattern.data()) != nullptr, "make a folder in the build tree");
  return pattern;
}

class BuildTreeDir {
 public:
  explicit BuildTreeDir(const char* name) : path_(build_tree_dir(name)) {}
  ~BuildTreeDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  BuildTreeDir(const BuildTreeDir&) = delete;
  BuildTreeDir& operator=(const BuildTreeDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

zizaru::ProfileRecord bench_record(const std::string& id) {
  zizaru::ProfileRecord r;
  r.profile_id = id;
  r.host_kind = zizaru::HostKind::Hermes;
  r.data_dir = "/home/bench/.tavrel/profiles/" + id;
  r.ipc_endpoint = r.data_dir + "/ipc.sock";
  r.service_label = "ai.tavrel.zizaru." + id;
  r.mcp_config_path = "/home/bench/.hermes/hermes-agent/config.yaml";
  r.created_at = "unix:1800000000";
  r.updated_at = "unix:1800000000";
  return r;
}

zizaru::ProfileRegistry bench_registry(int records) {
  zizaru::ProfileRegistry registry;
  for (int i = 0; i < records; ++i) registry.profiles.push_back(bench_record("profile-" + std::to_string(i)));
  return registry;
}

void BM_RegisterProfile(benchmark::State& state) {
  BuildTreeDir dir("cli-bench-register");
  const fs::path path = dir.path() / "profiles.json";
  check(zizaru::write_registry(path, bench_registry(kRecords)).has_value(), "write the registry of 20 records");
  bool registered = false;
  for (auto _ : state) {
    const bool ok = registered ? zizaru::remove_profile(path, "newcomer").has_value()
                               : zizaru::register_profile(path, bench_record("newcomer")).has_value();
    check(ok, "change the registry");
    registered = !registered;
  }
}

void write_all_or_die(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    check(n > 0, "write the temporary file");
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all_or_die(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  check(fd >= 0, "open the registry");
  struct stat st {};
  check(::fstat(fd, &st) == 0 && S_ISREG(st.st_mode), "find the registry a regular file");
  std::string text;
  char buffer[16 * 1024];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void BM_RegisterProfileFloor(benchmark::State& state) {
  BuildTreeDir dir("cli-bench-floor");
  const fs::path path = dir.path() / "profiles.json";
  const fs::path lock_path = dir.path() / "profiles.json.lock";
  const fs::path tmp = dir.path() / "profiles.json.tmp";
  auto with_newcomer = bench_registry(kRecords);
  with_newcomer.profiles.push_back(bench_record("newcomer"));
  const std::string texts[2] = {zizaru::render_registry(with_newcomer).value() + "\n",
                                zizaru::render_registry(bench_registry(kRecords)).value() + "\n"};
  check(zizaru::write_registry(path, bench_registry(kRecords)).has_value(), "write the registry of 20 records");
  int next = 0;
  for (auto _ : state) {
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    check(lock >= 0 && ::flock(lock, LOCK_EX) == 0, "take the lock");
    benchmark::DoNotOptimize(read_all_or_die(path));
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(out >= 0, "open the temporary file");
    write_all_or_die(out, texts[next]);
    check(::fsync(out) == 0 && ::close(out) == 0, "flush the temporary file");
    check(::rename(tmp.c_str(), path.c_str()) == 0, "rename");
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(folder >= 0, "open the folder");
    ::fsync(folder);
    ::close(folder);
    ::flock(lock, LOCK_UN);
    ::close(lock);
    next = 1 - next;
  }
}

// Many short repetitions: the disk's flush time swings in bursts of seconds with the machine's
// other writers, and 75 interleaved repetitions of 20 changes each let a burst fall on the row and
// its floor alike. Measured beside a parallel build (load 13-15), the floor against itself over 15
// repetitions of 100 changes gave 0.97-1.18, the row 0.89-1.50; over 75 of 20, 0.96-1.12 and
// 0.92-1.14.
BENCHMARK(BM_RegisterProfile)->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(75);
BENCHMARK(BM_RegisterProfileFloor)->Unit(benchmark::kMicrosecond)->Iterations(20)->Repetitions(75);

const bench::RatioRegistration kRegister({"BM_RegisterProfile", "BM_RegisterProfileFloor", 1.3});

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;  // the doctor rows derive keys
  tavrel::base::tune_process_allocator();
  // Short interleaved repetitions: the disk's flush time swings with the machine's other writers,
  // and a burst should fall on the subject and its floor alike.
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 15, .interleave = true});
}
