#pragma once
// The friend-memory store the memory extraction writes to (its tasks go to tasks::TaskService).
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

}  // namespace tavrel::agent::memory
