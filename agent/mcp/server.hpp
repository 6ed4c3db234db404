#pragma once
// run_mcp_server: the body of the `mcp-server` command. It speaks JSON-RPC 2.0 over standard input
// and standard output, one object per line, and answers initialize, ping, logging/setLevel,
// tools/list and tools/call, one request at a time in input order. A message without an id is a
// notification and never answered, whatever its method. The lines are read and answered, the
// tool-call entry included, on a thread the loop starts for itself and joins before it returns.
// That thread hands the loop's end back to the caller's executor, so the caller awaits the loop to
// its end before tearing that executor down.
// Beside the loop it starts, detached on the caller's executor, the process's notification engine
// task and the daemon event bridge; all three write standard output through one McpOutput, so
// lines never interleave.
//
// The loop ends with success when its input ends, cancelling the token it gave the two tasks; it
// ends with AgentError Io when the input cannot be read (or is not UTF-8) or an answer cannot be
// written, without cancelling the token: the tasks then end with the process.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"
#include "agent/mcp/output.hpp"
#include "base/runtime/after_answer.hpp"
#include "base/runtime/cancellation.hpp"

namespace tavrel::agent::mcp {

// The tool-call entry: (core, tool name, arguments, session type, the call's after-answer work) →
// the tool's value or an error. The loop writes the answer, then runs what the entry left in
// `after` before it reads the next line.
using ToolCallEntry = std::function<boost::asio::awaitable<Result<nlohmann::ordered_json>>(
    std::shared_ptr<AgentCore> core, std::string name, nlohmann::ordered_json arguments, std::string session_type,
    base::AfterAnswer& after)>;
// The process's notification engine task, given the shared output and the server's token.
using NotificationEngineTask = std::function<boost::asio::awaitable<void>(
    std::shared_ptr<AgentCore> core, std::shared_ptr<McpOutput> output, base::CancellationToken cancel)>;
// The daemon event bridge, given the directory of the core's database, the output and the token.
using DaemonBridgeTask = std::function<boost::asio::awaitable<void>(
    std::filesystem::path data_dir, std::shared_ptr<McpOutput> output, base::CancellationToken cancel)>;

// What the server works with. The defaults are the process's own; tests give their own entry and
// tasks and run the loop over pipes. The two tasks are started once, at set-up, and never joined:
// each function must return the awaitable of a free coroutine whose arguments are values, since
// the function object itself may be gone before its task ends.
struct McpServerParts {
  ToolCallEntry call_tool;
  NotificationEngineTask notification_engine;
  DaemonBridgeTask daemon_bridge;
  int input_fd = 0;
  int output_fd = 1;
};

// handle_tools_call, mcp_notification_engine_task and run_daemon_notification_bridge (on the
// system clock, reading the process environment), over standard input and output.
McpServerParts default_mcp_server_parts();

// Runs the server with the default parts until its input ends or an I/O error occurs.
boost::asio::awaitable<Result<void>> run_mcp_server(std::shared_ptr<AgentCore> core);
boost::asio::awaitable<Result<void>> run_mcp_server(std::shared_ptr<AgentCore> core, McpServerParts parts);

// The result of `initialize`: {"protocolVersion": "2024-11-05" when `requested` is exactly that
// text, else "2025-11-25"; "capabilities": {"tools": {"listChanged": true}, "logging": {}};
// "serverInfo": {"name": "tavrel-zizaru", "version": "0.1.22"}}.
nlohmann::ordered_json initialize_result(std::optional<std::string_view> requested);

// The process's notification engine over the MCP channel (on `output`) and the desktop channel (the
// process environment; the sender named as claude_desktop_show_sender() says), on the core's own
// database and clock. It serves only events raised inside this process: the subscription to the
// core's notification service is taken by this call, before the task runs, and the task ends when
// `cancel` is cancelled. The daemon's notifications reach the host through the bridge instead.
boost::asio::awaitable<void> mcp_notification_engine_task(std::shared_ptr<AgentCore> core,
                                                          std::shared_ptr<McpOutput> output,
                                                          base::CancellationToken cancel);

}  // namespace tavrel::agent::mcp
