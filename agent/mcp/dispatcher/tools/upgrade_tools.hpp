#pragma once
// The four upgrade tools. Checking and applying run in the setup helper (a child of this program);
// rollback and the pause switch call the upgrade service directly. The tools add no route of their
// own to a binary: tavrel_upgrade_execute refuses any url or sha256 argument, since the helper takes
// both from the signed manifest.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"
#include "agent/mcp/dispatcher/setup_helper.hpp"
#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_upgrade_check, tavrel_upgrade_execute, tavrel_upgrade_rollback, tavrel_upgrade_pause.
void register_upgrade_tools(ToolRegistry& registry);

// Never fails: a helper that cannot run or answer gives {"current_version":"0.1.22","up_to_date":null,
// "message":...,"status":"failed"}. Records the check result in metadata for the statuses
// up_to_date, binary_checksum_mismatch and update_available.
boost::asio::awaitable<Result<nlohmann::ordered_json>> upgrade_check_tool(ToolContext& context,
                                                                           const SetupHelperRun& run);
boost::asio::awaitable<Result<nlohmann::ordered_json>> upgrade_execute_tool(ToolContext& context,
                                                                             const nlohmann::ordered_json& args,
                                                                             const SetupHelperRun& run);
// Errors: rollback_upgrade's, over the running core's data directory.
boost::asio::awaitable<Result<nlohmann::ordered_json>> upgrade_rollback_tool(ToolContext& context);
// Errors: "unknown action '{}': expected pause, resume, or status" and the database's.
boost::asio::awaitable<Result<nlohmann::ordered_json>> upgrade_pause_tool(ToolContext& context,
                                                                           const nlohmann::ordered_json& args);

}  // namespace tavrel::agent::mcp
