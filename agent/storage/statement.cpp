/*
 * Runs SQL through SQLite's C interface and turns its return codes into results or errors. A
 * Connection compiles the text, afresh or from its cache, and hands out a Statement; the caller
 * binds all values, steps, and reads the current row's columns by type. Cached statements are
 * shared state: a lease flag in the cache entry is set while a Statement is out and cleared by
 * that Statement's deleter.
 */
#include "agent/storage/statement.hpp"

#include <limits>

#include <fmt/format.h>

namespace tavrel::agent {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Narrows a 64-bit value to T, failing instead of wrapping. The upper bound is compared only when
// T's maximum lies below that of int64, since casting a larger maximum to int64 would turn it
// negative. For uint32_t, 4294967295 passes while 4294967296 and -1 fail.
template <class T>
Result<T> checked_integer(std::int64_t v, int column) {
  if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      (std::numeric_limits<T>::max() < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
       v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))) {
    return fail(AgentError::database(fmt::format("Integer {} out of range at index {}", v, column)));
  }
  return static_cast<T>(v);
}

}  // namespace

// A null lease marks a statement this handle owns. A unique_ptr calls its deleter only for a
// non-null pointer, so a moved-from Statement neither finalizes nor gives back a lease.
void Statement::Release::operator()(sqlite3_stmt* stmt) const noexcept {
  if (lease == nullptr) {
    sqlite3_finalize(stmt);
    return;
  }
  // Ends the running query before the lease is cleared, so the next borrower starts from the first
  // row. The code returned here only repeats an error of the last step, which step() has already
  // reported.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  *lease = false;
}

AgentError Statement::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_.get(), column);
  return AgentError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                          type_name(sqlite3_column_type(stmt_.get(), column)), column,
                                          name != nullptr ? name : ""));
}

Result<void> Statement::bind_all(std::span<const SqlValue> values) {
  // SQLite reports the highest parameter number, not the number of places: a text using ?1 to ?10
  // with ?10 twice needs ten values.
  const int expected = sqlite3_bind_parameter_count(stmt_.get());
  if (static_cast<std::size_t>(expected) != values.size()) {
    return fail(AgentError::database(
        fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", values.size(), expected)));
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const SqlValue& v = values[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt_.get(), index);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt_.get(), index, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt_.get(), index, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the values may go away before the
      // statement is stepped. The explicit length keeps text with embedded zero bytes whole.
      rc = sqlite3_bind_text64(stmt_.get(), index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt_.get(), index, b->data(), b->size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return fail(AgentError::database(sqlite3_errmsg(db_)));
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(AgentError::database(sqlite3_errmsg(db_)));
}

Result<void> Statement::run_to_completion() {
  auto row = step();
  if (!row) return fail(std::move(row).error());
  if (*row) return fail(AgentError::database("Execute returned results - did you mean to call query?"));
  return {};
}

// The type is tested because SQLite would otherwise convert: text '12' would read as 12 and NULL
// as 0. The other integer getters and bool build on this one and inherit the test.
template <>
Result<std::int64_t> Statement::get<std::int64_t>(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_INTEGER) return fail(column_type_error(column));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_.get(), column));
}

template <>
Result<std::int32_t> Statement::get<std::int32_t>(int column) const {
  auto v = get<std::int64_t>(column);
  if (!v) return fail(std::move(v).error());
  return checked_integer<std::int32_t>(*v, column);
}

template <>
Result<std::uint32_t> Statement::get<std::uint32_t>(int column) const {
  auto v = get<std::int64_t>(column);
  if (!v) return fail(std::move(v).error());
  return checked_integer<std::uint32_t>(*v, column);
}

template <>
Result<std::uint64_t> Statement::get<std::uint64_t>(int column) const {
  auto v = get<std::int64_t>(column);
  if (!v) return fail(std::move(v).error());
  if (*v < 0) return fail(AgentError::database(fmt::format("Integer {} out of range at index {}", *v, column)));
  return static_cast<std::uint64_t>(*v);
}

template <>
Result<bool> Statement::get<bool>(int column) const {
  auto v = get<std::int64_t>(column);
  if (!v) return fail(std::move(v).error());
  return *v != 0;
}

// Whole numbers may be stored as integers, so both numeric types are accepted; integers beyond
// 2^53 can lose their last digits.
template <>
Result<double> Statement::get<double>(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(column_type_error(column));
  return sqlite3_column_double(stmt_.get(), column);
}

template <>
Result<std::string> Statement::get<std::string>(int column) const {
  if (sqlite3_column_type(stmt_.get(), column) != SQLITE_TEXT) return fail(column_type_error(column));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), column));
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column)));
}

template <>
Result<Blob> Statement::get<Blob>(int column) const {
  const int type = sqlite3_column_type(stmt_.get(), column);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) return fail(column_type_error(column));
  // SQLite returns a null pointer for a zero-length blob; the size is then 0 and the range gives
  // an empty Blob.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_.get(), column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_.get(), column));
  return Blob(data, data + size);
}

// NULL is tested before the plain getter runs, so a cell of the wrong type still fails rather than
// reading as none.
#define TAVREL_OPTIONAL_GET(T)                                                            \
  template <>                                                                             \
  Result<std::optional<T>> Statement::get<std::optional<T>>(int column) const {           \
    if (sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL) return std::optional<T>{}; \
    auto v = get<T>(column);                                                              \
    if (!v) return fail(std::move(v).error());                                            \
    return std::optional<T>(std::move(v).value());                                        \
  }
TAVREL_OPTIONAL_GET(std::int64_t)
TAVREL_OPTIONAL_GET(std::int32_t)
TAVREL_OPTIONAL_GET(std::uint32_t)
TAVREL_OPTIONAL_GET(std::uint64_t)
TAVREL_OPTIONAL_GET(bool)
TAVREL_OPTIONAL_GET(double)
TAVREL_OPTIONAL_GET(std::string)
TAVREL_OPTIONAL_GET(Blob)
#undef TAVREL_OPTIONAL_GET

Result<void> Connection::exec_batch(const std::string& sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The text is copied before SQLite's own buffer is freed. Statements of the batch before the
    // failing one have already run, and are undone only if a surrounding transaction is rolled
    // back.
    std::string text = message != nullptr ? message : sqlite3_errmsg(db_.get());
    sqlite3_free(message);
    return fail(AgentError::database(std::move(text)));
  }
  return {};
}

Result<void> Connection::checkpoint_without_waiting(int busy_timeout_ms) {
  sqlite3* raw = db_.get();
  // With the usual timeout a truncating checkpoint would wait for readers and writers; zero makes
  // it give up at once.
  sqlite3_busy_timeout(raw, 0);
  const int rc = sqlite3_wal_checkpoint_v2(raw, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(raw, busy_timeout_ms);
  // Extended result codes carry the primary code in the low byte: 261 (SQLITE_BUSY_RECOVERY) &
  // 0xff is 5, SQLITE_BUSY.
  const int primary = rc & 0xff;
  if (rc == SQLITE_OK || primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return {};
  return fail(AgentError::database(std::string("checkpoint failed: ") + sqlite3_errmsg(raw)));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  // Blank text or a lone comment compiles without error into no statement.
  if (stmt == nullptr) return fail(AgentError::database("empty statement"));
  return Statement(db_.get(), stmt);
}

Result<Statement> Connection::prepare_cached(std::string_view sql) {
  auto found = cache_.find(sql);
  if (found != cache_.end()) {
    // Sharing a statement that is still out would reset or rebind its holder's running query, so a
    // nested use of the same text gets one of its own.
    if (found->second.leased) return prepare(sql);
    found->second.leased = true;
    return Statement(db_.get(), found->second.stmt.get(), &found->second.leased);
  }
  // Nothing is evicted: the first 128 distinct texts keep their places for the life of the
  // connection.
  if (cache_.size() >= kCacheCapacity) return prepare(sql);
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                    &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error());
  }
  if (stmt == nullptr) return fail(AgentError::database("empty statement"));
  // The entry starts leased because its statement goes straight out; the flag's address in the map
  // becomes the Statement's lease.
  auto [entry, inserted] = cache_.emplace(std::string(sql), CachedStatement{{stmt, &sqlite3_finalize}, true});
  return Statement(db_.get(), stmt, &entry->second.leased);
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<const SqlValue> values) {
  return run_changes(prepare(sql), values);
}

Result<std::uint64_t> Connection::execute_cached(std::string_view sql, std::span<const SqlValue> values) {
  return run_changes(prepare_cached(sql), values);
}

// Takes the prepare result by value, so a failed prepare passes straight through and the statement
// is finalized or handed back once the call is over.
Result<std::uint64_t> Connection::run_changes(Result<Statement> stmt, std::span<const SqlValue> values) {
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
  if (auto done = stmt->run_to_completion(); !done) return fail(std::move(done).error());
  // Counts rows changed by the statement itself, not by triggers or foreign key actions; an UPDATE
  // that matches nothing gives 0, not an error.
  return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
}

}  // namespace tavrel::agent
