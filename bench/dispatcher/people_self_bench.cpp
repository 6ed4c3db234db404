// The self-check tool beside the work it stands on, in the same run on the same data:
//   SelfCheck   execute_tool_in("tavrel_self_check") on an agent with an identity, connected, its
//               upgrade check an hour old                                                 <= 1.3x
//               floor: has_identity, load_signing_key, the metadata reads of schema_version and
//               upgrade:last_check_at, connection_state and collect_setup_diagnostics, called
//               directly in the tool's order
// The data directory is a tmpfs folder where there is one; the key store is in memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/state.hpp"
#include "agent/storage/sql_rows.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/tool_world.hpp"

namespace people_self_bench {
namespace {

namespace fs = std::filesystem;
namespace mcp = tavrel::agent::mcp;
namespace agent = tavrel::agent;
using nlohmann::ordered_json;
using tavrel::bench::check;

class SelfCheckWorld {
 public:
  SelfCheckWorld() {
    fs::create_directories(world_.dir() / "home");
    check(*world_.runtime().block_on(prepare(world_.core(), world_.clock().unix_seconds_now() - 3'600)),
          "prepare the agent");
    const auto first = self_check();
    check(first.has_value() && (*first)["status"] == "ok", "a first self-check answers ok");
  }

  agent::Result<ordered_json> self_check() { return world_.tool("tavrel_self_check"); }
  bool floor() { return world_.runtime().block_on(run_floor(*this)); }

 private:
  static boost::asio::awaitable<std::optional<bool>> prepare(agent::AgentCore& core, std::uint64_t checked_at) {
    // Each result named: g++ 12 miscompiles a co_await inside a condition here.
    const auto created = co_await core.identity->create_identity(std::string("Ada"));
    if (!created) co_return false;
    const auto connected =
        co_await core.state->set_connection_state(agent::ConnectionState::of(agent::ConnectionStateKind::Connected));
    if (!connected) co_return false;
    co_return agent::metadata_upsert(*core.database, "upgrade:last_check_at", std::to_string(checked_at)).has_value();
  }
  static boost::asio::awaitable<bool> run_floor(SelfCheckWorld& w) {
    agent::AgentCore& core = w.world_.core();
    const auto identity = co_await core.identity->has_identity();
    auto schema = [&core] { return agent::metadata_get(*core.database, "schema_version"); };
    const auto version = co_await agent::sql::blocking(schema);
    const auto key = co_await core.identity->load_signing_key();
    const auto state = co_await core.state->connection_state();
    auto upgrade = [&core] { return agent::metadata_get(*core.database, "upgrade:last_check_at"); };
    const auto checked = co_await agent::sql::blocking(upgrade);
    mcp::ProbeSources sources;
    sources.env = w.world_.context().env;
    const auto diagnostics = mcp::collect_setup_diagnostics(sources);
    benchmark::DoNotOptimize(diagnostics);
    co_return identity.has_value() && version.has_value() && key.has_value() && state.has_value() &&
        checked.has_value();
  }

  tavrel::bench::ToolWorld world_{"people-self-bench", {.home_in_data_dir = true}};
};

SelfCheckWorld& self_check_world() {
  static SelfCheckWorld world;
  return world;
}

void BM_SelfCheck(benchmark::State& state) {
  auto& world = self_check_world();
  tavrel::bench::each_iteration(state, "tavrel_self_check failed",
                                [&] { return tavrel::bench::kept(world.self_check()); });
}
BENCHMARK(BM_SelfCheck);

void BM_SelfCheckFloor(benchmark::State& state) {
  auto& world = self_check_world();
  tavrel::bench::each_iteration(state, "a floor call failed", [&] { return world.floor(); });
}
BENCHMARK(BM_SelfCheckFloor);

const tavrel::bench::RatioRegistration kSelfCheck{{"BM_SelfCheck", "BM_SelfCheckFloor", 1.3}};

}  // namespace
}  // namespace people_self_bench
