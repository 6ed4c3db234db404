#pragma once
// The feedback tool's state in the `metadata` table: the queue of feedback texts not sent yet, one
// row per text under a key "feedback_queue:{uuid v7}:{unix seconds}", so that key order is the
// order of writing. Synchronous: each helper holds the database lock for its own statement only;
// call from the blocking pool.

#include <string>
#include <utility>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"

namespace tavrel::agent::mcp {

// Every queued (key, text) pair in ascending key order. Only keys that begin with the exact bytes
// "feedback_queue:" are listed: a LIKE pattern would take "_" for any character and ignore case,
// and a drain would then send and delete rows that are not feedback. The first row that cannot be
// read fails the whole call with its database error (no partial list).
Result<std::vector<std::pair<std::string, std::string>>> list_feedback_queue(Database& db);

}  // namespace tavrel::agent::mcp
