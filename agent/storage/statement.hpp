#pragma once
// A keyed SQLite connection and its prepared statements, with every failure turned into
// AgentError::Database carrying SQLite's own text.
//
// Row reading is typed: get<T>(column) checks the stored type (NULL only into std::optional),
// and integer ranges for narrower types. Not thread-safe: Database serialises all use under its lock.

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/core/error.hpp"

namespace tavrel::agent {

using Blob = std::vector<std::uint8_t>;
// A bound value: NULL, integer, float, text or bytes.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt, &sqlite3_finalize) {}

  // Binds ?1, ?2, ... in order; the count must equal the statement's parameter count.
  Result<void> bind_all(std::span<const SqlValue> values);
  // One step: true when a row is ready, false when done.
  Result<bool> step();
  // Steps to completion, refusing a statement that yields a row.
  Result<void> run_to_completion();

  template <class T>
  Result<T> get(int column) const;

  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  sqlite3_stmt* raw() const { return stmt_.get(); }

 private:
  AgentError column_type_error(int column) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt_;
};

// The column types get<T> reads; anything else does not link.
#define TAVREL_DECLARE_GET(T) \
  template <>                 \
  Result<T> Statement::get<T>(int column) const;
TAVREL_DECLARE_GET(std::int64_t)
TAVREL_DECLARE_GET(std::int32_t)
TAVREL_DECLARE_GET(std::uint32_t)
TAVREL_DECLARE_GET(std::uint64_t)
TAVREL_DECLARE_GET(bool)
TAVREL_DECLARE_GET(double)
TAVREL_DECLARE_GET(std::string)
TAVREL_DECLARE_GET(Blob)
TAVREL_DECLARE_GET(std::optional<std::int64_t>)
TAVREL_DECLARE_GET(std::optional<std::int32_t>)
TAVREL_DECLARE_GET(std::optional<std::uint32_t>)
TAVREL_DECLARE_GET(std::optional<std::uint64_t>)
TAVREL_DECLARE_GET(std::optional<bool>)
TAVREL_DECLARE_GET(std::optional<double>)
TAVREL_DECLARE_GET(std::optional<std::string>)
TAVREL_DECLARE_GET(std::optional<Blob>)
#undef TAVREL_DECLARE_GET

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db, &sqlite3_close_v2) {}

  sqlite3* raw() const { return db_.get(); }
  AgentError error() const { return AgentError::database(sqlite3_errmsg(db_.get())); }
  bool in_transaction() const { return sqlite3_get_autocommit(db_.get()) == 0; }

  // Runs one or more statements without parameters.
  Result<void> exec_batch(const std::string& sql);
  Result<Statement> prepare(std::string_view sql);
  // One statement with bound values; the count of rows it changed. A statement that yields rows is
  // refused with "Execute returned results - did you mean to call query?".
  Result<std::uint64_t> execute(std::string_view sql, std::span<const SqlValue> values = {});

  // First row's first column as T, or none when no row.
  template <class T>
  Result<std::optional<T>> query_value(std::string_view sql, std::span<const SqlValue> values = {}) {
    auto stmt = prepare(sql);
    if (!stmt) return fail(std::move(stmt).error());
    if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<T>{};
    auto v = stmt->template get<T>(0);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(v).value());
  }

 private:
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
};

}  // namespace tavrel::agent
