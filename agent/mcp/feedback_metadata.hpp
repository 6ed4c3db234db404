#pragma once
// The feedback tool's state in the `metadata` table: the queue of feedback texts not sent yet, one
// row per text under a key "feedback_queue:{uuid v7}:{unix seconds}", so that key order is the
// order of writing; and a count of feedback per UTC day under "feedback_count:day-{days since 1970}".
// Synchronous: each helper holds the database lock for its own statement only; call from the
// blocking pool. The quota check and the increment are two statements, not one transaction.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent::mcp {

// Feedback accepted per UTC day.
inline constexpr std::int32_t kDailyFeedbackLimit = 30;

// Every queued (key, text) pair in ascending key order. Only keys that begin with the exact bytes
// "feedback_queue:" are listed: a LIKE pattern would take "_" for any character and ignore case,
// and a drain would then send and delete rows that are not feedback. The first row that cannot be
// read fails the whole call with its database error (no partial list).
Result<std::vector<std::pair<std::string, std::string>>> list_feedback_queue(Database& db);

// Queues `text` under a new key; a plain insert, so an existing key fails with the database error.
Result<void> metadata_insert(Database& db, const std::string& text, const base::Clock& clock = base::system_clock());

// Today's count (a missing row or a value that is no number counts as 0); Group "daily feedback
// limit reached (30/day)" once it has reached the limit; database errors unchanged.
Result<std::int32_t> metadata_get_int(Database& db, const base::Clock& clock = base::system_clock());

// Adds one to today's count, storing "1" on the day's first call.
Result<void> metadata_increment(Database& db, const base::Clock& clock = base::system_clock());

// "feedback_count:day-" and the UTC day number of the clock's now (0 before 1970).
std::string feedback_count_key(const base::Clock& clock);

}  // namespace tavrel::agent::mcp
