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
#include <unordered_map>
#include <variant>
#include <vector>

#include "agent/core/error.hpp"

namespace tavrel::agent {

using Blob = std::vector<std::uint8_t>;
// A bound value: NULL, integer, float, text or bytes.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

class Statement {
 public:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt, Release{nullptr}) {}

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
  friend class Connection;
  // Finalizes an owned statement; hands a statement borrowed from its connection's cache back
  // reset, with its bindings cleared.
  struct Release {
    bool* lease = nullptr;
    void operator()(sqlite3_stmt* stmt) const noexcept;
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool* lease) : db_(db), stmt_(stmt, Release{lease}) {}

  AgentError column_type_error(int column) const;
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Release> stmt_;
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
  // As prepare, but the compiled statement stays with this connection and later calls with the same
  // text reuse it; it comes back reset and unbound when the returned Statement goes. Meant for the
  // fixed statement texts of hot paths (never for text carrying a secret: the text is kept). A text
  // whose statement is still out, or one past the cache's capacity, is prepared afresh. The
  // returned Statement must not outlive the connection.
  Result<Statement> prepare_cached(std::string_view sql);
  // One statement with bound values; the count of rows it changed. A statement that yields rows is
  // refused with "Execute returned results - did you mean to call query?".
  Result<std::uint64_t> execute(std::string_view sql, std::span<const SqlValue> values = {});
  // execute through prepare_cached.
  Result<std::uint64_t> execute_cached(std::string_view sql, std::span<const SqlValue> values = {});

  // Copies every committed page of the write-ahead log into the file and empties the log, waiting
  // for no other connection: what another process's reader or writer holds back stays in the log
  // for the connection that closes last, and counts as success. `busy_timeout_ms` is the
  // connection's own wait, set again afterwards.
  Result<void> checkpoint_without_waiting(int busy_timeout_ms);

  // First row's first column as T, or none when no row.
  template <class T>
  Result<std::optional<T>> query_value(std::string_view sql, std::span<const SqlValue> values = {}) {
    return first_value<T>(prepare(sql), values);
  }
  // query_value through prepare_cached.
  template <class T>
  Result<std::optional<T>> query_value_cached(std::string_view sql, std::span<const SqlValue> values = {}) {
    return first_value<T>(prepare_cached(sql), values);
  }

 private:
  template <class T>
  static Result<std::optional<T>> first_value(Result<Statement> stmt, std::span<const SqlValue> values) {
    if (!stmt) return fail(std::move(stmt).error());
    if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return std::optional<T>{};
    auto v = stmt->template get<T>(0);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(v).value());
  }

  Result<std::uint64_t> run_changes(Result<Statement> stmt, std::span<const SqlValue> values);

  struct CachedStatement {
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt;
    bool leased = false;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  static constexpr std::size_t kCacheCapacity = 128;

  // Declared before the cache so that the cached statements are finalized before the close.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db_;
  // Node-based: an entry's `leased` flag stays put while the map grows.
  std::unordered_map<std::string, CachedStatement, TextHash, std::equal_to<>> cache_;
};

}  // namespace tavrel::agent
