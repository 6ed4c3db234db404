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

// Runs until `cancel` is cancelled, reconnecting after every failure. `data_dir` is where
// "ipc.sock" and "ipc-token" are looked for; the environment is read per connection through `env`.
// Every wait is raced with `clock`.
boost::asio::awaitable<void> run_daemon_notification_bridge(std::filesystem::path data_dir,
                                                            std::shared_ptr<McpOutput> output,
                                                            base::CancellationToken cancel, const base::Clock& clock,
                                                            base::EnvReader env);

}  // namespace tavrel::agent::mcp
