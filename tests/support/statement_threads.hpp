#pragma once
// Watches where a database's statements run: for each statement started while the watch lasts,
// whether its thread was one of a Runtime's I/O threads. A statement there stalls every task of
// that thread for as long as the database is busy.

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "agent/storage/database.hpp"
#include "base/runtime/runtime.hpp"

namespace tavrel::test {

class StatementThreads {
 public:
  explicit StatementThreads(agent::Database& db) : db_(db) {
    db_.with_connection(
        [this](agent::Connection& c) { sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &StatementThreads::seen, this); });
  }
  ~StatementThreads() {
    db_.with_connection([](agent::Connection& c) { sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr); });
  }
  StatementThreads(const StatementThreads&) = delete;
  StatementThreads& operator=(const StatementThreads&) = delete;

  // Texts of the statements seen so far.
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return all_;
  }
  // Texts of those that ran on a runtime I/O thread.
  std::vector<std::string> on_io_threads() const {
    std::lock_guard lock(mutex_);
    return on_io_;
  }

 private:
  static int seen(unsigned, void* self, void*, void* sql) {
    auto* me = static_cast<StatementThreads*>(self);
    std::lock_guard lock(me->mutex_);
    me->all_.emplace_back(static_cast<const char*>(sql));
    if (base::in_runtime()) me->on_io_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }

  agent::Database& db_;
  mutable std::mutex mutex_;
  std::vector<std::string> all_;    // guarded by mutex_
  std::vector<std::string> on_io_;  // guarded by mutex_
};

}  // namespace tavrel::test
