#pragma once
// One agent core on a fresh tmpfs data folder with an in-memory key store, a manual clock, the tool
// registry and a ToolContext over them: the ground the dispatcher tool rows and their floors stand
// on. A row's world adds its own data on top.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/support/scratch.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace tavrel::bench {

struct ToolWorldSetup {
  // HOME is `<data folder>/home` (not made here) and nothing else is set; otherwise the
  // environment is empty.
  bool home_in_data_dir = false;
  // The host probes of the status tools: no Hermes on the search path, and the manual clock keeps
  // that answer cached for good once a first call has made it.
  bool host_probes = false;
};

// A tool context with no environment over a core owned elsewhere (a paired fixture's, say).
inline agent::mcp::ToolContext tool_context_for(agent::AgentCore& core, base::ManualClock& clock,
                                                agent::mcp::SessionState& session) {
  agent::mcp::ToolContext context;
  context.core = std::shared_ptr<agent::AgentCore>(&core, [](agent::AgentCore*) {});
  context.clock = &clock;
  context.session = &session;
  context.env = test::env_of({});
  return context;
}

class ToolWorld {
 public:
  explicit ToolWorld(std::string_view name, ToolWorldSetup setup = {}) : dir_(name) {
    agent::SpawnContext spawn;
    spawn.clock = &clock_;
    auto opened = agent::AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false, spawn);
    check(opened.has_value(), "open the agent");
    core_ = std::move(*opened);
    context_.core = core_;
    context_.clock = &clock_;
    context_.session = &session_;
    if (setup.host_probes) {
      probes_.emplace(agent::host_adapters::HermesProbeConfig{"/nonexistent", std::chrono::seconds(2), &clock_});
      context_.host_probes = &*probes_;
    }
    context_.env = setup.home_in_data_dir ? test::env_of({{"HOME", (dir_ / "home").string()}}) : test::env_of({});
  }
  ToolWorld(const ToolWorld&) = delete;
  ToolWorld& operator=(const ToolWorld&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  base::ManualClock& clock() { return clock_; }
  base::Runtime& runtime() { return runtime_; }
  agent::AgentCore& core() { return *core_; }
  const agent::mcp::ToolRegistry& registry() const { return registry_; }
  agent::mcp::ToolContext& context() { return context_; }

  // Runs `task` on the world's runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::block_on(runtime_, std::move(task));
  }
  agent::Result<nlohmann::ordered_json> tool(std::string_view name,
                                             const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    return run(agent::mcp::execute_tool_in(context_, registry_, name, args));
  }
  // A set-up batch of statements; the program ends when one fails.
  void sql(const std::string& batch) {
    auto done = core_->db->with_connection([&](agent::Connection& c) { return c.exec_batch(batch); });
    check(done.has_value(), "a set-up statement");
  }

 private:
  ScratchDir dir_;  // first: removed after the core has closed its files
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<agent::AgentCore> core_;
  agent::mcp::SessionState session_{clock_};
  std::optional<agent::host_adapters::HostProbes> probes_;
  agent::mcp::ToolRegistry registry_ = agent::mcp::build_tool_registry();
  agent::mcp::ToolContext context_;
};

}  // namespace tavrel::bench
