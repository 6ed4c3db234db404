#pragma once
// handle_tools_call: the one entry through which every tool call passes, from the MCP stdio server
// ("mcp_stdio") and from the daemon's tool routes ("ipc_http").
//
// This build has neither the routing of calls nor the tools themselves, so the entry answers every
// tool of the two catalogues with the not-available object and refuses any other name. It reads no
// database, charges no rate limit and writes no audit row: a call that did no work leaves no trace.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/core/error.hpp"

namespace tavrel::agent::mcp {

// A name of either catalogue (matched byte for byte): not_available_response(name, "{name} is not
// available in this build yet."). Any other name, the empty one included: NotFound "unknown tool:
// {name}". `arguments` and `session_type` are taken and not read.
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_tools_call(std::shared_ptr<AgentCore> core,
                                                                         std::string name,
                                                                         nlohmann::ordered_json arguments,
                                                                         std::string session_type);

}  // namespace tavrel::agent::mcp
