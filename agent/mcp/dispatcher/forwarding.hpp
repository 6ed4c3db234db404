#pragma once
// Forwarding a tool call of an mcp-server process to the daemon of the current user, over the
// daemon's local HTTP API. Nothing is kept between calls: the endpoint is found afresh each time,
// so a daemon started or restarted between two calls is found by the second. Any number of
// forwardings may run at once, each on its own connection.

#include <filesystem>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "base/env.hpp"
#include "base/time.hpp"
#include "ipc-client/lib/call_tool.hpp"

namespace tavrel::agent::mcp {

// The daemon cannot be reached and the tool makes sense without it: run it in this process.
struct RunHere {
  bool operator==(const RunHere&) const = default;
};

// The daemon's answer (its `data`), a DaemonProxy failure, or RunHere.
using ForwardOutcome = std::variant<nlohmann::ordered_json, AgentError, RunHere>;

// Whose daemon a forwarding looks for, and how long it waits.
struct ForwardingSetup {
  std::filesystem::path data_dir;
  base::EnvReader env;
  base::Clock* clock = nullptr;  // outlives the call
  ipc::CallLimits limits;
};

// The process's own: agent_data_dir(), the process environment, the system clock, the default limits.
ForwardingSetup process_forwarding_setup();

// Sends `tool` with `arguments` unchanged (a confirmation marker included: the daemon's route
// removes it) and turns the client's outcome into the entry's:
//   the daemon's data                        the tool's result;
//   a Request or Response client error       DaemonProxy "{error displayed}", e.g. "response: daemon
//                                            error 2002: x" or "response: no reply from the daemon
//                                            within 120 s" (the tool may still finish in the daemon);
//   the daemon unreachable                   RunHere for exactly "tavrel_help" and "tavrel_route",
//                                            else DaemonProxy "Tavrel daemon not running. Please
//                                            start it first.".
// Unreachable: the endpoint cannot be resolved (no log), or a Connection or Io client error (one
// warn "daemon unreachable" with `tool` and `error`). `arguments` is borrowed until completion.
boost::asio::awaitable<ForwardOutcome> forward_tool_to_daemon(std::string_view tool,
                                                              const nlohmann::ordered_json& arguments);
// The same with an explicit setup, borrowed until completion.
boost::asio::awaitable<ForwardOutcome> forward_tool_to_daemon(std::string_view tool,
                                                              const nlohmann::ordered_json& arguments,
                                                              const ForwardingSetup& setup);

}  // namespace tavrel::agent::mcp
