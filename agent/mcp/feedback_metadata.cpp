#include "agent/mcp/feedback_metadata.hpp"

#include "agent/storage/sql_rows.hpp"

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

}  // namespace tavrel::agent::mcp
