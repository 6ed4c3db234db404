#pragma once
// Scheduled messages: a text for a contact sealed in `scheduled_messages` until its send_at comes,
// and the daemon's sweep that sends the due ones through the send use case every 30 seconds.
//
// schedule/cancel run in the tasks of tool calls and rely on the database's own serialisation.
// A ScheduledDispatcher belongs to the one sweep task; its sweeps run one at a time.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/core/error.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

class AgentCore;

inline constexpr std::int64_t kScheduledSweepSeconds = 30;
inline constexpr std::int64_t kScheduledPurgeAfterSeconds = 3600;

// The new schedule id. Messaging "missing contact_id"; Messaging "keystore unavailable: {}"; Crypto
// "aead encrypt failed"; the insert's Database error (an unknown contact fails on the foreign key).
// `send_at` is stored as given: a past, zero or negative time is due at the next sweep.
boost::asio::awaitable<Result<std::string>> schedule_message(AgentCore& core, std::string contact_id, std::string text,
                                                             std::int64_t send_at);
// Deletes the schedule while it is pending; the number of rows deleted (0 when the id names no
// pending schedule, which is no failure). Messaging "missing schedule_id".
boost::asio::awaitable<Result<std::uint64_t>> cancel_scheduled_message(AgentCore& core, std::string schedule_id);

class ScheduledDispatcher {
 public:
  explicit ScheduledDispatcher(AgentCore& core) : core_(core) {}

  // One sweep: sends every due pending schedule in send_at order, marks it 'sent' or 'failed', and
  // purges final rows an hour past their send_at and legacy 'cancelled' rows. A schedule whose
  // final mark could not be written is never sent again: its outcome is kept here and the mark
  // retried by later sweeps until it lands or finds no row.
  boost::asio::awaitable<void> sweep();

  // Schedules whose final mark is still to be written (for tests and diagnostics).
  std::size_t unwritten_marks() const { return unwritten_.size(); }

 private:
  struct Outcome {
    bool sent = false;
    std::string last_error;  // when failed
  };
  // Writes the final mark; on failure keeps the outcome for the next sweep and logs it.
  boost::asio::awaitable<void> mark(const std::string& schedule_id, const Outcome& outcome);
  boost::asio::awaitable<Result<std::uint64_t>> write_mark(const std::string& schedule_id, const Outcome& outcome);

  AgentCore& core_;
  std::map<std::string, Outcome> unwritten_;  // used only by the sweep task
};

// The sweep loop: a sweep at once, then one 30 seconds (on the core's clock) after each sweep
// ends, until `shutdown` is cancelled. The token is watched only while waiting.
boost::asio::awaitable<void> run_scheduled_dispatch(AgentCore& core, base::CancellationToken shutdown);

}  // namespace tavrel::agent
