#pragma once
// tavrel_status: one object saying whether the agent works: the relay connection, identity and
// contacts, onboarding, the push path to the host, the installation, the profile, what the host
// probes found, and warnings. Takes no arguments and changes nothing.
//
// Bound: an uncached call may wait for the Hermes probe's four children of at most 2 s each, so
// about 8 s; with the probe cached (60 s) everything else is local reads. Either lies well below
// the forwarder's 120 s reply bound.

#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

void register_status_tools(ToolRegistry& registry);

boost::asio::awaitable<Result<nlohmann::ordered_json>> status_tool(ToolContext& context);

// install-proof-status.json of the data directory the core's database lives in (where the
// installer writes it), parsed; none when missing, unreadable or not JSON.
std::optional<nlohmann::ordered_json> read_install_proof(const AgentCore& core);

}  // namespace tavrel::agent::mcp
