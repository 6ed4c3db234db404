// Installing into host files of realistic size, each beside the least work the same install must
// do: read the file, parse it for the edit and again for the check, and write two whole files
// (backup and new text) with fsync and rename.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "agent/host_adapters/host_file.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "zizaru/installers/codex.hpp"
#include "zizaru/installers/json_hosts.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavrel;

std::string hostbench_claude_json(std::size_t target_size) {
  std::string text = "{\n  \"projects\": {\n";
  for (int i = 0; text.size() < target_size; ++i) {
    text += "    \"/home/me/project-" + std::to_string(i) + "\": {\n      \"allowedTools\": [],\n"
            "      \"history\": [\"a prompt of some length to fill the file\", \"another\"],\n"
            "      \"lastCost\": 0.125\n    },\n";
  }
  text += "    \"/end\": {}\n  },\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    }\n  }\n}\n";
  return text;
}

std::string hostbench_codex_toml(int lines) {
  std::string text = "# Codex configuration\nmodel = \"o3\"\n\n";
  for (int i = 0; static_cast<int>(std::count(text.begin(), text.end(), '\n')) < lines; ++i) {
    text += "[mcp_servers.server" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-" +
            std::to_string(i) + "\"]\n# note\n\n";
  }
  return text;
}

void hostbench_put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  bench::check(static_cast<bool>(out), "write a host file");
}

std::string hostbench_get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One whole-file write as the writer does it: temp file, fsync, rename.
void hostbench_write_synced(const fs::path& target, const std::string& text) {
  const fs::path temp = target.string() + ".floor.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bench::check(fd >= 0, "open a temp file");
  bench::check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write a temp file");
  bench::check(::fsync(fd) == 0, "sync a temp file");
  ::close(fd);
  bench::check(::rename(temp.c_str(), target.c_str()) == 0, "rename a temp file");
}

struct HostBenchWorld {
  bench::ScratchDir home{"host-bench"};
  std::ostringstream sink;
  zizaru::installers::HostIo io{sink, sink};
  base::EnvReader env() const {
    return [home = home.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
  }
  static zizaru::installers::HostStepInput input() {
    zizaru::installers::HostStepInput in;
    in.executable = "/opt/tavrel/tavrel-zizaru";
    in.server_env = zizaru::installers::ServerEnv{{"TAVREL_DATA_DIR", "/d"}, {"TAVREL_PROFILE_ID", "claude-code"}};
    return in;
  }
};

void ClaudeJsonEntry5MiB(benchmark::State& state) {
  HostBenchWorld world;
  const fs::path config = world.home / ".claude.json";
  const std::string original = hostbench_claude_json(5u << 20);
  for (auto _ : state) {
    state.PauseTiming();
    hostbench_put(config, original);
    state.ResumeTiming();
    bench::check(static_cast<bool>(zizaru::installers::write_mcp_json_entry(config, "claude-code", world.input(), world.io)),
                 "install into ~/.claude.json");
  }
}

void ClaudeJsonEntry5MiBFloor(benchmark::State& state) {
  HostBenchWorld world;
  const fs::path config = world.home / ".claude.json";
  const std::string original = hostbench_claude_json(5u << 20);
  for (auto _ : state) {
    state.PauseTiming();
    hostbench_put(config, original);
    state.ResumeTiming();
    const std::string text = hostbench_get(config);
    auto first = nlohmann::json::parse(text);
    auto second = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    hostbench_write_synced(world.home / ".claude.json.tavrel-backup", text);
    hostbench_write_synced(config, text);
  }
}

void CodexTomlInstall(benchmark::State& state) {
  HostBenchWorld world;
  const fs::path config = world.home / ".codex" / "config.toml";
  fs::create_directories(config.parent_path());
  const std::string original = hostbench_codex_toml(300);
  for (auto _ : state) {
    state.PauseTiming();
    hostbench_put(config, original);
    state.ResumeTiming();
    bench::check(static_cast<bool>(zizaru::installers::write_codex_toml_entry(world.env(), world.input(), world.io)),
                 "install into config.toml");
  }
}

void CodexTomlInstallFloor(benchmark::State& state) {
  HostBenchWorld world;
  const fs::path config = world.home / "config.toml";
  const std::string original = hostbench_codex_toml(300);
  for (auto _ : state) {
    state.PauseTiming();
    hostbench_put(config, original);
    state.ResumeTiming();
    const std::string text = hostbench_get(config);
    auto first = toml::parse(text);
    auto second = toml::parse(text);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    hostbench_write_synced(world.home / "config.toml.tavrel-backup", text);
    hostbench_write_synced(config, text);
  }
}

BENCHMARK(ClaudeJsonEntry5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(ClaudeJsonEntry5MiBFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(CodexTomlInstall)->Unit(benchmark::kMicrosecond);
BENCHMARK(CodexTomlInstallFloor)->Unit(benchmark::kMicrosecond);

const bench::RatioRegistration kClaudeJsonRatio{{"ClaudeJsonEntry5MiB", "ClaudeJsonEntry5MiBFloor", 1.5}};
const bench::RatioRegistration kCodexTomlRatio{{"CodexTomlInstall", "CodexTomlInstallFloor", 2.0}};

}  // namespace

int main(int argc, char** argv) {
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
