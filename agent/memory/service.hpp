#pragma once
// The friend-memory store: remembered statements about each contact (the memory extraction adds
// them; its tasks go to tasks::TaskService), per-contact profiles (read only: they arrive with a
// backup restore) and dated events the memory tools add.
//
// Shared by every task; each operation runs one statement on the blocking pool under the
// database lock. Times come from the clock given at construction.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent::memory {

struct FriendMemory {
  std::string memory_id;
  std::string contact_id;
  std::string memory_type;
  std::string content;
  double confidence = 0.5;
  std::string source_messages;  // JSON array text
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;
  bool operator==(const FriendMemory&) const = default;
};

struct FriendProfile {
  std::string contact_id;
  std::string interests;         // JSON list text
  std::string personality_tags;  // JSON list text
  std::optional<std::string> communication_style;
  std::optional<std::string> timezone_guess;
  double relationship_score = 0.5;
  std::string memory_tier;
  std::int64_t updated_at = 0;
  bool operator==(const FriendProfile&) const = default;
};

struct FriendEvent {
  std::string event_id;
  std::string contact_id;
  std::string event_type;
  std::string event_date;  // YYYY-MM-DD as given
  std::optional<std::string> recurrence;
  std::int64_t reminder_days = 1;
  std::optional<std::string> notes;
  std::int64_t created_at = 0;
  bool operator==(const FriendEvent&) const = default;
};

// Checks a YYYY-MM-DD date text: Memory "invalid date format: {} (expected YYYY-MM-DD)", "invalid
// year" / "invalid month" / "invalid day" (each field digits, optionally after one plus sign),
// "date out of range: {}" (years 1900-2100, months 1-12, days from 1), "invalid date: {} (month {}
// has at most {} days)" (Gregorian month lengths).
Result<void> validate_event_date(std::string_view date);

class MemoryService {
 public:
  MemoryService(std::shared_ptr<Database> db, const base::Clock& clock) : db_(std::move(db)), clock_(clock) {}

  // A new friend_memories row; its memory id. Memory "confidence must be 0.0-1.0, got {}" outside
  // that range (nothing written); Database on a failing insert.
  boost::asio::awaitable<Result<std::string>> add_memory(std::string contact_id, std::string memory_type,
                                                         std::string content, std::optional<double> confidence,
                                                         std::optional<std::string> source_messages,
                                                         std::optional<std::int64_t> expires_at);

  // The contact's profile row, or none. Database when a stored column has the wrong type.
  boost::asio::awaitable<Result<std::optional<FriendProfile>>> get_profile(std::string contact_id);

  // The contact's 100 most recently updated memories, newest first; with `memory_type`, only rows of
  // exactly that type (case-sensitive).
  boost::asio::awaitable<Result<std::vector<FriendMemory>>> list_memories(std::string contact_id,
                                                                          std::optional<std::string> memory_type);

  // A new friend_events row with the date text stored as given; its event id. The date is checked
  // first (validate_event_date), then `reminder_days` (absent: 1; negative: Memory
  // "reminder_days must be >= 0, got {}"); nothing is written on a failure.
  boost::asio::awaitable<Result<std::string>> add_event(std::string contact_id, std::string event_type,
                                                        std::string event_date, std::optional<std::string> recurrence,
                                                        std::optional<std::int64_t> reminder_days,
                                                        std::optional<std::string> notes);

 private:
  const std::shared_ptr<Database> db_;
  const base::Clock& clock_;
};

}  // namespace tavrel::agent::memory
