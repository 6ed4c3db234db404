/*
 * Stores the pause switch as the presence of one metadata row: pausing writes it, resuming removes
 * it, and the check reads it afresh on each call, so no copy is held in memory here.
 */
#include "agent/services/upgrade/pause.hpp"

#include "agent/storage/database.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {
namespace {
constexpr std::string_view kPauseLogTarget = "tavrel_agent::services::upgrade";
}  // namespace

Result<void> pause_upgrades(Database& db) {
  auto written = db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('upgrade_paused', 'true')");
  if (!written) return fail(std::move(written.error()));
  base::log::info(kPauseLogTarget, "upgrades paused");
  return {};
}

Result<void> resume_upgrades(Database& db) {
  auto deleted = db.execute("DELETE FROM metadata WHERE key = 'upgrade_paused'");
  if (!deleted) return fail(std::move(deleted.error()));
  base::log::info(kPauseLogTarget, "upgrades resumed");
  return {};
}

bool upgrades_paused(Database& db) {
  auto value = db.with_connection([](Connection& c) {
    return c.query_value<std::string>("SELECT value FROM metadata WHERE key = 'upgrade_paused'", {});
  });
  // The first test covers a failed query and has_value() a missing row, so the double dereference
  // is reached with a text.
  return value && value->has_value() && **value == "true";
}

}  // namespace tavrel::agent
