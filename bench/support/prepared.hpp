#pragma once
// A raw SQLite statement prepared once and reused, for the floors that step the sqlite3 API
// directly. A statement that does not prepare ends the benchmark with SQLite's own message: a
// floor that cannot run must not print a figure.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavrel::bench {

class Prepared {
 public:
  Prepared(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "floor statement: %s\n", sqlite3_errmsg(db));
      std::abort();
    }
  }
  ~Prepared() { sqlite3_finalize(stmt_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  // The statement, reset and unbound for its next use.
  sqlite3_stmt* begin() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return stmt_;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace tavrel::bench
