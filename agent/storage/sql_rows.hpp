#pragma once
// Helpers the identity, contact, request and invite services share: running a unit of work on the
// database connection from the blocking pool, and reading rows by column name.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "agent/storage/database.hpp"
#include "base/function_ref.hpp"
#include "base/runtime/runtime.hpp"

namespace tavrel::agent::sql {

// Runs `fn()` on the blocking pool. Callables are taken by reference and must be named locals of
// the awaiting coroutine: g++ 12 can destroy a callable with non-trivial members twice when it is
// handed by value across a co_await, so only references cross it. The coroutine that waits is one
// per result type; the caller's callable reaches it as a FunctionRef.
template <class F>
auto blocking(F& fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return base::spawn_blocking_ref(fn);
}

namespace detail {
// `f(Connection&)` under the database lock, inside one transaction when kTransaction holds.
template <class R, bool kTransaction>
struct OnConnection {
  Database* db;
  base::FunctionRef<R(Connection&)> f;
  R operator()() const {
    if constexpr (kTransaction) {
      return db->with_transaction(f);
    } else {
      return db->with_connection(f);
    }
  }
};

template <class R, bool kTransaction>
boost::asio::awaitable<R> locked(Database* db, base::FunctionRef<R(Connection&)> f) {
  OnConnection<R, kTransaction> job{db, f};
  co_return co_await base::spawn_blocking_ref(job);
}

// The job of on_db_owned and in_transaction_owned: the caller's callable moved in, run through the
// same OnConnection as the borrowing forms.
template <class F, class R, bool kTransaction>
struct OwnedOnConnection {
  Database* db;
  F f;
  R operator()() { return OnConnection<R, kTransaction>{db, base::FunctionRef<R(Connection&)>(f)}(); }
};
}  // namespace detail

// Runs `f(Connection&)` under the database lock on the blocking pool; the lock is never held by
// the awaiting coroutine. `f` is borrowed, as by blocking().
template <class F>
auto on_db(const std::shared_ptr<Database>& db, F& f)
    -> boost::asio::awaitable<decltype(f(std::declval<Connection&>()))> {
  using R = decltype(f(std::declval<Connection&>()));
  return detail::locked<R, false>(db.get(), base::FunctionRef<R(Connection&)>(f));
}

// Runs `f(Connection&)` inside one transaction under one hold of the lock, on the blocking pool.
template <class F>
auto in_transaction(const std::shared_ptr<Database>& db, F& f)
    -> boost::asio::awaitable<decltype(f(std::declval<Connection&>()))> {
  using R = decltype(f(std::declval<Connection&>()));
  return detail::locked<R, true>(db.get(), base::FunctionRef<R(Connection&)>(f));
}

// As on_db and in_transaction, with `f` moved into the pool's job (as base::spawn_blocking does)
// instead of borrowed, so a coroutine need not keep it in its frame. Use these for a callable
// written at the call, and build the wait in its own statement,
//   auto written = sql::on_db_owned(db, [&](Connection& c) { ... });
//   auto result = co_await std::move(written);
// for the reason given at base::spawn_blocking. The borrowing forms suit a callable the caller
// names anyway (a member, or one it calls again).
template <class F>
auto on_db_owned(const std::shared_ptr<Database>& db, F f)
    -> boost::asio::awaitable<decltype(f(std::declval<Connection&>()))> {
  using R = decltype(f(std::declval<Connection&>()));
  return base::spawn_blocking(detail::OwnedOnConnection<F, R, false>{db.get(), std::move(f)});
}

template <class F>
auto in_transaction_owned(const std::shared_ptr<Database>& db, F f)
    -> boost::asio::awaitable<decltype(f(std::declval<Connection&>()))> {
  using R = decltype(f(std::declval<Connection&>()));
  return base::spawn_blocking(detail::OwnedOnConnection<F, R, true>{db.get(), std::move(f)});
}

// Column positions of a prepared statement by name; -1 when absent.
inline int column(const Statement& stmt, std::string_view name) {
  const int n = stmt.column_count();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(stmt.raw(), i);
    if (c != nullptr && name == c) return i;
  }
  return -1;
}

// Reads every row with `read(Statement&)` returning Result<T>; the first failure fails the whole read.
// A reader that can also fill a row in place (`read(Statement&, T&)` returning Result<void>) is
// given the vector's own element, which saves moving every row twice on long listings.
// This and first_row keep their statement prepared on the connection, so pass fixed texts only.
// `expected` rows are reserved up front (a hint; more or fewer are fine).
template <class T, class Read>
Result<std::vector<T>> rows(Connection& c, std::string_view sql, std::span<const SqlValue> values, Read read,
                            std::size_t expected = 0) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
  std::vector<T> out;
  out.reserve(expected);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    if constexpr (std::is_invocable_r_v<Result<void>, Read&, const Statement&, T&>) {
      if (auto filled = read(*stmt, out.emplace_back()); !filled) return fail(std::move(filled).error());
    } else {
      auto value = read(*stmt);
      if (!value) return fail(std::move(value).error());
      out.push_back(std::move(value).value());
    }
  }
  return out;
}

template <class T, class Read>
Result<std::optional<T>> first_row(Connection& c, std::string_view sql, std::span<const SqlValue> values, Read read) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return std::optional<T>{};
  auto value = read(*stmt);
  if (!value) return fail(std::move(value).error());
  return std::optional<T>(std::move(value).value());
}

// A named column read as T; a missing column is a database error.
template <class T>
Result<T> get(const Statement& stmt, std::string_view name) {
  const int i = column(stmt, name);
  if (i < 0) return fail(AgentError::database("no such column: " + std::string(name)));
  return stmt.get<T>(i);
}

inline SqlValue opt_text(const std::optional<std::string>& v) {
  return v ? SqlValue(*v) : SqlValue(std::monostate{});
}
inline Blob blob(std::span<const std::uint8_t> bytes) { return Blob(bytes.begin(), bytes.end()); }

}  // namespace tavrel::agent::sql
