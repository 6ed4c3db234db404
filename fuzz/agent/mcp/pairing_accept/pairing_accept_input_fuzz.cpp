// Any text as the `input` of tavrel_pairing_accept: token extraction, short-token and fragment
// decoding and the classification, with no short-link resolver installed. Always an answer object
// of one of the four invite statuses, never an error or a crash, and no log line holds the token.
// The target moves the manual clock past any delay between attempts, so no input waits them out.
// One core with an identity, opened once per process on a temporary data directory.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tools/pairing_accept_tool.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace {

namespace fs = std::filesystem;
namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;
using Outcome = std::optional<tavrel::agent::Result<ordered_json>>;

struct World {
  fs::path dir;
  tavrel::base::ManualClock clock;
  tavrel::base::Runtime runtime{1};
  std::shared_ptr<tavrel::agent::AgentCore> core;
  mcp::SessionState session{clock};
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
    if (!runtime.block_on(core->identity->create_identity(std::nullopt))) std::abort();
    context.core = core;
    context.clock = &clock;
    context.session = &session;
    context.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  }
};

World& world() {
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

boost::asio::awaitable<Outcome> accept(World& w, ordered_json args) {
  co_return co_await mcp::execute_tool_in(w.context, w.registry, "tavrel_pairing_accept", args);
}

// The call's result; the clock jumps over every sleep it starts. Bounded: the call has at most
// three delays, each of which a jump ends.
tavrel::agent::Result<ordered_json> run_accept(World& w, std::string input) {
  auto future = boost::asio::co_spawn(w.runtime.context(), accept(w, ordered_json{{"input", std::move(input)}}),
                                      boost::asio::use_future);
  for (int i = 0; i < 2000; ++i) {
    if (future.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return std::move(*future.get());
    if (w.clock.sleepers() > 0) w.clock.advance(std::chrono::seconds(30));
  }
  std::abort();
}

bool known_status(const ordered_json& answer) {
  const auto status = answer.find("status");
  if (status == answer.end() || !status->is_string()) return false;
  for (std::string_view s : {"paired", "paired_pending_publish", "propagation_lag", "rejected"}) {
    if (*status == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  World& w = world();
  tavrel::base::log::ScopedCapture capture("trace");
  auto result = run_accept(w, input);
  if (!result || !result->is_object() || !known_status(*result)) std::abort();
  const std::string token = mcp::invite_token_of(input);
  // A short token could occur in a line by chance; a longer one cannot.
  if (token.size() >= 16) {
    for (const auto& event : capture.events()) {
      if (event.line().find(token) != std::string::npos) std::abort();
    }
  }
  return 0;
}
