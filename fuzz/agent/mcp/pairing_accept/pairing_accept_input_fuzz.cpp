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
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tools/pairing_accept_tool.hpp"
#include "base/log/capture.hpp"
#include "fuzz/support/tool_world.hpp"

namespace {

namespace mcp = tavrel::agent::mcp;
using nlohmann::ordered_json;
using Outcome = std::optional<tavrel::agent::Result<ordered_json>>;

using World = tavrel::fuzz::ToolWorld;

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
  World& w = tavrel::fuzz::process_world(tavrel::fuzz::ToolWorldSetup{.identity = true});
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
