#pragma once
// OutboxService: the relay-side retry schedule of the outbox rows that the message store writes.
// It tells the relay client which rows are due and records what became of them: a counted attempt,
// a 30-second deferral after a send that no receipt has settled yet (every fourth in a row counts as
// an attempt), the end of a deferral streak, and a final give-up.
//
// Thread rule: one object per process, shared by every task. Each operation holds the database
// lock from its first statement to its commit, on the blocking pool, so a read and the update built
// from it never interleave with another statement of this process.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/services/messaging.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

inline constexpr std::int64_t kDeferAfterSendSeconds = 30;

struct RetryPolicy {
  std::int64_t base_delay_s = 5;
  std::int64_t max_delay_s = 3600;
  double jitter = 0.2;

  // Seconds until the next relay attempt after `attempts` counted ones: base·2^min(attempts,10)
  // capped at the ceiling, moved by a uniform jitter in [-jitter, +jitter) of itself, at least 1.
  std::int64_t next_delay(std::int64_t attempts) const;
};

class OutboxService {
 public:
  template <class T>
  using Async = boost::asio::awaitable<Result<T>>;

  virtual ~OutboxService() = default;
  // Rows with next_retry_at <= now, attempts < max_retries and the relay allowed, earliest first.
  // One unreadable row fails the whole call.
  virtual Async<std::vector<OutboxEntry>> due_entries() = 0;
  // attempts + 1 and a back-off from the attempts read (0 when the row cannot be read).
  virtual Async<void> record_attempt(std::string outbox_id) = 0;
  // next_retry_at = now + 30 and one more in the streak; the fourth in a row is an attempt instead
  // and ends the streak.
  virtual Async<void> defer_after_send(std::string outbox_id) = 0;
  // What a drain did with the rows it sent, in one transaction: each message 'sent' (only from
  // 'sending'; an absent message id marks nothing) and each row deferred as defer_after_send does.
  struct SentRow {
    std::optional<std::string> message_id;
    std::string outbox_id;
  };
  virtual Async<void> settle_sent(std::vector<SentRow> rows) = 0;
  virtual Async<void> reset_defer_count(std::string outbox_id) = 0;
  // The message 'failed' and its outbox rows gone, in one transaction.
  virtual Async<void> give_up(std::string message_id) = 0;
  // One transaction: every message whose outbox row has used up its attempts is marked 'failed' and
  // its rows removed; their message ids, each once. The relay drain runs it before due_entries so an
  // exhausted row ends instead of filling the outbox for ever.
  virtual Async<std::vector<std::string>> give_up_exhausted() = 0;
};

std::shared_ptr<OutboxService> make_outbox_service(std::shared_ptr<Database> db, RetryPolicy policy = {},
                                                   const base::Clock& clock = base::system_clock());

}  // namespace tavrel::agent
