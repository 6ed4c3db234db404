// Any JSON value as the arguments of every read-only tool: no crash, and every result is an object
// or an AgentError. The argument readers agree with each other on every member of an object.
// One core, opened once per process on a temporary data directory with an in-memory key store.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/host_adapters/host_probes.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;

constexpr std::string_view kReadOnlyTools[] = {
    "tavrel_help",           "tavrel_route",           "tavrel_status",        "tavrel_message_inbox",
    "tavrel_message_inbox_since", "tavrel_message_get", "tavrel_message_history", "tavrel_message_search",
    "tavrel_receipt_list",
};

struct World {
  fs::path dir;
  tavrel::base::ManualClock clock;
  tavrel::base::Runtime runtime{1};
  std::shared_ptr<tavrel::agent::AgentCore> core;
  mcp::SessionState session{clock};
  // No program on this search path; the manual clock keeps the one probe cached for good.
  tavrel::agent::host_adapters::HostProbes probes{
      tavrel::agent::host_adapters::HermesProbeConfig{"/nonexistent", std::chrono::seconds(2), &clock}};
  mcp::ToolRegistry registry = mcp::build_tool_registry();
  mcp::ToolContext context;

  World() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    tavrel::agent::SpawnContext spawn;
    spawn.clock = &clock;
    auto opened = tavrel::agent::AgentCore::open(dir / "agent.db",
                                                 std::make_shared<tavrel::test::InMemoryKeyStore>(), false, spawn);
    if (!opened) std::abort();
    core = std::move(*opened);
    context.core = core;
    context.clock = &clock;
    context.session = &session;
    context.host_probes = &probes;
    const std::string home = dir.string();
    context.env = [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
  }
};

World& world() {
  // Lives to the end of the process, as the driver does; its folder goes at exit.
  static World* w = [] {
    auto* made = new World();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(world().dir, ignored);
    });
    return made;
  }();
  return *w;
}

void check_readers(const ordered_json& args) {
  if (!args.is_object()) return;
  for (const auto& [key, member] : args.items()) {
    const auto i64 = mcp::arg_i64(args, key);
    const auto u64 = mcp::arg_u64(args, key);
    const auto low = mcp::arg_u32_low(args, key);
    const auto clamped = mcp::arg_u32_clamped(args, key, 200);
    if (u64.has_value() != low.has_value() || u64.has_value() != clamped.has_value()) std::abort();
    if (u64 && (*low != static_cast<std::uint32_t>(*u64) || *clamped != std::min<std::uint64_t>(*u64, 200))) std::abort();
    if (i64 && u64 && static_cast<std::uint64_t>(*i64) != *u64) std::abort();
    if ((i64 || u64) && member.is_number_float()) std::abort();
    if (mcp::arg_text(args, key).has_value() != member.is_string()) std::abort();
    if (mcp::arg_bool(args, key).has_value() != member.is_boolean()) std::abort();
  }
}

// Wrapped in an optional: the future that carries it out of the runtime needs a default value.
boost::asio::awaitable<std::optional<tavrel::agent::Result<ordered_json>>> run(World& w, std::string_view name,
                                                                             const ordered_json& args) {
  co_return co_await mcp::execute_tool_in(w.context, w.registry, name, args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (args.is_discarded()) return 0;
  check_readers(args);
  World& w = world();
  for (const auto name : kReadOnlyTools) {
    const auto result = w.runtime.block_on(run(w, name, args));
    if (!result) std::abort();
    if (*result && !(*result)->is_object()) std::abort();
  }
  return 0;
}
