// Database::create_schema: runs on every open, before any service touches the file.

#include <fmt/format.h>

#include "agent/storage/database.hpp"
#include "agent/storage/schema_ddl.hpp"

namespace tavrel::agent {

Result<void> Database::create_schema() {
  return with_connection([](Connection& c) -> Result<void> {
    // WAL mode persists in the file, but foreign key enforcement belongs to the connection and has
    // to be switched on at each open.
    if (auto r = c.exec_batch("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;"); !r) return r;
    for (std::string_view statement : kSchemaStatements) {
      if (auto r = c.exec_batch(std::string(statement)); !r) return r;
    }
    auto rows = c.query_value<std::int64_t>("SELECT COUNT(*) FROM metadata");
    if (!rows) return fail(std::move(rows).error());
    // Seeds go into an empty table only, so a row deleted later is not put back here.
    if (rows->value_or(0) == 0) {
      for (const auto& [key, value] : kSeedRows) {
        const SqlValue values[] = {std::string(key), std::string(value)};
        if (auto r = c.execute("INSERT OR IGNORE INTO metadata (key, value) VALUES (?1, ?2)", values); !r) {
          return fail(std::move(r).error());
        }
      }
    }
    const std::int64_t version = read_schema_version(c);
    if (version > kLatestSchemaVersion) {
      return fail(AgentError::database(fmt::format(
          "Database schema version {} is newer than this binary (supports up to {}). Please upgrade tavrel-zizaru to "
          "the latest version.",
          version, kLatestSchemaVersion)));
    }
    if (version < 2) {
      if (auto r = add_column_tolerant(c, "ALTER TABLE invite_links ADD COLUMN ephemeral_secret_encrypted BLOB"); !r) {
        return r;
      }
      if (auto r = c.exec_batch(
                        "INSERT INTO metadata (key, value) VALUES ('schema_version', '2') ON CONFLICT(key) DO UPDATE "
                        "SET value = excluded.value WHERE CAST(metadata.value AS INTEGER) < 2"); !r) {
        return r;
      }
    }
    return {};
  });
}

}  // namespace tavrel::agent
