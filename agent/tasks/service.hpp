#pragma once
// The user's personal task list: to-dos, events and reminders in `tasks`, with every edit recorded
// in `task_updates`. The dispatcher's task tools and the memory extraction create and change tasks
// through it.
//
// Shared by every task; each operation runs its statements on the blocking pool under the database
// lock (an update or a completion as one transaction). Times come from the clock given at
// construction, in whole Unix seconds.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent::tasks {

// One row of `tasks`, in the column order every read selects.
struct Task {
  std::string task_id;
  std::string title;
  std::optional<std::string> description;
  std::string task_type;
  std::string priority;
  std::string status;
  std::optional<std::int64_t> due_date;
  std::optional<std::int64_t> start_at;
  std::optional<std::int64_t> end_at;
  std::optional<std::int64_t> reminder_at;
  std::optional<std::string> contact_id;
  std::optional<std::string> group_id;
  std::optional<std::string> assigned_to;
  std::optional<std::string> source_message_id;
  std::optional<std::string> parent_task_id;
  std::string tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> completed_at;
};

// What update_task changes: an absent field is left as it is (no field can be cleared).
struct TaskChanges {
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> priority;
  std::optional<std::string> status;
  std::optional<std::string> assigned_to;
  std::optional<std::int64_t> due_date;
};

inline constexpr std::uint32_t kDefaultTaskListLimit = 50;

class TaskService {
 public:
  TaskService(std::shared_ptr<Database> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  // Newest created first, at most `limit` (50 when absent). Both filters compare exactly; the
  // status is not checked against the known words.
  boost::asio::awaitable<Result<std::vector<Task>>> list_tasks(std::optional<std::string> status,
                                                               std::optional<std::string> contact_id,
                                                               std::optional<std::uint32_t> limit);

  // A new "todo" task, read back. Task "invalid task_type: {}" / "invalid priority: {}" before any
  // database access; Database on a failing insert (an unknown contact is a foreign-key error).
  boost::asio::awaitable<Result<Task>> create_task(std::string title, std::optional<std::string> description,
                                                   std::optional<std::string> task_type,
                                                   std::optional<std::string> priority,
                                                   std::optional<std::int64_t> due_date,
                                                   std::optional<std::string> contact_id,
                                                   std::optional<std::string> group_id);

  // Writes the present fields and one audit row each (changed by "system"), all in one
  // transaction, and reads the task back. Task "invalid priority: {}" / "invalid status: {}"
  // before any read; NotFound "task not found: {}". No present field: the task as read, untouched.
  // A status set to "done" here leaves completed_at as it was.
  boost::asio::awaitable<Result<Task>> update_task(std::string task_id, TaskChanges changes);

  boost::asio::awaitable<Result<std::optional<Task>>> get_task(std::string task_id);

  // Marks the task done with its completion time and one audit row, in one transaction, so a
  // failing audit leaves the task as it was. Already done: returned unchanged. NotFound "task not
  // found: {}"; Task "cannot complete a cancelled task".
  boost::asio::awaitable<Result<Task>> complete_task(std::string task_id);

 private:
  std::int64_t now() const;
  // The task as stored after a write; Task `missing` when the row is gone.
  boost::asio::awaitable<Result<Task>> read_back(std::string task_id, const char* missing);

  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
};

}  // namespace tavrel::agent::tasks
