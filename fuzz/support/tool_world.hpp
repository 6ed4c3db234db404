#pragma once
// One agent core on a temporary data folder with an in-memory key store, a manual clock, the tool
// registry and a ToolContext over them: the ground of the targets that run dispatcher tools on
// arbitrary arguments. A target opens it once per process (process_world) and keeps it.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace tavrel::fuzz {

struct ToolWorldSetup {
  // The host probes of the status tools: no program on their search path, and the manual clock
  // keeps that one answer cached for good.
  bool host_probes = false;
  // HOME is the data folder and nothing else is set; otherwise the environment is empty.
  bool home_is_data_dir = false;
  // The agent has an identity before the first input.
  bool identity = false;
};

struct ToolWorld {
  std::filesystem::path dir;
  base::ManualClock clock;
  base::Runtime runtime{1};
  std::shared_ptr<agent::AgentCore> core;
  agent::mcp::SessionState session{clock};
  std::optional<agent::host_adapters::HostProbes> probes;
  agent::mcp::ToolRegistry registry = agent::mcp::build_tool_registry();
  agent::mcp::ToolContext context;

  explicit ToolWorld(ToolWorldSetup setup = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    agent::SpawnContext spawn;
    spawn.clock = &clock;
    auto opened = agent::AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false, spawn);
    if (!opened) std::abort();
    core = std::move(*opened);
    if (setup.identity && !runtime.block_on(core->identity->create_identity(std::nullopt))) std::abort();
    context.core = core;
    context.clock = &clock;
    context.session = &session;
    if (setup.host_probes) {
      probes.emplace(agent::host_adapters::HermesProbeConfig{"/nonexistent", std::chrono::seconds(2), &clock});
      context.host_probes = &*probes;
    }
    context.env = setup.home_is_data_dir ? test::env_of({{"HOME", dir.string()}}) : test::env_of({});
  }
  ToolWorld(const ToolWorld&) = delete;
  ToolWorld& operator=(const ToolWorld&) = delete;

  // The tool's answer or error, run on the world's runtime.
  agent::Result<nlohmann::ordered_json> run(std::string_view name, const nlohmann::ordered_json& args) {
    return test::block_on(runtime, agent::mcp::execute_tool_in(context, registry, name, args));
  }
};

template <class W>
struct ProcessWorldSlot {
  static inline W* world = nullptr;
};

// The process's one world of type W (a ToolWorld or a type built on one), made by the first call
// from its arguments; later calls return it whatever they pass. Never destroyed: it lives to the
// end of the process, as the driver does, so no runtime thread outlives the core it uses. Its
// folder goes at exit.
template <class W = ToolWorld, class... Args>
W& process_world(Args&&... args) {
  static const bool made = [&] {
    if (ProcessWorldSlot<W>::world == nullptr) {
      ProcessWorldSlot<W>::world = new W(std::forward<Args>(args)...);
      std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(ProcessWorldSlot<W>::world->dir, ignored);
      });
    }
    return true;
  }();
  static_cast<void>(made);
  return *ProcessWorldSlot<W>::world;
}

}  // namespace tavrel::fuzz
