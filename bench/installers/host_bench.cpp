// Installing into host files of realistic size, each beside the least work the same install must
// do: read the file, parse it for the edit and again for the check, and write two whole files
// (backup and new text) with fsync, rename and a sync of the folder.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/host_adapters/host_file.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/alloc/process_allocator.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/cli/claude_code_hook.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/scratch.hpp"
#include "zizaru/installers/codex.hpp"
#include "zizaru/installers/json_hosts.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tavrel;

// Appends whole project entries until the text reaches target_size, so the result runs past it by
// at most one entry plus the fixed tail. Every generated entry ends in a comma; the closing "/end"
// entry has none, which keeps the JSON valid for any size, even zero. The tail also holds an
// mcpServers object with one server, so an install has an existing neighbour to preserve.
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

// Grows the file one server table at a time and recounts the newlines before each. The header
// gives 3 lines and a table 5, so for 300 lines the loop stops after 60 tables, at 303 lines; 59
// would give only 298. The repeated counting is quadratic, but callers build the text once, before
// their timed loop.
std::string hostbench_codex_toml(int lines) {
  std::string text = "# Codex configuration\nmodel = \"o3\"\n\n";
  for (int i = 0; static_cast<int>(std::count(text.begin(), text.end(), '\n')) < lines; ++i) {
    text += "[mcp_servers.server" + std::to_string(i) + "]\ncommand = \"npx\"\nargs = [\"-y\", \"pkg-" +
            std::to_string(i) + "\"]\n# note\n\n";
  }
  return text;
}

// Overwrites the file in place with no sync. The benchmarks call it only while the timer is
// paused, to put the starting state back. The parent folder must exist already, since an output
// stream does not create it.
void hostbench_put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  bench::check(static_cast<bool>(out), "write a host file");
}

// A file that cannot be opened reads as an empty string, not as an error.
std::string hostbench_get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One whole-file write as the writer does it: temp file, fsync, rename, and a sync of the folder,
// without which the rename need not outlast a crash.
void hostbench_write_synced(const fs::path& target, const std::string& text) {
  // The temp file sits beside its target, so the rename stays within one file system and replaces
  // the target in one step.
  const fs::path temp = target.string() + ".floor.tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bench::check(fd >= 0, "open a temp file");
  // A short write counts as a failure and is not resumed. Empty text passes, as 0 bytes written
  // equals size 0; the hook floor relies on that to empty the inbox.
  bench::check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "write a temp file");
  // The contents must reach the disk before the rename, or a crash could leave the final name on a
  // file with missing data.
  bench::check(::fsync(fd) == 0, "sync a temp file");
  ::close(fd);
  bench::check(::rename(temp.c_str(), target.c_str()) == 0, "rename a temp file");
  const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bench::check(dir >= 0 && ::fsync(dir) == 0, "sync the folder");
  ::close(dir);
}

struct HostBenchWorld {
  bench::ScratchDir home{"host-bench"};
  std::ostringstream sink;
  // Built from sink, so sink has to stay declared above it.
  zizaru::installers::HostIo io{sink, sink};
  // Answers for HOME alone and reports every other variable as unset, so settings of the machine
  // running the benchmark cannot change the result. The path is captured by value, so the reader
  // does not depend on this object staying alive.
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

// The original text is put back before each iteration; otherwise every install after the first
// would meet the entry left by the one before. The size 5u << 20 is 5,242,880 bytes.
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
    // Both parses take the same unchanged text, and that text is also what gets written below.
    // Making the edit and serialising the result are therefore not in the floor and have to fit in
    // the margin its ratio allows.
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
  // The installer is handed an environment and no path, so the file is placed under the folder
  // that env() reports as HOME.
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
  // Nothing has to find this file through HOME, so it lies directly in the scratch folder and
  // needs no subfolder.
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

// Shared by the set-up and the floor's marking loop, which both derive the ids m-0 to m-999 from
// it.
constexpr int kHookEntries = 1000;

// A data directory whose agent.db holds 1,000 unread incoming messages, and the inbox naming them.
struct HookBenchWorld {
  bench::ScratchDir dir{"hook-bench"};
  fs::path data = dir / "data";
  fs::path inbox = dir / "in.jsonl";
  std::string inbox_text;
  // Taken once, so the entry timestamps and the floor's drain marker stay the same through all
  // iterations of a run.
  std::int64_t now_ms = static_cast<std::int64_t>(base::system_clock().unix_millis_now());

  // Sets TAVREL_DATA_DIR for the whole process, replacing any earlier value, because the hook is
  // passed only the inbox path. The variable keeps pointing at this folder until the next world is
  // built.
  HookBenchWorld() {
    ::setenv("TAVREL_DATA_DIR", data.c_str(), 1);
    auto core = open_core();
    // One transaction around all the inserts means one durable commit instead of a thousand. It
    // has to be committed before core closes at the end of the constructor, or the rows would be
    // rolled back.
    bench::check(static_cast<bool>(core->db->execute("BEGIN")), "begin");
    for (int i = 0; i < kHookEntries; ++i) {
      const std::string id = "m-" + std::to_string(i);
      bench::check(static_cast<bool>(core->db->execute(
                       "INSERT INTO messages (message_id, group_id, direction, content_type, status, created_at) "
                       "VALUES (?1, 'g', 'incoming', 'Text', 'received', 1)",
                       {id})),
                   "insert a message");
      // One entry per line, as the floor reads them back. Names repeat over seven senders, so m-10
      // comes from "Sender 3", and the first timestamp goes back 1 ms per entry, to now_ms - 999
      // for the last.
      inbox_text += agent::host_adapters::serialize_inbox_entry(
                        {1, id, "Sender " + std::to_string(i % 7), "new_message", now_ms - i, now_ms}) +
                    "\n";
    }
    bench::check(static_cast<bool>(core->db->execute("COMMIT")), "commit");
  }
  std::unique_ptr<agent::AgentCore> open_core() const {
    auto store = zizaru::create_keystore(data, false);
    bench::check(static_cast<bool>(store), "create the key store");
    auto core = agent::AgentCore::open(data / "agent.db", *store, false);
    bench::check(static_cast<bool>(core), "open the agent core");
    return std::move(*core);
  }
  // Every message unread again and the inbox full again.
  void reset(agent::AgentCore& core) const {
    bench::check(static_cast<bool>(core.db->execute("UPDATE messages SET status = 'received'")), "reset statuses");
    hostbench_put(inbox, inbox_text);
  }
};

void HookRun1000(benchmark::State& state) {
  HookBenchWorld world;
  // Stays open for the whole run, so resetting the statuses needs no fresh core. The floor keeps
  // one too, which puts both sides under the same conditions.
  auto keeper = world.open_core();
  base::Runtime runtime(1);
  std::ostringstream out;
  std::ostringstream err;
  for (auto _ : state) {
    state.PauseTiming();
    world.reset(*keeper);
    // Only out is cleared here. Warnings pile up in err, so the check after the loop covers every
    // iteration, while the inbox check there sees just the last.
    out.str("");
    state.ResumeTiming();
    runtime.block_on(zizaru::run_claude_code_hook({world.inbox}, out, err));
  }
  bench::check(err.str().empty(), "hook runs without warnings");
  bench::check(hostbench_get(world.inbox).empty(), "hook drains the inbox");
  runtime.shutdown(std::chrono::seconds(5));
}

void HookRun1000Floor(benchmark::State& state) {
  namespace ha = agent::host_adapters;
  HookBenchWorld world;
  auto keeper = world.open_core();
  for (auto _ : state) {
    state.PauseTiming();
    world.reset(*keeper);
    state.ResumeTiming();
    // The inbox is locked, read and parsed twice, but the messages are marked only after the first
    // reading. One iteration thus costs 2,000 parsed lines, one core opened and closed, and 1,000
    // selects with 1,000 updates.
    for (int reading = 0; reading < 2; ++reading) {
      auto lock = ha::lock_inbox(world.inbox);
      bench::check(static_cast<bool>(lock), "lock the inbox");
      std::istringstream lines(hostbench_get(world.inbox));
      for (std::string line; std::getline(lines, line);) benchmark::DoNotOptimize(ha::deserialize_inbox_entry(line));
      // Released before the database work, so the lock covers only the reading and parsing.
      ha::unlock_inbox(std::move(*lock));
      if (reading == 1) break;
      auto core = world.open_core();
      bench::check(static_cast<bool>(core->db->with_connection([](agent::Connection& c) -> agent::Result<void> {
                     for (int i = 0; i < kHookEntries; ++i) {
                       const agent::SqlValue k[] = {"m-" + std::to_string(i)};
                       // Column indexes start at 0, so 1 picks status. The value is only fetched
                       // for its cost; the update below carries its own conditions.
                       auto found = agent::sql::rows<std::string>(
                           c, "SELECT direction, status FROM messages WHERE message_id = ?1", k,
                           [](const agent::Statement& st) { return st.get<std::string>(1); });
                       // The first failing statement ends the loop and its error reaches the
                       // surrounding check, which fails the run instead of timing partial work.
                       if (!found) return base::unexpected(std::move(found).error());
                       auto updated = c.execute(
                           "UPDATE messages SET status = 'read' WHERE message_id = ?1 AND direction = 'incoming' AND "
                           "status = 'received'",
                           k);
                       if (!updated) return base::unexpected(std::move(updated).error());
                     }
                     return {};
                   })),
                   "mark the messages");
    }
    hostbench_write_synced(world.inbox, "");
    bench::check(static_cast<bool>(ha::write_last_drain(world.inbox, world.now_ms)), "write the marker");
  }
}

BENCHMARK(HookRun1000)->Unit(benchmark::kMillisecond);
BENCHMARK(HookRun1000Floor)->Unit(benchmark::kMillisecond);
BENCHMARK(ClaudeJsonEntry5MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(ClaudeJsonEntry5MiBFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(CodexTomlInstall)->Unit(benchmark::kMicrosecond);
BENCHMARK(CodexTomlInstallFloor)->Unit(benchmark::kMicrosecond);

// The names are matched as text, so renaming a benchmark function means changing them here as
// well. The number is the most the first may cost relative to the second: with a floor of 100 ms,
// the hook may take 130 ms.
const bench::RatioRegistration kHookRatio{{"HookRun1000", "HookRun1000Floor", 1.3}};
const bench::RatioRegistration kClaudeJsonRatio{{"ClaudeJsonEntry5MiB", "ClaudeJsonEntry5MiBFloor", 1.5}};
const bench::RatioRegistration kCodexTomlRatio{{"CodexTomlInstall", "CodexTomlInstallFloor", 2.0}};

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  // sodium_init returns 0 on the first call, 1 when the library is already initialised and -1 on
  // failure, so both non-negative results are accepted.
  tavrel::bench::check(sodium_init() >= 0, "initialise libsodium");
  // Nine repetitions: a 5 MiB install is a few iterations a repetition, and at load average 12-15
  // the 5 MiB floor's medians of five differed from themselves by up to 1.79.
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 9, .interleave = true});
}
