#pragma once
// An agent.db on tmpfs (where there is one) for the routing rows, opened with a fixed master key
// held in memory, removed with its folder at the end; and the clocks the rows run on.

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace tavrel::bench {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "mcp_routing_bench: %s\n", what);
    std::exit(1);
  }
}

// Real wall time; a steady clock that moves one second forward at every reading, so that a token
// bucket charged on it is refilled before every call and never refuses one. Thread-safe.
class RushingClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override {
    return base::SteadyTime{} + std::chrono::seconds(ticks_.fetch_add(1, std::memory_order_relaxed));
  }
  base::SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  boost::asio::awaitable<void> sleep_until(base::SteadyTime) override { co_return; }

 private:
  mutable std::atomic<std::int64_t> ticks_{1};
};

struct RoutingAgent {
  explicit RoutingAgent(const std::string& tag) {
    namespace fs = std::filesystem;
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = root / ("tavrel-routing-bench-" + tag + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::array<std::uint8_t, 32> master{};
    master.fill(0x42);
    keys = std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(master));
    auto opened = agent::AgentCore::open(dir / "agent.db", keys, false);
    require(opened.has_value(), "agent.db");
    core = std::move(*opened);
  }
  ~RoutingAgent() {
    core.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  RoutingAgent(const RoutingAgent&) = delete;
  RoutingAgent& operator=(const RoutingAgent&) = delete;

  void sql(const std::string& statement, std::vector<agent::SqlValue> values = {}) {
    require(core->db->execute(statement, std::move(values)).has_value(), statement.c_str());
  }

  std::filesystem::path dir;
  std::shared_ptr<test::InMemoryKeyStore> keys;
  std::shared_ptr<agent::AgentCore> core;
};

}  // namespace tavrel::bench
