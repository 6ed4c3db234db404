/*
 * Lists, creates, updates and completes tasks in SQLite, with audit rows for updates and
 * completions. Creating and updating check their input before they touch the database, and each
 * operation is a coroutine that awaits its database job. The writes end by reading the task back,
 * so the caller gets the stored row rather than one assembled in memory. An update is first turned
 * into a plan that holds the SET clauses, their parameters and the audit rows, and is then carried
 * out in one transaction.
 */
#include "agent/tasks/service.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <type_traits>

#include "agent/storage/sql_rows.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::tasks {

namespace {

// One macro serves all five selects, because read_task reads by position: a column added or moved
// here must be added or moved there too.
#define TAVREL_TASK_COLUMNS                                                                                      \
  "SELECT task_id, title, description, task_type, priority, status, due_date, start_at, end_at, reminder_at, " \
  "contact_id, group_id, assigned_to, source_message_id, parent_task_id, tags, created_at, updated_at, "        \
  "completed_at"

constexpr std::string_view kSelectById = TAVREL_TASK_COLUMNS " FROM tasks WHERE task_id = ?1";
constexpr std::string_view kListAll = TAVREL_TASK_COLUMNS " FROM tasks ORDER BY created_at DESC LIMIT ?1";
constexpr std::string_view kListByContact =
    TAVREL_TASK_COLUMNS " FROM tasks WHERE contact_id = ?1 ORDER BY created_at DESC LIMIT ?2";
constexpr std::string_view kListByStatus =
    TAVREL_TASK_COLUMNS " FROM tasks WHERE status = ?1 ORDER BY created_at DESC LIMIT ?2";
// The limit is the last parameter in each list query; list_tasks pushes status, contact and limit
// in that order to match.
constexpr std::string_view kListByBoth =
    TAVREL_TASK_COLUMNS " FROM tasks WHERE status = ?1 AND contact_id = ?2 ORDER BY created_at DESC LIMIT ?3";

#undef TAVREL_TASK_COLUMNS

SqlValue opt_int(const std::optional<std::int64_t>& v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

bool is_one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed) {
    if (v == a) return true;
  }
  return false;
}

bool known_priority(std::string_view v) { return is_one_of(v, {"low", "medium", "high", "urgent"}); }
bool known_status(std::string_view v) { return is_one_of(v, {"todo", "in_progress", "done", "cancelled"}); }

AgentError task_error(std::string text) { return AgentError(AgentErrorKind::kTask, std::move(text)); }
AgentError task_not_found(const std::string& task_id) { return AgentError::not_found("task not found: " + task_id); }

// Fills `task` from the row in the column order of the selects; a NULL in a non-null field (or any
// other type mismatch) fails the row.
Result<void> read_task(const Statement& s, Task& task) {
  int column = 0;
  std::optional<AgentError> failure;
  // Reads the next column with the getter for the field's own type. After a failure the remaining
  // columns are still read, but only the first error is kept, so the message names the first bad
  // column.
  auto take = [&](auto& field) {
    using Field = std::remove_reference_t<decltype(field)>;
    auto value = s.get<Field>(column++);
    if (!value) {
      if (!failure) failure = std::move(value).error();
      return;
    }
    field = std::move(value).value();
  };
  take(task.task_id);
  take(task.title);
  take(task.description);
  take(task.task_type);
  take(task.priority);
  take(task.status);
  take(task.due_date);
  take(task.start_at);
  take(task.end_at);
  take(task.reminder_at);
  take(task.contact_id);
  take(task.group_id);
  take(task.assigned_to);
  take(task.source_message_id);
  take(task.parent_task_id);
  take(task.tags);
  take(task.created_at);
  take(task.updated_at);
  take(task.completed_at);
  if (failure) return fail(std::move(*failure));
  return {};
}

Result<Task> read_task_row(const Statement& s) {
  Task task;
  if (auto read = read_task(s, task); !read) return fail(std::move(read).error());
  return task;
}

Result<std::optional<Task>> select_task(Connection& c, const std::string& task_id) {
  const SqlValue key[] = {task_id};
  return sql::first_row<Task>(c, kSelectById, key, read_task_row);
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace service_detail {

// One audit row of an update: the column, its value before (NULL when it was NULL) and after.
struct AuditRow {
  // A view, so it must point to text that outlives the plan; plan_update passes string literals,
  // which stay valid while the coroutine waits.
  std::string_view field;
  std::optional<std::string> old_value;
  std::string new_value;
};

}  // namespace service_detail

namespace {

using service_detail::AuditRow;

// Audit values are bound as text, so a date becomes its decimal digits; a missing one stays NULL.
std::optional<std::string> decimal(const std::optional<std::int64_t>& v) {
  return v ? std::optional<std::string>(std::to_string(*v)) : std::nullopt;
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace service_detail {

// The UPDATE's assignments and parameters after "updated_at = ?1", and the audit rows, in the
// order title, description, priority, status, assigned_to, due_date.
struct UpdatePlan {
  std::vector<std::string> assignments{"updated_at = ?1"};
  std::vector<SqlValue> values;
  std::vector<AuditRow> audit;

  // Pushes the value first, so that values.size() is already its parameter number. With the
  // timestamp as ?1, a change of title and status gives "title = ?2" and "status = ?3". The column
  // name goes into the SQL text itself, so it must be a fixed name and never input.
  void add(std::string_view column, SqlValue value, std::optional<std::string> old_value, std::string new_value) {
    values.push_back(std::move(value));
    assignments.push_back(fmt::format("{} = ?{}", column, values.size()));
    audit.push_back(AuditRow{column, std::move(old_value), std::move(new_value)});
  }
};

}  // namespace service_detail

namespace {

using service_detail::UpdatePlan;

// Adds the fields in a fixed order, so the same combination yields the same SQL text. A field that
// is given is written and audited even if its value equals the current one.
UpdatePlan plan_update(const Task& current, const TaskChanges& changes, std::int64_t now) {
  UpdatePlan plan;
  // Has to come first: the plan's opening assignment already refers to ?1.
  plan.values.push_back(now);
  if (changes.title) plan.add("title", *changes.title, current.title, *changes.title);
  if (changes.description) plan.add("description", *changes.description, current.description, *changes.description);
  if (changes.priority) plan.add("priority", *changes.priority, current.priority, *changes.priority);
  if (changes.status) plan.add("status", *changes.status, current.status, *changes.status);
  if (changes.assigned_to) plan.add("assigned_to", *changes.assigned_to, current.assigned_to, *changes.assigned_to);
  if (changes.due_date) {
    plan.add("due_date", *changes.due_date, decimal(current.due_date), std::to_string(*changes.due_date));
  }
  return plan;
}

// Tests the same six fields as plan_update. A field added there but not here would be dropped when
// it is the only change, since update_task returns early.
bool no_change(const TaskChanges& c) {
  return !c.title && !c.description && !c.priority && !c.status && !c.assigned_to && !c.due_date;
}

}  // namespace

std::int64_t TaskService::now() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

boost::asio::awaitable<Result<std::vector<Task>>> TaskService::list_tasks(std::optional<std::string> status,
                                                                          std::optional<std::string> contact_id,
                                                                          std::optional<std::uint32_t> limit) {
  // A limit of 0 is kept and yields an empty list; only a missing one takes the default.
  const auto count = static_cast<std::int64_t>(limit.value_or(kDefaultTaskListLimit));
  std::string_view statement = kListAll;
  std::vector<SqlValue> values;
  if (status) values.emplace_back(*status);
  if (contact_id) values.emplace_back(*contact_id);
  values.emplace_back(count);
  // Both filters are tested before either alone. The chosen text must use as many parameters as
  // were pushed: with only a status, the status is ?1 and the limit ?2.
  if (status && contact_id) {
    statement = kListByBoth;
  } else if (status) {
    statement = kListByStatus;
  } else if (contact_id) {
    statement = kListByContact;
  }
  // The lambda refers to this coroutine's locals, which live in its frame until the awaited job
  // has finished.
  auto job = sql::on_db_owned(db_, [&](Connection& c) {
    // The last argument is capped at 64 while the SQL limit keeps the full count: 20 passes as 20,
    // 1000 as 64.
    return sql::rows<Task>(c, statement, values, read_task, static_cast<std::size_t>(std::min<std::int64_t>(count, 64)));
  });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<Task>> TaskService::create_task(std::string title, std::optional<std::string> description,
                                                              std::optional<std::string> task_type,
                                                              std::optional<std::string> priority,
                                                              std::optional<std::int64_t> due_date,
                                                              std::optional<std::string> contact_id,
                                                              std::optional<std::string> group_id) {
  // Missing type and priority become "task" and "medium" before the check against the allowed
  // words, so an empty string is refused rather than defaulted.
  const std::string type = task_type.value_or("task");
  if (!is_one_of(type, {"task", "event", "reminder"})) co_return fail(task_error("invalid task_type: " + type));
  const std::string prio = priority.value_or("medium");
  if (!known_priority(prio)) co_return fail(task_error("invalid priority: " + prio));

  std::string task_id = base::uuid_v7().to_string();
  const std::int64_t created = now();
  // The order follows ?1 to ?10 of the INSERT. The creation time is bound once and used twice
  // through ?10, so created_at and updated_at start equal.
  const std::vector<SqlValue> values{task_id,           std::move(title),         sql::opt_text(description),
                                     type,              prio,                     std::string("todo"),
                                     opt_int(due_date), sql::opt_text(contact_id), sql::opt_text(group_id),
                                     created};
  auto insert = sql::on_db_owned(db_, [&values](Connection& c) {
    return c.execute_cached(
        "INSERT INTO tasks (task_id, title, description, task_type, priority, status, due_date, contact_id, group_id, "
        "tags, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, '[]', ?10, ?10)",
        values);
  });
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return fail(std::move(inserted).error());
  co_return co_await read_back(std::move(task_id), "failed to read back created task");
}

boost::asio::awaitable<Result<Task>> TaskService::update_task(std::string task_id, TaskChanges changes) {
  if (changes.priority && !known_priority(*changes.priority)) {
    co_return fail(task_error("invalid priority: " + *changes.priority));
  }
  if (changes.status && !known_status(*changes.status)) {
    co_return fail(task_error("invalid status: " + *changes.status));
  }
  // The current row serves three ends: refusing an unknown id, answering when nothing changes, and
  // supplying the old values for the audit.
  auto current = co_await get_task(task_id);
  if (!current) co_return fail(std::move(current).error());
  if (!current->has_value()) co_return fail(task_not_found(task_id));
  // An empty change writes nothing, so updated_at stays and no audit row appears.
  if (no_change(changes)) co_return std::move(**current);

  // One timestamp serves the task and all its audit rows, so they agree.
  const std::int64_t changed_at = now();
  UpdatePlan plan = plan_update(**current, changes, changed_at);
  // The id goes in last, so its parameter number is the size of the list: with title and status
  // changed it is ?4.
  plan.values.emplace_back(task_id);
  const std::string update =
      fmt::format("UPDATE tasks SET {} WHERE task_id = ?{}", fmt::join(plan.assignments, ", "), plan.values.size());
  // An error from the UPDATE or from an audit insert is returned out of the job, so a task never
  // changes without its history.
  auto write = sql::in_transaction_owned(db_, [&](Connection& c) -> Result<void> {
    // At most one text per combination of fields, so the cache stays small.
    if (auto updated = c.execute_cached(update, plan.values); !updated) return fail(std::move(updated).error());
    for (const auto& row : plan.audit) {
      const SqlValue values[] = {base::uuid_v7().to_string(), task_id,        std::string(row.field),
                                 sql::opt_text(row.old_value), row.new_value, changed_at};
      auto inserted = c.execute_cached(
          "INSERT INTO task_updates (update_id, task_id, field_changed, old_value, new_value, changed_by, created_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 'system', ?6)",
          values);
      if (!inserted) return fail(std::move(inserted).error());
    }
    return {};
  });
  auto written = co_await std::move(write);
  if (!written) co_return fail(std::move(written).error());

  co_return co_await read_back(task_id, "task disappeared after update");
}

// Fetches the row after a write. Its absence is a task error with the caller's text, not a
// not-found, as the id was valid a moment ago. `missing` is held as a bare pointer across the
// wait, so it must be a literal or live as long.
boost::asio::awaitable<Result<Task>> TaskService::read_back(std::string task_id, const char* missing) {
  auto stored = co_await get_task(std::move(task_id));
  if (!stored) co_return fail(std::move(stored).error());
  if (!stored->has_value()) co_return fail(task_error(missing));
  co_return std::move(**stored);
}

boost::asio::awaitable<Result<std::optional<Task>>> TaskService::get_task(std::string task_id) {
  // task_id is a by-value parameter and so lives in the coroutine frame while the lambda refers to
  // it.
  auto job = sql::on_db_owned(db_, [&task_id](Connection& c) { return select_task(c, task_id); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<Result<Task>> TaskService::complete_task(std::string task_id) {
  auto current = co_await get_task(task_id);
  if (!current) co_return fail(std::move(current).error());
  if (!current->has_value()) co_return fail(task_not_found(task_id));
  const std::string previous_status = (*current)->status;
  // A cancelled task is refused, while one already done is returned unchanged: completing twice
  // keeps the first completed_at and adds no second audit row.
  if (previous_status == "cancelled") co_return fail(task_error("cannot complete a cancelled task"));
  if (previous_status == "done") co_return std::move(**current);

  const std::int64_t completed_at = now();
  // The status change and its audit row land together: a failing audit leaves the task untouched.
  auto write = sql::in_transaction_owned(db_, [&](Connection& c) -> Result<void> {
    // ?1 serves both completed_at and updated_at, so the two are equal after completion.
    const SqlValue update_values[] = {completed_at, task_id};
    auto updated = c.execute_cached(
        "UPDATE tasks SET status = 'done', completed_at = ?1, updated_at = ?1 WHERE task_id = ?2", update_values);
    if (!updated) return fail(std::move(updated).error());
    const SqlValue audit_values[] = {base::uuid_v7().to_string(), task_id,   std::string("status"),
                                     previous_status,             std::string("done"), now()};
    auto inserted = c.execute_cached(
        "INSERT INTO task_updates (update_id, task_id, field_changed, old_value, new_value, created_at) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6)",
        audit_values);
    if (!inserted) return fail(std::move(inserted).error());
    return {};
  });
  auto written = co_await std::move(write);
  if (!written) co_return fail(std::move(written).error());

  co_return co_await read_back(task_id, "task disappeared after complete");
}

}  // namespace tavrel::agent::tasks
