/*
 * Computes retry delays and keeps the schedule columns of the outbox table. A row that due_entries
 * lists gets a later next_retry_at through record_attempt, defer_after_send or settle_sent, until
 * give_up or give_up_exhausted deletes it. Deferring goes through defer_row and ending through
 * give_up_locked; both helpers open no transaction and rely on the caller's. Methods that need the
 * time read the clock once, before their database work.
 */
#include "agent/services/outbox.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "agent/storage/sql_rows.hpp"
#include "base/random.hpp"

namespace tavrel::agent {

namespace {

// A per-thread generator: the jitter takes no lock.
std::uint64_t random_53_bits() {
  thread_local std::mt19937_64 generator = [] {
    std::uint64_t seed = 0;
    base::random_bytes({reinterpret_cast<std::uint8_t*>(&seed), sizeof seed});
    return std::mt19937_64(seed);
  }();
  // Dropping 11 of 64 bits leaves 53, the precision of a double, so the conversion in next_delay
  // is exact.
  return generator() >> 11;
}

// Overflow gives the maximum, which next_delay then cuts down to max_delay_s.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::int64_t>::max();
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // A sum overflows only when both operands have the same sign, so the sign of b tells the
  // direction.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Truncation toward zero; NaN gives 0 and values beyond the range saturate.
std::int64_t to_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63, just above the int64 range; casting such a value would be undefined
  // behaviour, so the checks come before the cast.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// With the defaults, 3 attempts give 5·8 = 40 s and a jitter of up to 8 s, so 32 to 47 s after
// truncation. Ten attempts give 5·1024 = 5120 s, capped at 3600; the jitter comes after the cap,
// so the result can reach 4319 s and max_delay_s is not a strict upper bound.
std::int64_t RetryPolicy::next_delay(std::int64_t attempts) const {
  const std::int64_t e = std::clamp<std::int64_t>(attempts, 0, 10);
  const std::int64_t raw = saturating_mul(base_delay_s, std::int64_t{1} << e);
  const std::int64_t capped = std::min(raw, max_delay_s);
  const double r = (static_cast<double>(random_53_bits()) / 9007199254740992.0) * 2.0 - 1.0;
  const std::int64_t spread = to_i64(r * (jitter * static_cast<double>(capped)));
  const std::int64_t delay = saturating_add(capped, spread);
  return delay < 1 ? 1 : delay;
}

namespace {

class SqliteOutboxService final : public OutboxService {
 public:
  SqliteOutboxService(std::shared_ptr<Database> db, RetryPolicy policy, const base::Clock& clock)
      : db_(std::move(db)), policy_(policy), clock_(clock) {}

  Async<std::vector<OutboxEntry>> due_entries() override {
    const std::int64_t now = now_s();
    auto read = [&](Connection& c) {
      const SqlValue v[] = {now};
      return sql::rows<OutboxEntry>(c,
                                    "SELECT * FROM outbox WHERE next_retry_at <= ?1 AND attempts < max_retries AND "
                                    "relay_drain_allowed = 1 ORDER BY next_retry_at ASC",
                                    v, read_outbox_entry);
    };
    co_return co_await sql::on_db(db_, read);
  }

  // The delay comes from the count before the increment: by default the first attempt reads 0 and
  // waits about 5 s, the second reads 1 and waits about 10 s. The lambda may capture by reference
  // because the coroutine frame keeps outbox_id and now alive during co_await.
  Async<void> record_attempt(std::string outbox_id) override {
    const std::int64_t now = now_s();
    auto unit = [&](Connection& c) -> Result<void> {
      const SqlValue key[] = {outbox_id};
      // An unreadable or missing row counts as no attempt so far; the update then changes nothing.
      auto read = c.query_value<std::int64_t>("SELECT attempts FROM outbox WHERE outbox_id = ?1", key);
      const std::int64_t attempts = read && *read ? **read : 0;
      const SqlValue v[] = {saturating_add(now, policy_.next_delay(attempts)), outbox_id};
      if (auto r = c.execute("UPDATE outbox SET attempts = attempts + 1, next_retry_at = ?1 WHERE outbox_id = ?2", v);
          !r) {
        return fail(std::move(r).error());
      }
      return {};
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  Async<void> defer_after_send(std::string outbox_id) override {
    const std::int64_t now = now_s();
    auto unit = [&](Connection& c) { return defer_row(c, outbox_id, now); };
    co_return co_await sql::in_transaction(db_, unit);
  }

  Async<void> settle_sent(std::vector<SentRow> rows) override {
    const std::int64_t now = now_s();
    auto unit = [&](Connection& c) -> Result<void> {
      for (const SentRow& row : rows) {
        if (row.message_id) {
          const SqlValue m[] = {*row.message_id};
          if (auto r = c.execute_cached("UPDATE messages SET status = 'sent' WHERE message_id = ?1 AND status = 'sending'",
                                        m);
              !r) {
            return fail(std::move(r).error());
          }
        }
        if (auto deferred = defer_row(c, row.outbox_id, now); !deferred) return deferred;
      }
      return {};
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

  // next_retry_at = now + 30 and one more in the streak; past a streak of 3, an attempt with its
  // back-off instead, and the streak ends.
  Result<void> defer_row(Connection& c, const std::string& outbox_id, std::int64_t now) const {
    const SqlValue key[] = {outbox_id};
    std::optional<std::pair<std::int32_t, std::int32_t>> streak;  // (defer_count, attempts)
    // A failure to prepare, bind, step or read leaves streak empty and leads to the plain
    // 30-second update below, not to an error.
    if (auto stmt = c.prepare_cached("SELECT COALESCE(defer_count, 0), attempts FROM outbox WHERE outbox_id = ?1")) {
      if (stmt->bind_all(key)) {
        auto row = stmt->step();
        if (row && *row) {
          auto d = stmt->get<std::int32_t>(0);
          auto a = stmt->get<std::int32_t>(1);
          if (d && a) streak.emplace(*d, *a);
        }
      }
    }
    // A defer_count of 0, 1 or 2 takes the plain deferral; the fourth call reads 3 and counts an
    // attempt. Without this, a row that is only ever deferred would never reach max_retries.
    if (streak && streak->first > 2) {
      const SqlValue v[] = {saturating_add(now, policy_.next_delay(streak->second)), outbox_id};
      if (auto r = c.execute_cached(
              "UPDATE outbox SET attempts = attempts + 1, next_retry_at = ?1, defer_count = 0 WHERE outbox_id = ?2", v);
          !r) {
        return fail(std::move(r).error());
      }
      return {};
    }
    const SqlValue v[] = {now + kDeferAfterSendSeconds, outbox_id};
    if (auto r = c.execute_cached(
            "UPDATE outbox SET next_retry_at = ?1, defer_count = COALESCE(defer_count, 0) + 1 WHERE outbox_id = ?2", v);
        !r) {
      return fail(std::move(r).error());
    }
    return {};
  }

  Async<void> reset_defer_count(std::string outbox_id) override {
    auto run = [&](Connection& c) -> Result<void> {
      const SqlValue v[] = {outbox_id};
      if (auto r = c.execute("UPDATE outbox SET defer_count = 0 WHERE outbox_id = ?1", v); !r) {
        return fail(std::move(r).error());
      }
      return {};
    };
    co_return co_await sql::on_db(db_, run);
  }

  Async<void> give_up(std::string message_id) override {
    auto unit = [&](Connection& c) { return give_up_locked(c, message_id); };
    co_return co_await sql::in_transaction(db_, unit);
  }

  Async<std::vector<std::string>> give_up_exhausted() override {
    auto unit = [&](Connection& c) -> Result<std::vector<std::string>> {
      // The attempts test is the opposite of the one in due_entries, so no row is both due and
      // exhausted. DISTINCT matters because rows may share a message id; one exhausted row also
      // removes its siblings that have attempts left.
      auto ids = sql::rows<std::string>(c, "SELECT DISTINCT message_id FROM outbox WHERE attempts >= max_retries", {},
                                        [](const Statement& s) { return s.get<std::string>(0); });
      if (!ids) return fail(std::move(ids).error());
      for (const std::string& id : *ids) {
        if (auto r = give_up_locked(c, id); !r) return fail(std::move(r).error());
      }
      return std::move(ids).value();
    };
    co_return co_await sql::in_transaction(db_, unit);
  }

 private:
  std::int64_t now_s() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }

  // Takes no lock itself: outside a transaction, a failure between the two statements would leave
  // a 'failed' message with its outbox rows still in place.
  static Result<void> give_up_locked(Connection& c, const std::string& message_id) {
    const SqlValue v[] = {message_id};
    if (auto r = c.execute("UPDATE messages SET status = 'failed' WHERE message_id = ?1", v); !r) {
      return fail(std::move(r).error());
    }
    if (auto r = c.execute("DELETE FROM outbox WHERE message_id = ?1", v); !r) return fail(std::move(r).error());
    return {};
  }

  const std::shared_ptr<Database> db_;
  const RetryPolicy policy_;
  // Held by reference, so the clock given to make_outbox_service must outlive the service.
  const base::Clock& clock_;
};

}  // namespace

std::shared_ptr<OutboxService> make_outbox_service(std::shared_ptr<Database> db, RetryPolicy policy,
                                                   const base::Clock& clock) {
  return std::make_shared<SqliteOutboxService>(std::move(db), policy, clock);
}

}  // namespace tavrel::agent
