// The personal task list, each row beside the store work it stands on, in the same run on the same data:
//   UpdateTask3Fields   TaskService::update_task of title, priority and status               <= 1.3x
//                       floor: two SELECTs by task_id plus one transaction with the UPDATE
//                       and three task_updates INSERTs
//   ListTasks50Of10k    TaskService::list_tasks with no filter, limit 50, over 10,000 tasks   <= 1.2x
//                       floor: the same SELECT stepping 50 rows of 19 columns, timed beside
//                       it in the same benchmark
// One agent.db in a tmpfs folder where there is one; the master key is held in memory. Each unit
// of database work runs on the blocking pool under the lock, as the service's do.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/tasks/service.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"
#include "bench/support/rows.hpp"
#include "bench/support/scratch.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace agent_task_personal_bench {

namespace agent = tavrel::agent;
using agent::Connection;
using agent::SqlValue;

constexpr int kTasks = 10'000;
constexpr int kAuditTrim = 3'000;  // update rounds between two trims of the audit table

constexpr std::string_view kSelectOne =
    "SELECT task_id, title, description, task_type, priority, status, due_date, start_at, end_at, reminder_at, "
    "contact_id, group_id, assigned_to, source_message_id, parent_task_id, tags, created_at, updated_at, "
    "completed_at FROM tasks WHERE task_id = ?1";
constexpr std::string_view kListAll =
    "SELECT task_id, title, description, task_type, priority, status, due_date, start_at, end_at, reminder_at, "
    "contact_id, group_id, assigned_to, source_message_id, parent_task_id, tags, created_at, updated_at, "
    "completed_at FROM tasks ORDER BY created_at DESC LIMIT ?1";

using tavrel::bench::check;

// Steps a cached statement over every row, touching each of its columns once.
agent::Result<int> step_all(Connection& c, std::string_view sql, std::span<const SqlValue> values) {
  auto stmt = c.prepare_cached(sql);
  if (!stmt) return agent::fail(std::move(stmt).error());
  if (auto bound = stmt->bind_all(values); !bound) return agent::fail(std::move(bound).error());
  int rows = 0;
  for (;;) {
    auto row = stmt->step();
    if (!row) return agent::fail(std::move(row).error());
    if (!*row) return rows;
    ++rows;
    sqlite3_stmt* raw = stmt->raw();
    for (int i = 0; i < 19; ++i) {
      if (sqlite3_column_type(raw, i) == SQLITE_INTEGER) {
        benchmark::DoNotOptimize(sqlite3_column_int64(raw, i));
      } else {
        benchmark::DoNotOptimize(sqlite3_column_text(raw, i));
        benchmark::DoNotOptimize(sqlite3_column_bytes(raw, i));
      }
    }
  }
}

// One core holding 10,000 tasks created a second apart, and the task the updates change.
class PersonalTaskWorld {
 public:
  PersonalTaskWorld() {
    tavrel::agent::SpawnContext spawn;
    spawn.clock = &clock_;
    auto opened = agent::AgentCore::open(dir_.path() / "agent.db", keystore_, false, spawn);
    check(opened.has_value(), "open the agent");
    core_ = std::move(*opened);
    service_ = std::make_unique<agent::tasks::TaskService>(core_->db, clock_);
    auto fill = core_->db->with_transaction([](Connection& c) -> agent::Result<void> {
      for (int i = 0; i < kTasks; ++i) {
        const SqlValue v[] = {tavrel::base::uuid_v7().to_string(), "task number " + std::to_string(i),
                              std::int64_t{1'700'000'000} + i};
        auto inserted = c.execute_cached(
            "INSERT INTO tasks (task_id, title, description, tags, created_at, updated_at) VALUES (?1, ?2, "
            "'a description of some length', '[]', ?3, ?3)",
            v);
        if (!inserted) return agent::fail(std::move(inserted).error());
      }
      return {};
    });
    check(fill.has_value(), "store the tasks");
    auto made = tavrel::test::block_on(runtime_, service_->create_task("the one updated", std::nullopt, std::nullopt,
                                                                       std::nullopt, std::nullopt, std::nullopt,
                                                                       std::nullopt));
    check(made.has_value(), "create the updated task");
    updated_id_ = made->task_id;
  }

  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return tavrel::test::block_on(runtime_, std::move(op));
  }

  agent::tasks::TaskService& service() { return *service_; }
  const std::string& updated_id() const { return updated_id_; }

  // Keeps the audit table from growing without bound across repetitions.
  void trim_audit() { check(core_->db->execute("DELETE FROM task_updates").has_value(), "trim the audit rows"); }

  // The floor of an update: read the task, write the row and three audit rows in one transaction,
  // read it back.
  boost::asio::awaitable<bool> update_floor(int round) {
    const SqlValue key[] = {updated_id_};
    auto read = [&key](Connection& c) { return step_all(c, kSelectOne, key); };
    auto before = co_await agent::sql::on_db(core_->db, read);
    const auto now = static_cast<std::int64_t>(clock_.unix_seconds_now());
    const std::string title = "title " + std::to_string(round);
    auto write = [&](Connection& c) -> agent::Result<void> {
      const SqlValue values[] = {now, title, std::string("high"), std::string("in_progress"), updated_id_};
      auto updated = c.execute_cached(
          "UPDATE tasks SET updated_at = ?1, title = ?2, priority = ?3, status = ?4 WHERE task_id = ?5", values);
      if (!updated) return agent::fail(std::move(updated).error());
      for (const char* field : {"title", "priority", "status"}) {
        const SqlValue audit[] = {tavrel::base::uuid_v7().to_string(), updated_id_, std::string(field),
                                  std::string("old"), std::string("new"), now};
        auto inserted = c.execute_cached(
            "INSERT INTO task_updates (update_id, task_id, field_changed, old_value, new_value, changed_by, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'system', ?6)",
            audit);
        if (!inserted) return agent::fail(std::move(inserted).error());
      }
      return {};
    };
    auto written = co_await agent::sql::in_transaction(core_->db, write);
    auto after = co_await agent::sql::on_db(core_->db, read);
    co_return before.has_value() && written.has_value() && after.has_value() && *after == 1;
  }

  boost::asio::awaitable<bool> list_floor() {
    const SqlValue limit[] = {std::int64_t{50}};
    auto read = [&limit](Connection& c) { return step_all(c, kListAll, limit); };
    auto rows = co_await agent::sql::on_db(core_->db, read);
    co_return rows.has_value() && *rows == 50;
  }

 private:
  tavrel::bench::ScratchDir dir_{"personal-task-bench"};  // first: removed after the core has closed its files
  tavrel::base::ManualClock clock_;
  tavrel::base::Runtime runtime_{2};
  std::shared_ptr<tavrel::test::InMemoryKeyStore> keystore_ = std::make_shared<tavrel::test::InMemoryKeyStore>();
  std::unique_ptr<agent::AgentCore> core_;
  std::unique_ptr<agent::tasks::TaskService> service_;
  std::string updated_id_;
};

PersonalTaskWorld& world() {
  static PersonalTaskWorld w;
  return w;
}

void BM_UpdateTask3Fields(benchmark::State& state) {
  auto& w = world();
  tavrel::bench::TidyEvery audit(state, kAuditTrim, [&w] { w.trim_audit(); });
  for (auto _ : state) {
    const int round = audit.next();
    agent::tasks::TaskChanges changes;
    changes.title = "title " + std::to_string(round);
    changes.priority = "high";
    changes.status = "in_progress";
    auto updated = w.run(w.service().update_task(w.updated_id(), std::move(changes)));
    if (!updated) {
      state.SkipWithError(updated.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(updated);
  }
}
BENCHMARK(BM_UpdateTask3Fields);

void BM_UpdateTask3FieldsFloor(benchmark::State& state) {
  auto& w = world();
  tavrel::bench::TidyEvery audit(state, kAuditTrim, [&w] { w.trim_audit(); });
  for (auto _ : state) {
    const int round = audit.next();
    if (!w.run(w.update_floor(round))) {
      state.SkipWithError("update floor failed");
      return;
    }
  }
}
BENCHMARK(BM_UpdateTask3FieldsFloor);

// The listing and its floor side by side (see run_sides_in_pairs): a listing is a few ms, and on a
// quiet machine five repetitions of each, measured apart, read 3.96-7.07 ms for the row against
// 4.01-4.84 for its floor (1.480), the slow ones in a spell that took the row's first four.
void BM_ListTasks50Of10k(benchmark::State& state) {
  auto& w = world();
  tavrel::bench::time_sides_in_pairs(
      state, "list_tasks or its floor failed",
      [&] {
        auto listed = w.run(w.service().list_tasks(std::nullopt, std::nullopt, std::nullopt));
        benchmark::DoNotOptimize(listed);
        return listed && listed->size() == 50;
      },
      [&] { return w.run(w.list_floor()); });
}
BENCHMARK(BM_ListTasks50Of10k)->Repetitions(11);

const tavrel::bench::RatioRegistration kUpdateRatio{{"BM_UpdateTask3Fields", "BM_UpdateTask3FieldsFloor", 1.3}};
const tavrel::bench::RatioRegistration kListRatio(tavrel::bench::paired_check("BM_ListTasks50Of10k", 1.2));

}  // namespace agent_task_personal_bench
