#pragma once
// The daemon event bridge of an mcp-server process: follows the daemon's /api/v1/events stream
// and writes each notification event to the host through the MCP channel on the shared output.

#include "agent/mcp/output.hpp"
#include "base/env.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

namespace tavrel::agent::mcp {

// Runs until `cancel` is cancelled, reconnecting 30 s after every end of a connection, and hands
// each forwarded event to the MCP channel on `output`. `data_dir` is where "ipc.sock" and
// "ipc-token" are looked for; TAVREL_IPC_TRANSPORT and TAVREL_IPC_ADDR are read through `env` on
// every connection attempt. Every wait is bounded on `clock`, which must outlive the task.
// Failures are logged under "tavrel_agent::mcp" and never end the task. The bridge itself runs on a
// thread of its own, started and joined by the task: events reach `output` from that thread, so
// the task is cancelled before the loop `output` writes on goes (or the process ends with it).
boost::asio::awaitable<void> run_daemon_notification_bridge(std::filesystem::path data_dir,
                                                            std::shared_ptr<McpOutput> output,
                                                            base::CancellationToken cancel, base::Clock& clock,
                                                            base::EnvReader env);

}  // namespace tavrel::agent::mcp
