// The setup helper's benchmarks, each row beside its floor in the same run on the same data, in
// tmpfs where there is one. Never run by CTest; exits 1 when a ratio misses its target.
//   SetupHelperProbe    the built binary answering {"op":"probe"} in an empty HOME (nothing installed,
//                       no listener on the probe port)
//                       vs the same binary spawned and waited for with --version, same environment
//   OpenClawEntryWrite  the install's OpenClaw entry write on a 1 MiB openclaw.json, the entry
//                       alternating between two data directories so that every write is a change
//                       vs one read of the file, two nlohmann::json::parse of it (the edit and its
//                       self-check), two temporary files of its size written, fsynced and renamed
//                       (the backup and the new file) and one fsync of the folder

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/process/child.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/scratch.hpp"
#include "zizaru/setup_helper/openclaw_entry.hpp"

namespace {

namespace fs = std::filesystem;
using tavrel::bench::check;
using tavrel::bench::ScratchDir;

// ---- SetupHelperProbe ----

// An empty home and an empty folder as the whole search path: the probe finds nothing installed.
struct ProbeWorld {
  ProbeWorld() {
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "bin");
  }

  tavrel::base::ChildSpec spec(std::string arg) const {
    tavrel::base::ChildSpec spec;
    spec.program = TAVREL_ZIZARU_BINARY;
    spec.args = {std::move(arg)};
    spec.env = tavrel::base::ChildEnv::exactly({{"HOME", (dir / "home").string()}, {"PATH", (dir / "bin").string()}});
    return spec;
  }

  ScratchDir dir{"setup-helper-probe"};
};

bool ran_and_printed(const tavrel::base::ChildSpec& spec, int exit_code, std::string_view expected) {
  auto outcome = tavrel::base::run_child_blocking(spec);
  return outcome && outcome->exit_code == exit_code && outcome->out.bytes.find(expected) != std::string::npos;
}

void SetupHelperProbe(benchmark::State& state) {
  const ProbeWorld world;
  tavrel::base::ChildSpec spec = world.spec("setup-helper");
  spec.args.emplace_back(R"({"op":"probe"})");
  check(ran_and_printed(spec, 0, R"("status":"runtime_not_installed")"), "probe an empty home");
  tavrel::bench::each_iteration(state, "the probe did not answer runtime_not_installed",
                                [&] { return ran_and_printed(spec, 0, R"("status":"runtime_not_installed")"); });
  check(fs::is_empty(world.dir / "home"), "leave the home empty");
}
BENCHMARK(SetupHelperProbe)->Unit(benchmark::kMillisecond);

void SetupHelperProbeFloor(benchmark::State& state) {
  const ProbeWorld world;
  const tavrel::base::ChildSpec spec = world.spec("--version");
  tavrel::bench::each_iteration(state, "--version failed", [&] { return ran_and_printed(spec, 0, "."); });
}
BENCHMARK(SetupHelperProbeFloor)->Unit(benchmark::kMillisecond);

// ---- OpenClawEntryWrite ----

constexpr std::size_t kConfigBytes = 1024 * 1024;

// A pretty-printed OpenClaw configuration of at least `size` bytes: model providers with their
// model lists (the bulk of a large real file), agents, and an MCP server of another program.
std::string openclaw_config_text(std::size_t size) {
  nlohmann::ordered_json config = nlohmann::ordered_json::object();
  config["meta"] = {{"lastTouchedVersion", "2026.3.1"}, {"lastTouchedAt", "2026-03-01T10:00:00.000Z"}};
  config["agents"] = {{"defaults", {{"model", {{"primary", "provider-0/model-0"}}}, {"workspace", "/Users/bench/ws"}}}};
  config["mcp"] = {{"servers", {{"other", {{"command", "/usr/local/bin/other"}, {"args", {"serve"}}}}}}};
  auto& providers = config["models"]["providers"];
  providers = nlohmann::ordered_json::object();
  for (int p = 0; config.dump(2).size() < size; ++p) {
    nlohmann::ordered_json provider = {{"baseUrl", "https://api.provider-" + std::to_string(p) + ".example/v1"},
                                       {"apiKey", std::string(48, 'k')},
                                       {"api", "openai-completions"}};
    provider["models"] = nlohmann::ordered_json::array();
    for (int m = 0; m < 40; ++m) {
      provider["models"].push_back({{"id", "model-" + std::to_string(m)},
                                    {"name", "Model " + std::to_string(m) + " (é, ü, 日本)"},
                                    {"reasoning", m % 2 == 0},
                                    {"input", {"text", "image"}},
                                    {"cost", {{"input", 0.5}, {"output", 1.5}, {"cacheRead", 0.05}}},
                                    {"contextWindow", 200000},
                                    {"maxTokens", 8192}});
    }
    providers["provider-" + std::to_string(p)] = std::move(provider);
  }
  return config.dump(2) + "\n";
}

// The one text every world of the run starts from.
const std::string& openclaw_config_1mib() {
  static const std::string text = openclaw_config_text(kConfigBytes);
  return text;
}

// Writes `text` to `path` as a plain file, outside any timing.
void entry_world_write(const fs::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "create the configuration");
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    check(n > 0, "write the configuration");
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// A home whose only OpenClaw configuration is the 1 MiB text.
struct EntryWorld {
  EntryWorld() {
    fs::create_directories(config.parent_path());
    entry_world_write(config, text);
  }

  ScratchDir dir{"setup-helper-entry"};
  fs::path home = dir.path();
  fs::path config = home / ".openclaw" / "openclaw.json";
  const std::string& text = openclaw_config_1mib();
};

void OpenClawEntryWrite(benchmark::State& state) {
  const EntryWorld world;
  const nlohmann::ordered_json entries[2] = {
      tavrel::zizaru::setup_helper::mcp_server_entry("/usr/local/bin/tavrel-zizaru", "/var/lib/tavrel-a"),
      tavrel::zizaru::setup_helper::mcp_server_entry("/usr/local/bin/tavrel-zizaru", "/var/lib/tavrel-b")};
  int next = 0;
  tavrel::bench::each_iteration(state, "the entry was not written", [&] {
    auto written = tavrel::zizaru::setup_helper::write_openclaw_entry(world.home, entries[next]);
    next = 1 - next;
    return written.has_value() && *written == world.config;
  });
  state.SetLabel(std::to_string(world.text.size()) + " bytes");
}
BENCHMARK(OpenClawEntryWrite)->Unit(benchmark::kMillisecond);

std::string entry_floor_read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0, "open the configuration");
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

void entry_floor_replace(const fs::path& temp, const fs::path& target, std::string_view bytes) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "open the temporary file");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    check(n > 0, "write the temporary file");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  check(::fsync(fd) == 0 && ::close(fd) == 0, "flush the temporary file");
  check(::rename(temp.c_str(), target.c_str()) == 0, "rename the temporary file");
}

void OpenClawEntryWriteFloor(benchmark::State& state) {
  const EntryWorld world;
  const fs::path folder = world.config.parent_path();
  for (auto _ : state) {
    const std::string text = entry_floor_read(world.config);
    auto edited = nlohmann::json::parse(text);
    auto checked = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(edited);
    benchmark::DoNotOptimize(checked);
    entry_floor_replace(folder / "backup.tmp", folder / "openclaw.json.tavrel-backup", text);
    entry_floor_replace(folder / "openclaw.tmp", world.config, text);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(fd >= 0, "open the folder");
    ::fsync(fd);
    ::close(fd);
  }
}
BENCHMARK(OpenClawEntryWriteFloor)->Unit(benchmark::kMillisecond);

const tavrel::bench::RatioRegistration kProbeRatio{{"SetupHelperProbe", "SetupHelperProbeFloor", 1.5}};
const tavrel::bench::RatioRegistration kEntryRatio{{"OpenClawEntryWrite", "OpenClawEntryWriteFloor", 1.5}};

}  // namespace

int main(int argc, char** argv) {
  tavrel::bench::RatioRunOptions options;
  options.repetitions = 5;
  options.interleave = true;
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, options);
}
