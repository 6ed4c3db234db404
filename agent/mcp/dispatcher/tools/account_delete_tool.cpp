/*
 * Runs the account deletion tool: it compares the typed phrase, wipes the local tables in one unit
 * on the blocking pool, logs how many there were, and answers with a stage-by-stage report. The
 * hint for the remaining steps is built by a separate public function that takes the site origin
 * as a parameter.
 */
#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "agent/site_config.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kAccountDeleteTarget = "tavrel_agent::mcp::dispatcher";

boost::asio::awaitable<Result<ordered_json>> account_delete(ToolContext& context, const ordered_json& args) {
  const auto phrase = arg_text(args, "confirm_phrase");
  // Stands before any database access, so a missing or mistyped phrase changes nothing.
  if (!phrase || *phrase != kAccountDeletePhrase) {
    co_return fail(AgentError(AgentErrorKind::kMessaging, "tavrel_account_delete requires confirm_phrase='" +
                                                              std::string(kAccountDeletePhrase) + "' (typo guard)"));
  }

  Database& db = *context.core->db;
  auto wipe = [&db] { return wipe_local_tables(db); };
  auto wiped = co_await sql::blocking(wipe);
  if (!wiped) co_return fail(std::move(wiped).error());
  base::log::info(kAccountDeleteTarget, "local database wiped", {{"tables", static_cast<std::uint64_t>(*wiped)}});

  // Only the first stage reflects work done by this call; the others are fixed texts for what the
  // user still has to do.
  ordered_json stages;
  stages["local_sqlite"] = "completed";
  stages["filesystem_cleanup"] = "not_implemented";
  stages["relay_blob_purge"] = "not_implemented";
  stages["in_memory_caches"] = "restart_required";
  ordered_json answer;
  answer["status"] = "local_sqlite_wiped";
  answer["tables_wiped"] = *wiped;
  answer["stages"] = std::move(stages);
  answer["hint"] = account_delete_hint(kSiteOrigin);
  co_return answer;
}

}  // namespace

std::string account_delete_hint(std::string_view site_origin) {
  std::string hint =
      "Local SQLite contents wiped. Filesystem keystore/backups/skill cache cleanup + relay-side opaque blob purge "
      "are NOT YET IMPLEMENTED in v0.1.16 \u2014 restart daemon to drop in-memory caches, then run the installer's "
      "purge mode for your platform (macOS/Linux: `bash <(curl -sSL ";
  // The path begins with a slash, so an origin that ended in one would produce a doubled slash in
  // the printed command.
  hint.append(site_origin).append("/install.sh");
  hint += ") --uninstall --purge`; Windows: `iwr ";
  hint.append(site_origin).append("/install.ps1");
  hint += " | iex; install.ps1 -Purge`; or call the chat tool `tavrel_setup_uninstall(mode=";
  hint += "\"purge\"";
  hint +=
      ")` cross-platform) to remove on-disk keystore + caches. Relay blob purge tracked for v0.1.17 (ADR-049 endpoint "
      "pending).";
  return hint;
}

void register_account_delete_tool(ToolRegistry& registry) {
  registry.add("tavrel_account_delete", account_delete);
}

}  // namespace tavrel::agent::mcp
