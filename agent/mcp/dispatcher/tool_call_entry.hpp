#pragma once
// handle_tools_call: the one entry through which every tool call passes, from the MCP stdio server
// ("mcp_stdio") and from the daemon's tool routes ("ipc_http"; any other session type is treated
// alike). In order it charges the session type's token bucket, handles the second turn of a
// two-turn confirmation (tavrel_confirm), keeps tavrel_abuse_action to operator installs, records
// the first turn of a two-turn tool, enforces the single-turn confirmation of the other sensitive
// tools, digests the arguments, runs the tool (an mcp_stdio call in the daemon, by forwarding, but
// for the setup and install-check tools; any other session here), decorates a successful result
// (the unread summary under `_meta`, secret members removed, stray 64-hex texts redacted,
// plain-language rewrite) and writes one tool_audit_log row. Given an AfterAnswer, it leaves the
// row's commit there, for the caller to run once the answer is written; without one it commits the
// row before it returns.
//
// Refusals a host should read are ordinary results; the errors are a failure of the tool, of the
// forwarding (DaemonProxy) or of reading `is_operator`. Database statements run on the blocking
// pool; no lock is held across a wait.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"
#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/forwarding.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "base/runtime/after_answer.hpp"

namespace tavrel::agent::mcp {

// What the entry works with. The process has one of each; tests build fresh ones on a manual clock
// and their own executor. Every pointer must outlive the calls that use it.
struct ToolCallServices {
  RateLimitBuckets* buckets = nullptr;
  PendingConfirmationStore* confirmations = nullptr;
  ToolExecutor executor;
  // Where an mcp_stdio call finds the daemon.
  ForwardingSetup forwarding;
  // The `created_at` of audit rows.
  base::Clock* clock = nullptr;
};

// The process's buckets, its confirmation store (bound to the first core that asked), its
// installed executor, the forwarding of agent_data_dir() and the system clock.
ToolCallServices process_tool_call_services(AgentCore& core);

// The entry on the process's services.
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_tools_call(std::shared_ptr<AgentCore> core,
                                                                         std::string name,
                                                                         nlohmann::ordered_json arguments,
                                                                         std::string session_type);
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_tools_call(std::shared_ptr<AgentCore> core,
                                                                         std::string name,
                                                                         nlohmann::ordered_json arguments,
                                                                         std::string session_type,
                                                                         base::AfterAnswer& after);
// The entry on `services`, borrowed until completion (a confirmed replay runs on the same ones).
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_tools_call_on(const ToolCallServices& services,
                                                                            std::shared_ptr<AgentCore> core,
                                                                            std::string name,
                                                                            nlohmann::ordered_json arguments,
                                                                            std::string session_type);
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_tools_call_on(const ToolCallServices& services,
                                                                            std::shared_ptr<AgentCore> core,
                                                                            std::string name,
                                                                            nlohmann::ordered_json arguments,
                                                                            std::string session_type,
                                                                            base::AfterAnswer& after);

// Exactly tavrel_setup_install and tavrel_setup_uninstall.
bool is_setup_install_tool(std::string_view tool_name);
// A pending call that exists and names one of the two setup tools.
bool is_setup_tool_call(const std::optional<PendingConfirmation>& pending);
// The tools an mcp_stdio call runs in its own process: the two setup tools and
// tavrel_verify_install, whose checks concern the host of that process.
bool runs_in_mcp_server(std::string_view tool_name);
// The tools whose every step is a database statement on the blocking pool or plain work: a call of
// one that runs here (any session but mcp_stdio) runs with its decoration as one unit on the pool,
// its statements in place there, crossing to the pool and back once instead of once per statement
// and once more for the decoration.
bool runs_whole_on_pool(std::string_view tool_name);

// "sha256 hex" of the arguments' compact JSON, the replay marker removed from an object and a
// top-level `password` or `admin_token` holding "[secret]" in its place.
std::string arguments_digest(const nlohmann::ordered_json& arguments);

}  // namespace tavrel::agent::mcp
