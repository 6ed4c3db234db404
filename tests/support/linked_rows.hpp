#pragma once
// Rows in every table of an agent database that refer to each other, for the tests and benchmarks
// of code that empties the tables. Row i of each table fills every column without a default from
// its declared type: text 'k<i>', integer and real i, blob the bytes of 'k<i>'. Every key of row i is
// then 'k<i>' or i, so each reference of row i names row i of its parent table: the rows are linked
// across all tables. Columns with a default keep it (their checks accept it); the two checked columns
// without one get an accepted value. A row that a table's own check refuses (a table that holds one
// row only) is skipped. Inserted in one transaction with the foreign keys checked at its commit.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agent/storage/database.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::test {

inline std::string quoted_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The tables of the file apart from SQLite's own, in catalogue order.
inline agent::Result<std::vector<std::string>> application_tables(agent::Connection& c) {
  return agent::sql::rows<std::string>(
      c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {},
      [](const agent::Statement& s) { return s.get<std::string>(0); });
}

inline agent::Result<void> fill_linked_rows(agent::Database& db, int rows_per_table) {
  const std::map<std::string, std::string> checked = {{"spam_reports.target_kind", "'contact'"},
                                                      {"agent_task_participants.role", "'initiator'"}};
  return db.with_transaction([&](agent::Connection& c) -> agent::Result<void> {
    if (auto deferred = c.exec_batch("PRAGMA defer_foreign_keys = ON"); !deferred) return deferred;
    auto tables = application_tables(c);
    if (!tables) return agent::fail(std::move(tables).error());
    for (const auto& table : *tables) {
      const agent::SqlValue bound[] = {table};
      auto columns = agent::sql::rows<std::pair<std::string, std::string>>(
          c, "SELECT name, type FROM pragma_table_info(?1) WHERE dflt_value IS NULL", bound,
          [](const agent::Statement& s) -> agent::Result<std::pair<std::string, std::string>> {
            auto name = s.get<std::string>(0);
            if (!name) return agent::fail(std::move(name).error());
            auto type = s.get<std::string>(1);
            if (!type) return agent::fail(std::move(type).error());
            return std::pair(std::move(*name), std::move(*type));
          });
      if (!columns) return agent::fail(std::move(columns).error());
      std::string names, values;
      for (const auto& [column, type] : *columns) {
        const auto special = checked.find(table + "." + column);
        const std::string value = special != checked.end()       ? special->second
                                  : type.starts_with("INTEGER")  ? "i"
                                  : type == "REAL"               ? "CAST(i AS REAL)"
                                  : type == "BLOB"               ? "CAST('k' || i AS BLOB)"
                                                                 : "'k' || i";
        names += (names.empty() ? "" : ", ") + quoted_identifier(column);
        values += (values.empty() ? "" : ", ") + value;
      }
      const std::string insert = "INSERT OR IGNORE INTO " + quoted_identifier(table) + " (" + names +
                                 ") WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(rows_per_table) + ") SELECT " + values + " FROM n";
      if (auto inserted = c.execute(insert); !inserted) return agent::fail(std::move(inserted).error());
    }
    return {};
  });
}

}  // namespace tavrel::test
