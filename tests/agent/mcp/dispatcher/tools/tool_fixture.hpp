#pragma once
// The dispatcher's tools over a real agent.db: a core opened with the in-memory key store on a
// manual clock, a fresh session state, an environment of the test's own (HOME and PATH point at
// temporary folders unless a test says otherwise) and a registry of every family of this build.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"
#include "agent/mcp/session_state.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {

class ToolFixture : public ::testing::Test {
 protected:
  using ordered_json = nlohmann::ordered_json;

  ToolFixture() {
    agent::SpawnContext spawn;
    spawn.clock = &clock_;
    auto opened = agent::AgentCore::open(data_dir_.path() / "agent.db", keystore_, false, spawn);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      std::abort();
    }
    core_ = std::move(*opened);
    env_["HOME"] = home_.path().string();
    env_["PATH"] = path_dir_.path().string();
    context_.core = core_;
    context_.clock = &clock_;
    context_.session = &session_;
    context_.host_probes = &probes_;
    context_.env = [this](const char* name) -> std::optional<std::string> {
      const auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
  }

  agent::Result<ordered_json> call(const std::string& name, const ordered_json& args = ordered_json::object()) {
    return block_on(runtime_, agent::mcp::execute_tool_in(context_, registry_, name, args));
  }
  // The answer compact, or "error: " and the error's display.
  std::string value_of(const std::string& name, const ordered_json& args = ordered_json::object()) {
    auto result = call(name, args);
    if (!result) return "error: " + result.error().display();
    return result->dump();
  }

  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](agent::Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  TempDir data_dir_;
  TempDir home_;
  TempDir path_dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<InMemoryKeyStore> keystore_ = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<agent::AgentCore> core_;
  agent::mcp::SessionState session_{clock_};
  std::map<std::string, std::string> env_;
  // Hermes looked up only in path_dir_ (empty unless a test puts a program there).
  agent::host_adapters::HostProbes probes_{agent::host_adapters::HermesProbeConfig{
      path_dir_.path().string(), std::chrono::seconds(2), &clock_}};
  agent::mcp::ToolRegistry registry_ = agent::mcp::build_tool_registry();
  agent::mcp::ToolContext context_;
};

}  // namespace tavrel::test
