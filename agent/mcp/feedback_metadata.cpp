#include "agent/mcp/feedback_metadata.hpp"

#include <array>
#include <optional>

#include "agent/storage/sql_rows.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::mcp {

Result<std::vector<std::pair<std::string, std::string>>> list_feedback_queue(Database& db) {
  using Row = std::pair<std::string, std::string>;
  return db.with_connection([](Connection& c) {
    return sql::rows<Row>(c, "SELECT key, value FROM metadata WHERE substr(key, 1, 15) = 'feedback_queue:' ORDER BY key",
                          {}, [](const Statement& s) -> Result<Row> {
                            auto key = s.get<std::string>(0);
                            if (!key) return fail(std::move(key).error());
                            auto value = s.get<std::string>(1);
                            if (!value) return fail(std::move(value).error());
                            return Row(std::move(key).value(), std::move(value).value());
                          });
  });
}

std::string feedback_count_key(const base::Clock& clock) {
  return "feedback_count:day-" + std::to_string(clock.unix_seconds_now() / 86400);
}

Result<void> metadata_insert(Database& db, const std::string& text, const base::Clock& clock) {
  const std::string key =
      "feedback_queue:" + base::uuid_v7().to_string() + ":" + std::to_string(clock.unix_seconds_now());
  auto inserted = db.execute("INSERT INTO metadata (key, value) VALUES (?1, ?2)", {key, text});
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

Result<std::int32_t> metadata_get_int(Database& db, const base::Clock& clock) {
  const std::string key = feedback_count_key(clock);
  auto count = db.with_connection([&](Connection& c) {
    return c.query_value_cached<std::optional<std::int64_t>>("SELECT CAST(value AS INTEGER) FROM metadata WHERE key = ?1",
                                                             std::array<SqlValue, 1>{key});
  });
  if (!count) return fail(std::move(count).error());
  const std::int64_t today = count->value_or(std::nullopt).value_or(0);
  if (today >= kDailyFeedbackLimit) {
    return fail(AgentError(AgentErrorKind::kGroup,
                           "daily feedback limit reached (" + std::to_string(kDailyFeedbackLimit) + "/day)"));
  }
  return static_cast<std::int32_t>(today);
}

Result<void> metadata_increment(Database& db, const base::Clock& clock) {
  auto done = db.execute(
      "INSERT INTO metadata (key, value) VALUES (?1, '1') ON CONFLICT(key) DO UPDATE SET value = "
      "CAST(CAST(value AS INTEGER) + 1 AS TEXT)",
      {feedback_count_key(clock)});
  if (!done) return fail(std::move(done).error());
  return {};
}

}  // namespace tavrel::agent::mcp
