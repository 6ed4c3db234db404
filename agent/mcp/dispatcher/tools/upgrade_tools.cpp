/*
 * Lets a caller check for, apply, undo and pause upgrades. Check and execute send a small JSON
 * request to the setup helper and shape or pass on its reply, while rollback works on the data
 * directory and pause on the database. The registered handlers are thin adapters: they fetch the
 * process-wide helper settings where needed and call the public functions, which take those
 * settings as a parameter. A check also leaves its result in the metadata table.
 */
#include "agent/mcp/dispatcher/tools/upgrade_tools.hpp"

#include <string>

#include "agent/agent_core.hpp"
#include "agent/core/json_members.hpp"
#include "agent/services/upgrade/binary_swap.hpp"
#include "agent/services/upgrade/evaluation.hpp"
#include "agent/services/upgrade/pause.hpp"
#include "agent/storage/database.hpp"

namespace tavrel::agent::mcp {
namespace {

using ordered_json = nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kDeprecatedHint =
    "v0.1.9+: tavrel_upgrade_execute no longer accepts url/sha256 arguments. The zizaru fetches both "
    "authoritatively from the signed tavrel.json manifest. Call this tool with no arguments.";

// Selects the outcomes that count as a completed check. Any other status, such as "failed", leaves
// the earlier metadata rows alone, so a helper that could not answer does not replace the last
// good result.
bool records_check(const std::string& status) {
  return status == "up_to_date" || status == "binary_checksum_mismatch" || status == "update_available";
}

// The two rows the daemon's own check keeps; a failed write is ignored.
void record_check(AgentCore& core, const ordered_json& result, std::int64_t now) {
  const std::vector<SqlValue> cached = {result.dump()};
  (void)core.db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('upgrade:cached_result', ?1)", cached);
  // The time is stored as decimal text in whole seconds, for example "1700000000", so readers have
  // to parse it back to a number.
  const std::vector<SqlValue> checked = {std::to_string(now)};
  (void)core.db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('upgrade:last_check_at', ?1)", checked);
}

// Builds the answer from the helper's nested result when there is one, else from a fallback.
// Example: a reply {"status":"failed","message":"x"} gives the running version, up_to_date null,
// message "x" and status "failed".
ordered_json check_answer(const ordered_json& reply, const std::string& status) {
  ordered_json answer;
  if (reply.is_object() && reply.contains("_upgrade_check_result")) {
    answer = reply["_upgrade_check_result"];
  } else {
    answer = ordered_json::object();
    answer["current_version"] = kRunningVersion;
    // Null stands for unknown; false would claim that an update exists.
    answer["up_to_date"] = nullptr;
    if (reply.is_object() && reply.contains("message")) answer["message"] = reply["message"];
  }
  // The guard matters because indexing an array, string or number by key throws in nlohmann::json.
  // Such a nested result is returned without a status.
  if (answer.is_object()) answer["status"] = status;
  return answer;
}

// Falls back to the system clock when the context has none. Times before 1970 become 0, and the
// cast drops fractions: 12.9 s gives 12.
std::int64_t unix_now(const ToolContext& context) {
  const base::Clock& clock = context.clock != nullptr ? *context.clock : base::system_clock();
  const auto since = clock.system_now().time_since_epoch();
  return since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

// The settings are passed by reference into another coroutine, so this handler must await it
// rather than return its awaitable; otherwise run would be destroyed while still in use.
Answer check_handler(ToolContext& context, const ordered_json&) {
  const SetupHelperRun run = process_setup_helper_run();
  co_return co_await upgrade_check_tool(context, run);
}
Answer execute_handler(ToolContext& context, const ordered_json& args) {
  const SetupHelperRun run = process_setup_helper_run();
  co_return co_await upgrade_execute_tool(context, args, run);
}
Answer rollback_handler(ToolContext& context, const ordered_json&) { co_return co_await upgrade_rollback_tool(context); }
Answer pause_handler(ToolContext& context, const ordered_json& args) {
  co_return co_await upgrade_pause_tool(context, args);
}

}  // namespace

Answer upgrade_check_tool(ToolContext& context, const SetupHelperRun& run) {
  const SetupHelperOutcome outcome = co_await invoke_setup_helper(R"({"op":"upgrade_check"})", run);
  const ordered_json& reply = outcome.value;
  const bool has_status = reply.is_object() && reply.contains("status") && reply["status"].is_string();
  // A reply that is not an object, or whose status is missing or not a string, counts as "failed".
  const std::string status = has_status ? reply["status"].get<std::string>() : "failed";
  if (records_check(status) && reply.is_object() && reply.contains("_upgrade_check_result")) {
    // Stores the nested object as the helper gave it, before check_answer adds the status to its
    // own copy.
    record_check(*context.core, reply["_upgrade_check_result"], unix_now(context));
  }
  co_return check_answer(reply, status);
}

Answer upgrade_execute_tool(ToolContext&, const ordered_json& args, const SetupHelperRun& run) {
  // Tests whether the key is present, not its value, so even "url":null is refused. This happens
  // before the helper is started, and the refusal is an answer with an error member rather than a
  // failed Result.
  if (args.is_object() && (args.contains("url") || args.contains("sha256"))) {
    ordered_json refusal = ordered_json::object();
    refusal["error"] = "upgrade_execute_args_deprecated";
    refusal["hint"] = kDeprecatedHint;
    co_return refusal;
  }
  SetupHelperOutcome outcome = co_await invoke_setup_helper(R"({"op":"upgrade_apply","confirm":true})", run);
  // The reply is returned unexamined; a failure reported inside it reaches the caller as an
  // ordinary answer.
  co_return std::move(outcome.value);
}

Answer upgrade_rollback_tool(ToolContext& context) {
  // Taken from the open database's path, so the rollback acts on the installation this core runs
  // from. This relies on the database file lying directly in the data directory.
  const std::filesystem::path data_dir = parent_dir_or_dot(context.core->db->path());
  if (auto rolled_back = rollback_upgrade(data_dir); !rolled_back) co_return fail(std::move(rolled_back.error()));
  ordered_json answer = ordered_json::object();
  answer["status"] = "rolled_back";
  answer["message"] = "rollback complete, restart required";
  co_return answer;
}

// With no action, or one that is not a string, the call pauses upgrades. Words are matched
// exactly, so "Pause" ends in the error below. The "status" action changes nothing and answers
// with a paused member instead of a status text.
Answer upgrade_pause_tool(ToolContext& context, const ordered_json& args) {
  std::string action = "pause";
  if (args.is_object() && args.contains("action") && args["action"].is_string()) action = args["action"].get<std::string>();
  Database& db = *context.core->db;
  ordered_json answer = ordered_json::object();
  if (action == "pause") {
    if (auto paused = pause_upgrades(db); !paused) co_return fail(std::move(paused.error()));
    answer["status"] = "paused";
    answer["message"] = "automatic upgrades paused";
  } else if (action == "resume") {
    if (auto resumed = resume_upgrades(db); !resumed) co_return fail(std::move(resumed.error()));
    answer["status"] = "resumed";
    answer["message"] = "automatic upgrades resumed";
  } else if (action == "status") {
    answer["paused"] = upgrades_paused(db);
  } else {
    co_return fail(AgentError(AgentErrorKind::kUpgrade,
                              "unknown action '" + action + "': expected pause, resume, or status"));
  }
  co_return answer;
}

void register_upgrade_tools(ToolRegistry& registry) {
  registry.add("tavrel_upgrade_check", check_handler);
  registry.add("tavrel_upgrade_execute", execute_handler);
  registry.add("tavrel_upgrade_rollback", rollback_handler);
  registry.add("tavrel_upgrade_pause", pause_handler);
}

}  // namespace tavrel::agent::mcp
