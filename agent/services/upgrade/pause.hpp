#pragma once
// The user's switch that pauses automatic upgrades: one metadata row, "upgrade_paused" = "true".
// Each call holds the database's connection lock for its one statement; several processes may share
// the file and the last write wins.

#include "agent/core/error.hpp"

namespace tavrel::agent {

class Database;

// Writes the row (INFO "upgrades paused"). Errors: the database's, unchanged, with nothing logged.
Result<void> pause_upgrades(Database& db);
// Deletes the row (INFO "upgrades resumed"); succeeds when there was none.
Result<void> resume_upgrades(Database& db);
// True only for a row whose value is exactly "true"; any failure reads as false.
bool upgrades_paused(Database& db);

}  // namespace tavrel::agent
