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

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = tavrel::agent::mcp;
namespace agent = tavrel::agent;
using nlohmann::ordered_json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dispatcher_bench: %s\n", what);
    std::exit(1);
  }
}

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
BENCHMARK(BM_ResolveAllNames);

void BM_ResolveAllNamesFloor(benchmark::State& state) {
  const auto names = catalogue_names();
  std::unordered_map<std::string, int> table;
  for (std::size_t i = 0; i < names.size(); ++i) table.emplace(names[i], static_cast<int>(i));
  for (auto _ : state) {
    for (const auto& name : names) benchmark::DoNotOptimize(table.find(name));
  }
}
BENCHMARK(BM_ResolveAllNamesFloor);

// One agent with an identity in a tmpfs data directory, HOME beside it with the three files.
class StatusWorld {
 public:
  StatusWorld() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = root / ("tavrel-dispatcher-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / ".tavrel");
    fs::create_directories(dir_ / "home" / ".openclaw");
    std::ofstream(dir_ / "home" / ".tavrel" / "host-detection.json") << R"({"hermes":"none","openclaw":"absent"})";
    std::ofstream(dir_ / "home" / ".openclaw" / "openclaw.json") << R"({"mcp":{"servers":{"tavrel":{}}}})";
    std::ofstream(dir_ / "install-proof-status.json") << R"({"sent":true})";
    agent::SpawnContext spawn;
    spawn.clock = &clock_;
    auto opened = agent::AgentCore::open(dir_ / "agent.db", std::make_shared<tavrel::test::InMemoryKeyStore>(),
                                         false, spawn);
    check(opened.has_value(), "open the agent");
    core_ = std::move(*opened);
    check(runtime_.block_on(wrap(core_->identity->create_identity(std::string("Ada")))).has_value(),
          "create the identity");
    // A registered push route: the push mode is read from the route listing alone, as the floor does.
    auto route = core_->db->with_connection([](agent::Connection& c) {
      return c.exec_batch("INSERT INTO push_routes (host, platform, chat_id, registered_at) "
                          "VALUES ('hermes', 'telegram', '1', 0)");
    });
    check(route.has_value(), "register a push route");
    context_.core = core_;
    context_.clock = &clock_;
    context_.session = &session_;
    context_.host_probes = &probes_;
    const std::string home = (dir_ / "home").string();
    context_.env = [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    check(status().has_value(), "a first status call");  // warms the Hermes cache
  }
  ~StatusWorld() {
    core_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  StatusWorld(const StatusWorld&) = delete;
  StatusWorld& operator=(const StatusWorld&) = delete;

  agent::Result<ordered_json> status() {
    return *runtime_.block_on(run_status(*this));
  }

  // The floor's reads, in the tool's order, without its answer.
  bool floor() {
    return runtime_.block_on(run_floor(*this));
  }

 private:
  template <class T>
  static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
  static boost::asio::awaitable<std::optional<agent::Result<ordered_json>>> run_status(StatusWorld& w) {
    co_return co_await mcp::execute_tool_in(w.context_, w.registry_, "tavrel_status", ordered_json::object());
  }
  static std::optional<std::string> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static boost::asio::awaitable<bool> run_floor(StatusWorld& w) {
    agent::AgentCore& core = *w.core_;
    agent::Database& db = *core.database;
    auto list = [&db] { return agent::list_push_routes(db); };
    const auto routes = co_await agent::sql::blocking(list);
    const auto status = co_await core.state->status();
    const auto failed_for = co_await core.state->auth_failed_for();
    const auto identity = co_await core.identity->get_identity();
    auto onboarding = [&core] { return agent::metadata_get(*core.database, "onboarding_completed"); };
    const auto completed = co_await agent::sql::blocking(onboarding);
    tavrel::agent::host_adapters::ClaudeCodeProbeSources sources;
    sources.env = w.context_.env;
    sources.clock = &w.clock_;
    const auto claude = tavrel::agent::host_adapters::probe_claude_code(sources);
    const auto digest = mcp::tool_surface_digest();
    const auto host = read(w.dir_ / "home" / ".tavrel" / "host-detection.json");
    const auto openclaw = read(w.dir_ / "home" / ".openclaw" / "openclaw.json");
    const auto proof = read(w.dir_ / "install-proof-status.json");
    benchmark::DoNotOptimize(claude);
    benchmark::DoNotOptimize(digest);
    co_return routes.has_value() && status.has_value() && failed_for.has_value() && identity.has_value() &&
        completed.has_value() && host && openclaw && proof;
  }

  fs::path dir_;
  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{2};
  std::shared_ptr<agent::AgentCore> core_;
  mcp::SessionState session_{clock_};
  tavrel::agent::host_adapters::HostProbes probes_{
      tavrel::agent::host_adapters::HermesProbeConfig{"/nonexistent", std::chrono::seconds(2), &clock_}};
  mcp::ToolRegistry registry_ = mcp::build_tool_registry();
  mcp::ToolContext context_;
};

StatusWorld& status_world() {
  static StatusWorld world;
  return world;
}

void BM_DispatchStatusCached(benchmark::State& state) {
  auto& world = status_world();
  for (auto _ : state) {
    auto answer = world.status();
    if (!answer) {
      state.SkipWithError("tavrel_status failed");
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchStatusCached);

void BM_DispatchStatusCachedFloor(benchmark::State& state) {
  auto& world = status_world();
  for (auto _ : state) {
    if (!world.floor()) {
      state.SkipWithError("a floor read failed");
      return;
    }
  }
}
BENCHMARK(BM_DispatchStatusCachedFloor);

const tavrel::bench::RatioRegistration kResolve{{"BM_ResolveAllNames", "BM_ResolveAllNamesFloor", 2.0}};
const tavrel::bench::RatioRegistration kStatus{{"BM_DispatchStatusCached", "BM_DispatchStatusCachedFloor", 1.5}};

}  // namespace
