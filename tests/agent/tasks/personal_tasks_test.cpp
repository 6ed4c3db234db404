/*
 * Runs the personal task service against a real agent.db in a temporary directory, with a clock
 * that moves only when a test advances it. The fixture opens the core, builds the service on the
 * core's database and clock, and adds contact "c1". Tests call the service's coroutines through
 * run, which blocks until each finishes, and use raw SQL to set up states the service does not
 * write itself or to read what it stored. Because time stands still between advances, timestamps
 * in tasks and audit rows can be compared exactly.
 */
#include "agent/tasks/service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_core.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::test {
namespace personal_tasks_test {

using agent::AgentErrorKind;
using agent::Result;
using agent::tasks::Task;
using agent::tasks::TaskChanges;
using namespace std::chrono_literals;

// Changes with one text field set.
TaskChanges change(std::optional<std::string> TaskChanges::*field, std::string value) {
  TaskChanges changes;
  // Every other field stays absent, so an update built from this touches one column:
  // change(&TaskChanges::status, "blocked") asks for a new status and nothing else.
  changes.*field = std::move(value);
  return changes;
}

// A task service over a real agent.db on a manual clock, with one contact "c1".
class PersonalTasks : public ::testing::Test {
 protected:
  PersonalTasks() {
    agent::SpawnContext spawn;
    // The core gets the address of the fixture's clock, so advancing clock_ in a test also moves
    // the time the core sees.
    spawn.clock = &clock_;
    auto opened = agent::AgentCore::open(dir_.path() / "agent.db", keystore_, false, spawn);
    if (!opened) {
      ADD_FAILURE() << opened.error().display();
      // A fatal gtest assertion cannot be used in a constructor, and the lines below dereference
      // the opened core, so the process stops here after recording the reason.
      std::abort();
    }
    core_ = std::move(*opened);
    service_.emplace(core_->db, clock_);
    // Tasks refer to contacts by foreign key, so a task for "c1" can be stored only once this row
    // exists.
    sql("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)");
  }

  // Drives a service coroutine to its end on the fixture's runtime and hands back its result, so
  // the tests read as plain sequential code.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return block_on(runtime_, std::move(op));
  }

  // Creates a task with only a title and perhaps a contact, leaving the rest to the defaults. The
  // arguments passed on are title, description, type, priority, due date, contact and group. A
  // failure is recorded and an empty Task returned, so the calling test keeps running.
  Task create(const std::string& title, std::optional<std::string> contact = std::nullopt) {
    auto made = run(service_->create_task(title, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                         std::move(contact), std::nullopt));
    EXPECT_TRUE(made) << made.error().display();
    return made ? *made : Task{};
  }

  // The error's display, or "ok".
  template <class T>
  static std::string error_of(const Result<T>& r) {
    return r ? std::string("ok") : r.error().display();
  }

  // The assertion returns only from this helper: after a failed statement the test is marked as
  // failed but its next lines still run.
  void sql(const std::string& statement) {
    auto done = core_->db->with_connection([&](agent::Connection& c) { return c.exec_batch(statement); });
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }

  std::int64_t count(const std::string& query) {
    return core_->db->with_connection([&](agent::Connection& c) {
      // With no row the answer is -1, which no COUNT can give.
      return c.query_value<std::int64_t>(query).value().value_or(-1);
    });
  }

  // The task's audit rows in the order written: "field|old|new|changed_by|created_at", NULL as "-".
  std::vector<std::string> audit(const std::string& task_id) {
    std::vector<std::string> out;
    auto read = core_->db->with_connection([&](agent::Connection& c) -> Result<void> {
      // Joining with NULL gives NULL in SQLite, hence the coalesce around each column that may be
      // empty. Rows from one update share their created_at, so only the rowid can tell the order
      // in which they were written.
      auto stmt = c.prepare(
          "SELECT field_changed || '|' || coalesce(old_value, '-') || '|' || coalesce(new_value, '-') || '|' || "
          "coalesce(changed_by, '-') || '|' || created_at FROM task_updates WHERE task_id = ?1 ORDER BY rowid");
      if (!stmt) return agent::fail(stmt.error());
      const agent::SqlValue key[] = {task_id};
      if (auto b = stmt->bind_all(key); !b) return agent::fail(b.error());
      for (;;) {
        auto row = stmt->step();
        if (!row) return agent::fail(row.error());
        // A successful step without a row marks the end of the result, and this return is the
        // loop's only way out without an error.
        if (!*row) return {};
        out.push_back(stmt->get<std::string>(0).value());
      }
    });
    EXPECT_TRUE(read) << read.error().display();
    return out;
  }

  std::int64_t now() { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

  // Members are destroyed in reverse order: the service goes first, then the core, and the clock
  // and directory last. Keep the clock and the directory above the core that uses them.
  TempDir dir_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  std::shared_ptr<InMemoryKeyStore> keystore_ = std::make_shared<InMemoryKeyStore>();
  std::shared_ptr<agent::AgentCore> core_;
  std::optional<agent::tasks::TaskService> service_;  // made once the core is open
};

TEST_F(PersonalTasks, CreateAppliesDefaultsAndReadsAllNineteenColumnsBack) {
  auto made = run(service_->create_task("buy milk", std::string("2l"), std::nullopt, std::nullopt, std::int64_t{-5},
                                       std::string("c1"), std::string("g")));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_EQ(made->task_id.size(), 36u);
  EXPECT_EQ(made->title, "buy milk");
  EXPECT_EQ(made->description, "2l");
  EXPECT_EQ(made->task_type, "task");
  EXPECT_EQ(made->priority, "medium");
  EXPECT_EQ(made->status, "todo");
  // A due date before 1970 is stored as given; no range is imposed on it.
  EXPECT_EQ(made->due_date, -5);
  EXPECT_EQ(made->contact_id, "c1");
  EXPECT_EQ(made->group_id, "g");
  EXPECT_EQ(made->tags, "[]");
  EXPECT_EQ(made->created_at, now());
  EXPECT_EQ(made->updated_at, made->created_at);
  EXPECT_FALSE(made->start_at || made->end_at || made->reminder_at || made->assigned_to || made->source_message_id ||
               made->parent_task_id || made->completed_at);
  // Creating a task leaves no audit row; the trail starts with the first change.
  EXPECT_TRUE(audit(made->task_id).empty());

  // Columns the service never writes are still read back, in their places.
  sql("UPDATE tasks SET start_at = 1, end_at = 2, reminder_at = 3, assigned_to = 'me', source_message_id = 'm1', "
      "tags = '[\"x\"]', completed_at = 4 WHERE task_id = '" + made->task_id + "'");
  auto read = run(service_->get_task(made->task_id));
  ASSERT_TRUE(read && *read);
  // Two layers are unwrapped here: the result of the read, then the optional that is empty for an
  // unknown id.
  const Task& t = **read;
  // Four different numbers were stored, so two time columns swapped in the read would show up
  // here.
  EXPECT_EQ(std::make_tuple(t.start_at, t.end_at, t.reminder_at, t.completed_at),
            std::make_tuple(std::optional<std::int64_t>(1), std::optional<std::int64_t>(2),
                            std::optional<std::int64_t>(3), std::optional<std::int64_t>(4)));
  EXPECT_EQ(t.assigned_to, "me");
  EXPECT_EQ(t.source_message_id, "m1");
  EXPECT_EQ(t.tags, "[\"x\"]");

  // An unknown id is a successful read with nothing in it, not an error. Updating or completing
  // such an id does fail, with "not found".
  auto missing = run(service_->get_task("nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(PersonalTasks, CreateRefusalsWriteNothing) {
  struct Case {
    std::optional<std::string> task_type;
    std::optional<std::string> priority;
    std::optional<std::string> contact;
    std::string error;
  };
  // Words are matched with case, and an empty type counts as a wrong word, not as an absent one.
  // The unknown contact passes the service's word checks and is turned down by the database's
  // foreign key, hence the different error prefix.
  const Case cases[] = {
      {std::nullopt, std::string("Urgent"), std::nullopt, "task: invalid priority: Urgent"},
      {std::string("Event"), std::nullopt, std::nullopt, "task: invalid task_type: Event"},
      {std::string(""), std::string("high"), std::nullopt, "task: invalid task_type: "},
      {std::nullopt, std::nullopt, std::string("nobody"), "database: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    auto made = run(service_->create_task("t", std::nullopt, c.task_type, c.priority, std::nullopt, c.contact,
                                         std::nullopt));
    EXPECT_EQ(error_of(made), c.error);
  }
  // This covers the foreign key case as well: the refused insert leaves no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
  // All twelve pairs of type and priority are accepted and come back unchanged.
  for (const char* type : {"task", "event", "reminder"}) {
    for (const char* priority : {"low", "medium", "high", "urgent"}) {
      auto made = run(service_->create_task("t", std::nullopt, std::string(type), std::string(priority), std::nullopt,
                                           std::nullopt, std::nullopt));
      ASSERT_TRUE(made) << made.error().display();
      EXPECT_EQ(made->task_type + "/" + made->priority, std::string(type) + "/" + priority);
    }
  }
}

TEST_F(PersonalTasks, ListFiltersNewestFirstWithinTheLimit) {
  std::vector<std::string> ids;  // oldest first
  // 51 tasks are one more than the default limit of 50. Even numbers belong to "c1", odd ones to
  // nobody, and the one-second steps give each task its own creation time, so newest first has a
  // single right answer.
  for (int i = 0; i < 51; ++i) {
    ids.push_back(create("t" + std::to_string(i), i % 2 == 0 ? std::optional<std::string>("c1") : std::nullopt)
                      .task_id);
    clock_.advance(1s);
  }
  sql("UPDATE tasks SET status = 'done' WHERE title IN ('t50', 't49', 't48')");

  // Collects titles, which carry the running number, so an expected list shows directly which
  // tasks came back and in what order.
  auto ids_of = [&](std::optional<std::string> status, std::optional<std::string> contact,
                    std::optional<std::uint32_t> limit) {
    std::vector<std::string> out;
    auto listed = run(service_->list_tasks(std::move(status), std::move(contact), limit));
    EXPECT_TRUE(listed) << listed.error().display();
    if (listed) {
      for (const auto& t : *listed) out.push_back(t.title);
    }
    return out;
  };
  // With no limit given, t50 down to t1 are returned and the oldest, t0, falls off.
  const auto by_default = ids_of(std::nullopt, std::nullopt, std::nullopt);
  ASSERT_EQ(by_default.size(), 50u);
  EXPECT_EQ(by_default.front(), "t50");
  EXPECT_EQ(by_default.back(), "t1");
  EXPECT_EQ(ids_of(std::nullopt, std::nullopt, 51u).size(), 51u);
  // Zero is taken literally as no rows, not as a request for the default.
  EXPECT_TRUE(ids_of(std::nullopt, std::nullopt, 0u).empty());
  // The status filter is compared exactly, and an unknown word simply matches nothing; unlike in
  // create or update, it is not refused.
  EXPECT_TRUE(ids_of(std::string("TODO"), std::nullopt, std::nullopt).empty());
  EXPECT_EQ(ids_of(std::string("done"), std::nullopt, std::nullopt), (std::vector<std::string>{"t50", "t49", "t48"}));
  // t49 is done too, but as an odd number it has no contact.
  EXPECT_EQ(ids_of(std::string("done"), std::string("c1"), std::nullopt), (std::vector<std::string>{"t50", "t48"}));
  EXPECT_EQ(ids_of(std::nullopt, std::string("c1"), 3u), (std::vector<std::string>{"t50", "t48", "t46"}));
  // The limit applies after the filters: t50 and t48 are done and so drop out, and the two newest
  // left for "c1" are t46 and t44.
  EXPECT_EQ(ids_of(std::string("todo"), std::string("c1"), 2u), (std::vector<std::string>{"t46", "t44"}));
  EXPECT_TRUE(ids_of(std::string("no such"), std::string("c1"), std::nullopt).empty());
}

TEST_F(PersonalTasks, UpdateWritesPresentFieldsAndOneAuditRowEach) {
  const Task t = create("call bob");
  // The clock has not moved since the task was created, so this is also its created_at.
  const std::int64_t created = now();
  clock_.advance(10s);

  // Same title, due date from NULL, and a status: all three audited, in field order.
  TaskChanges changes;
  // A field counts as changed because it is present, not because its value differs, so this title
  // gets an audit row with equal old and new text.
  changes.title = "call bob";
  changes.status = "cancelled";
  changes.due_date = 1'800'000'000;
  auto updated = run(service_->update_task(t.task_id, changes));
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ(updated->status, "cancelled");
  EXPECT_EQ(updated->due_date, 1'800'000'000);
  EXPECT_EQ(updated->updated_at, created + 10);
  EXPECT_EQ(updated->created_at, created);
  // Cancelling ends the task without completing it, so no completion time is set.
  EXPECT_FALSE(updated->completed_at);
  const std::string at = std::to_string(created + 10);
  EXPECT_EQ(audit(t.task_id), (std::vector<std::string>{"title|call bob|call bob|system|" + at,
                                                        "status|todo|cancelled|system|" + at,
                                                        "due_date|-|1800000000|system|" + at}));

  // Every field at once: the parameters line up with their columns; the old due date is its decimal text.
  clock_.advance(1s);
  // The values are positional: title, description, priority, status, assignee, due date. The audit
  // rows are expected in the same order.
  TaskChanges all{std::string("T"), std::string("D"), std::string("urgent"), std::string("done"), std::string("ann"),
                  std::int64_t{-7}};
  auto second = run(service_->update_task(t.task_id, all));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(std::make_tuple(second->title, *second->description, second->priority, second->status,
                            *second->assigned_to, *second->due_date),
            std::make_tuple(std::string("T"), std::string("D"), std::string("urgent"), std::string("done"),
                            std::string("ann"), std::int64_t{-7}));
  EXPECT_FALSE(second->completed_at) << "only a completion sets completed_at";
  const auto rows = audit(t.task_id);
  // Three rows from the first update plus six from this one.
  ASSERT_EQ(rows.size(), 9u);
  const std::string at2 = std::to_string(created + 11);
  // Skips the first update's three rows. The old values are those it left behind, such as
  // "cancelled" and 1800000000, while the description and assignee were still NULL.
  EXPECT_EQ(std::vector<std::string>(rows.begin() + 3, rows.end()),
            (std::vector<std::string>{"title|call bob|T|system|" + at2, "description|-|D|system|" + at2,
                                      "priority|medium|urgent|system|" + at2, "status|cancelled|done|system|" + at2,
                                      "assigned_to|-|ann|system|" + at2, "due_date|1800000000|-7|system|" + at2}));

  // Nothing present: the task as it stands, updated_at untouched, nothing written.
  clock_.advance(1s);
  // An empty change set works as a read: the clock is at created + 12, yet updated_at stays at
  // created + 11.
  auto untouched = run(service_->update_task(t.task_id, TaskChanges{}));
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->updated_at, created + 11);
  EXPECT_EQ(audit(t.task_id).size(), 9u);
}

TEST_F(PersonalTasks, UpdateRefusals) {
  const Task t = create("x");
  struct Case {
    std::string task_id;
    TaskChanges changes;
    std::string error;
  };
  // Status words must match to the letter, so "canceled" with one l is refused. The last case
  // shows that even an empty change set looks the task up and reports an unknown id.
  const Case cases[] = {
      {t.task_id, change(&TaskChanges::status, "canceled"), "task: invalid status: canceled"},
      {t.task_id, change(&TaskChanges::priority, "High"), "task: invalid priority: High"},
      // The words are checked before the task is looked up.
      {"nope", change(&TaskChanges::status, "blocked"), "task: invalid status: blocked"},
      {"nope", change(&TaskChanges::title, "y"), "not found: task not found: nope"},
      {"nope", TaskChanges{}, "not found: task not found: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(run(service_->update_task(c.task_id, c.changes))), c.error);
  // None of the refused updates to the existing task left an audit row.
  EXPECT_TRUE(audit(t.task_id).empty());
}

TEST_F(PersonalTasks, CompleteOnceThenUnchanged) {
  const Task t = create("x");
  clock_.advance(5s);
  auto done = run(service_->complete_task(t.task_id));
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(done->status, "done");
  EXPECT_EQ(done->completed_at, now());
  EXPECT_EQ(done->updated_at, now());
  const std::string at = std::to_string(now());
  // Completion records no author, so changed_by is NULL and shows as "-", whereas update_task
  // writes "system".
  EXPECT_EQ(audit(t.task_id), (std::vector<std::string>{"status|todo|done|-|" + at}));

  clock_.advance(5s);
  // Completing a finished task succeeds and returns it as stored. Five seconds have passed, so a
  // second write would show in either timestamp or as another audit row.
  auto again = run(service_->complete_task(t.task_id));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->completed_at, done->completed_at);
  EXPECT_EQ(again->updated_at, done->updated_at);
  EXPECT_EQ(audit(t.task_id).size(), 1u);

  const Task cancelled = create("y");
  ASSERT_TRUE(run(service_->update_task(cancelled.task_id, change(&TaskChanges::status, "cancelled"))));
  // A cancelled task is refused with an error, unlike a finished one, and the read below confirms
  // that its status stays "cancelled".
  EXPECT_EQ(error_of(run(service_->complete_task(cancelled.task_id))), "task: cannot complete a cancelled task");
  EXPECT_EQ((*run(service_->get_task(cancelled.task_id)))->status, "cancelled");
  EXPECT_EQ(error_of(run(service_->complete_task("nope"))), "not found: task not found: nope");
}

TEST_F(PersonalTasks, FailingAuditLeavesTheTaskAsItWas) {
  const Task t = create("x");
  clock_.advance(5s);
  // The trigger makes every insert into task_updates fail. ABORT undoes only the failing statement
  // and leaves an open transaction open, so it would not by itself take back a task row already
  // changed.
  sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON task_updates BEGIN SELECT RAISE(ABORT, 'audit refused'); END");

  EXPECT_EQ(error_of(run(service_->complete_task(t.task_id))), "database: audit refused");
  EXPECT_EQ(error_of(run(service_->update_task(t.task_id, change(&TaskChanges::title, "y")))),
            "database: audit refused");
  auto stored = run(service_->get_task(t.task_id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->status, "todo");
  EXPECT_EQ((*stored)->title, "x");
  EXPECT_FALSE((*stored)->completed_at);
  // The clock moved five seconds before the failed calls, so a task change that slipped through
  // would also show as a later updated_at.
  EXPECT_EQ((*stored)->updated_at, t.updated_at);
}

TEST_F(PersonalTasks, ANullInARequiredTextColumnFailsTheRead) {
  const Task t = create("x");
  // The table itself accepts NULL here, so the missing value is noticed only when the row is read
  // into a Task.
  sql("UPDATE tasks SET tags = NULL WHERE task_id = '" + t.task_id + "'");
  auto read = run(service_->get_task(t.task_id));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), AgentErrorKind::kDatabase);
  // One unreadable row fails the whole list; it is neither skipped nor returned with empty tags.
  auto listed = run(service_->list_tasks(std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), AgentErrorKind::kDatabase);
}

}  // namespace personal_tasks_test
}  // namespace tavrel::test
