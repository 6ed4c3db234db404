/*
 * Sends a tool call to the daemon and sorts the result into data, an error or RunHere. The short
 * overload gathers the process's setup for the full one, which resolves the endpoint and makes the
 * call. Both ways of not reaching the daemon end in unreachable(), which chooses by tool name.
 */
#include "agent/mcp/dispatcher/forwarding.hpp"

#include <string>
#include <utility>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/ipc_endpoint.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::mcp {

namespace {

constexpr std::string_view kNotRunning = "Tavrel daemon not running. Please start it first.";

ForwardOutcome unreachable(std::string_view tool) {
  if (tool == "tavrel_help" || tool == "tavrel_route") return RunHere{};
  return AgentError(AgentErrorKind::kDaemonProxy, std::string(kNotRunning));
}

}  // namespace

ForwardingSetup process_forwarding_setup() {
  return ForwardingSetup{agent_data_dir(), base::process_env_reader(), &base::system_clock(), ipc::CallLimits{}};
}

boost::asio::awaitable<ForwardOutcome> forward_tool_to_daemon(std::string_view tool,
                                                              const nlohmann::ordered_json& arguments) {
  // A named local, because the other overload borrows the setup by reference until it completes.
  const ForwardingSetup setup = process_forwarding_setup();
  co_return co_await forward_tool_to_daemon(tool, arguments, setup);
}

boost::asio::awaitable<ForwardOutcome> forward_tool_to_daemon(std::string_view tool,
                                                              const nlohmann::ordered_json& arguments,
                                                              const ForwardingSetup& setup) {
  // An unreadable token file says only that no daemon can be reached on TCP: nothing worth a line.
  const auto endpoint = resolve_ipc_endpoint(setup.data_dir, setup.env);
  if (!endpoint) co_return unreachable(tool);

  // `setup.clock` is null by default and is dereferenced here, so a hand-made setup must fill it
  // in.
  auto answer = co_await ipc::call_tool(*endpoint, tool, arguments, *setup.clock, setup.limits);
  if (answer) co_return std::move(*answer);
  const ipc::IpcClientError& error = answer.error();
  // Request and Response errors never become RunHere. After a reply timeout the daemon may still
  // finish the tool, and running it here as well could do the work twice.
  switch (error.kind()) {
    case ipc::IpcClientError::Kind::kRequest:
    case ipc::IpcClientError::Kind::kResponse:
      co_return AgentError(AgentErrorKind::kDaemonProxy, error.display());
    case ipc::IpcClientError::Kind::kConnection:
    case ipc::IpcClientError::Kind::kIo:
      break;
  }
  base::log::warn(kDispatcherTarget, "daemon unreachable", {{"tool", tool}, {"error", error.display()}});
  co_return unreachable(tool);
}

}  // namespace tavrel::agent::mcp
