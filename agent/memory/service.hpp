#pragma once
// The stores the memory extraction writes to: friend memories and personal tasks.
//
// Shared by every task; each operation runs one statement on the blocking pool under the
// database lock. Times come from the clock given at construction.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent::memory {

class MemoryService {
 public:
  MemoryService(std::shared_ptr<Database> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  // A new friend_memories row; its memory id. Memory "confidence must be 0.0-1.0, got {}" outside
  // that range (nothing written); Database on a failing insert.
  boost::asio::awaitable<Result<std::string>> add_memory(std::string contact_id, std::string memory_type,
                                                         std::string content, std::optional<double> confidence,
                                                         std::optional<std::string> source_messages,
                                                         std::optional<std::int64_t> expires_at);

 private:
  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
};

struct Task {
  std::string task_id;
  std::string title;
  std::optional<std::string> description;
  std::string task_type;
  std::string priority;
  std::string status;
  std::optional<std::int64_t> due_date;
  std::optional<std::string> contact_id;
  std::optional<std::string> group_id;
  std::string tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

class TaskService {
 public:
  TaskService(std::shared_ptr<Database> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  // A new "todo" task, read back. Task "invalid task_type: {}" / "invalid priority: {}" before any
  // database access; Database on a failing insert (an unknown contact is a foreign-key error).
  boost::asio::awaitable<Result<Task>> create_task(std::string title, std::optional<std::string> description,
                                                   std::optional<std::string> task_type,
                                                   std::optional<std::string> priority,
                                                   std::optional<std::int64_t> due_date,
                                                   std::optional<std::string> contact_id,
                                                   std::optional<std::string> group_id);

 private:
  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
};

}  // namespace tavrel::agent::memory
