// The frame and the status tool, each row beside the irreducible work it stands on, in the same run
// on the same data:
//   ResolveAllNames       resolve_tool of every catalogue name once                         <= 2.0x
//                         floor: std::unordered_map::find of the same names
//   DispatchStatusCached  execute_tool_in("tavrel_status"), the Hermes probe cached, no
//                         Hermes on the search path                                          <= 1.5x
//                         floor: the route listing of the push mode, the status record (its two
//                         counts), auth_failed_for, get_identity, the metadata read of
//                         onboarding_completed, the Claude Code probe's file checks, the tool
//                         surface digest, and reading the host-detection, OpenClaw and install-proof
//                         files
// The data directory is a tmpfs folder where there is one, with one push route registered; the key
// store is in memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/storage/sql_rows.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/tool_world.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = tavrel::agent::mcp;
namespace agent = tavrel::agent;
using nlohmann::ordered_json;
using tavrel::bench::check;

std::vector<std::string> catalogue_names() {
  std::vector<std::string> names;
  for (const auto& list : {mcp::tool_catalogue(), mcp::supplementary_tool_catalogue()}) {
    for (const auto& tool : list) names.push_back(tool.name);
  }
  return names;
}

void BM_ResolveAllNames(benchmark::State& state) {
  static const mcp::ToolRegistry registry = mcp::build_tool_registry();
  const auto names = catalogue_names();
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(mcp::resolve_tool(registry, name));
  }
}
// A pass over the names takes some 1.5 us on one thread, and the rows of this program leave no
// thread of theirs running behind them (sampled: none of the agents' threads ran while these two
// rows did). What moves these two rows is the machine: on a loaded one a repetition of either runs
// at 1.3-2x its quiet time for as long as the thread stays where it landed (CPU time as well as
// wall time), so that five repetitions of 0.7 s each read 1.94 and 1.59 where the quiet ratio is
// 1.2-1.3, and 25 of 50 ms still read 1.92 once in 19 runs. Many repetitions of a few ms each are
// interleaved so closely that a row and its floor meet the same moments: 101 of 5 ms read
// 1.18-1.23 in eight runs at load average 10-11.
constexpr int kResolveRepetitions = 101;
constexpr double kResolveRepetitionSeconds = 0.005;
BENCHMARK(BM_ResolveAllNames)->Repetitions(kResolveRepetitions)->MinTime(kResolveRepetitionSeconds);

void BM_ResolveAllNamesFloor(benchmark::State& state) {
  const auto names = catalogue_names();
  std::unordered_map<std::string, int> table;
  for (std::size_t i = 0; i < names.size(); ++i) table.emplace(names[i], static_cast<int>(i));
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(table.find(name));
  }
}
BENCHMARK(BM_ResolveAllNamesFloor)->Repetitions(kResolveRepetitions)->MinTime(kResolveRepetitionSeconds);

// One agent with an identity in a tmpfs data directory, HOME beside it with the three files.
class StatusWorld {
 public:
  StatusWorld() {
    const fs::path& dir = world_.dir();
    fs::create_directories(dir / "home" / ".tavrel");
    fs::create_directories(dir / "home" / ".openclaw");
    std::ofstream(dir / "home" / ".tavrel" / "host-detection.json") << R"({"hermes":"none","openclaw":"absent"})";
    std::ofstream(dir / "home" / ".openclaw" / "openclaw.json") << R"({"mcp":{"servers":{"tavrel":{}}}})";
    std::ofstream(dir / "install-proof-status.json") << R"({"sent":true})";
    check(world_.run(world_.core().identity->create_identity(std::string("Ada"))).has_value(), "create the identity");
    // A registered push route: the push mode is read from the route listing alone, as the floor does.
    world_.sql(
        "INSERT INTO push_routes (host, platform, chat_id, registered_at) VALUES ('hermes', 'telegram', '1', 0)");
    check(status().has_value(), "a first status call");  // warms the Hermes cache
  }

  agent::Result<ordered_json> status() { return world_.tool("tavrel_status"); }

  // The floor's reads, in the tool's order, without its answer.
  bool floor() { return world_.runtime().block_on(run_floor(*this)); }

 private:
  static std::optional<std::string> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static boost::asio::awaitable<bool> run_floor(StatusWorld& w) {
    agent::AgentCore& core = w.world_.core();
    agent::Database& db = *core.database;
    auto list = [&db] { return agent::list_push_routes(db); };
    const auto routes = co_await agent::sql::blocking(list);
    const auto status = co_await core.state->status();
    const auto failed_for = co_await core.state->auth_failed_for();
    const auto identity = co_await core.identity->get_identity();
    auto onboarding = [&core] { return agent::metadata_get(*core.database, "onboarding_completed"); };
    const auto completed = co_await agent::sql::blocking(onboarding);
    tavrel::agent::host_adapters::ClaudeCodeProbeSources sources;
    sources.env = w.world_.context().env;
    sources.clock = &w.world_.clock();
    const auto claude = tavrel::agent::host_adapters::probe_claude_code(sources);
    const auto digest = mcp::tool_surface_digest();
    const fs::path& dir = w.world_.dir();
    const auto host = read(dir / "home" / ".tavrel" / "host-detection.json");
    const auto openclaw = read(dir / "home" / ".openclaw" / "openclaw.json");
    const auto proof = read(dir / "install-proof-status.json");
    benchmark::DoNotOptimize(claude);
    benchmark::DoNotOptimize(digest);
    co_return routes.has_value() && status.has_value() && failed_for.has_value() && identity.has_value() &&
        completed.has_value() && host && openclaw && proof;
  }

  tavrel::bench::ToolWorld world_{"dispatcher-bench", {.home_in_data_dir = true, .host_probes = true}};
};

StatusWorld& status_world() {
  static StatusWorld world;
  return world;
}

void BM_DispatchStatusCached(benchmark::State& state) {
  auto& world = status_world();
  tavrel::bench::each_iteration(state, "tavrel_status failed", [&] { return tavrel::bench::kept(world.status()); });
}
BENCHMARK(BM_DispatchStatusCached);

void BM_DispatchStatusCachedFloor(benchmark::State& state) {
  auto& world = status_world();
  tavrel::bench::each_iteration(state, "a floor read failed", [&] { return world.floor(); });
}
BENCHMARK(BM_DispatchStatusCachedFloor);

const tavrel::bench::RatioRegistration kResolve{{"BM_ResolveAllNames", "BM_ResolveAllNamesFloor", 2.0}};
const tavrel::bench::RatioRegistration kStatus{{"BM_DispatchStatusCached", "BM_DispatchStatusCachedFloor", 1.5}};

}  // namespace
