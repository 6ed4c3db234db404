#pragma once
// tavrel_self_check: four quick health checks (identity, database, key store, relay) and the age of
// the last upgrade check, with an overall verdict, the reasons it is not "ok" and the setup
// warnings. Takes no arguments, writes nothing and never fails: every problem it finds is part of
// the answer.

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_self_check.
void register_self_check_tools(ToolRegistry& registry);

// An upgrade check this many seconds old or older is stale (more than one day).
inline constexpr std::int64_t kUpgradeCheckStaleAfterSecs = 86'401;

boost::asio::awaitable<Result<nlohmann::ordered_json>> self_check_tool(ToolContext& context);

}  // namespace tavrel::agent::mcp
