/*
 * Remembers which messages were already processed, in a SQLite side file next to the main
 * database, so that a repeated delivery can be told from a new one. A check looks up sender,
 * message and idempotency key and records the outcome in one transaction, under a mutex that all
 * uses of the connection share. The coroutine forms run the blocking ones on the blocking pool and
 * turn exceptions into error values. A background task deletes rows past their lifetime until it
 * is cancelled. If the side file cannot be used, opening yields null rather than an error, and the
 * caller goes on without it.
 */
#include "agent/storage/delivery_state.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fmt/format.h>

#include "agent/core/debug_text.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::agent {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeliveryStateTarget = "tavrel_agent::core";
constexpr std::string_view kStoreTarget = "tavrel_agent::storage::delivery_state";

// Runs at each open, hence IF NOT EXISTS. The key spans all three columns, so one message may have
// several rows, one per idempotency key. Its leading two columns also serve the search for an
// earlier key, and the index on first_processed_at serves the eviction.
constexpr const char* kDdl =
    "CREATE TABLE IF NOT EXISTS delivery_state (\n"
    "                 sender_pubkey            BLOB    NOT NULL,\n"
    "                 msg_id                   BLOB    NOT NULL,\n"
    "                 delivery_idempotency_key TEXT    NOT NULL,\n"
    "                 first_processed_at       INTEGER NOT NULL,\n"
    "                 receipt_sent_count       INTEGER NOT NULL DEFAULT 1,\n"
    "                 PRIMARY KEY (sender_pubkey, msg_id, delivery_idempotency_key)\n"
    "             );\n"
    "             CREATE INDEX IF NOT EXISTS idx_delivery_state_msg_id\n"
    "                 ON delivery_state(msg_id);\n"
    "             CREATE INDEX IF NOT EXISTS idx_delivery_state_first_processed\n"
    "                 ON delivery_state(first_processed_at);";

// The busy timeout of kPragmas, which a checkpoint sets again after its own wait of none.
constexpr int kSideDbBusyTimeoutMs = 5000;
// With a write-ahead log, synchronous=NORMAL does not sync at each commit. A power loss may drop
// the latest rows but does not corrupt the file; a message whose row was lost then counts as new
// again.
constexpr const char* kPragmas = "PRAGMA busy_timeout=5000;\n             PRAGMA synchronous=NORMAL;";

// Keeps only the detail text of e; the result is a database error whatever kind e was.
AgentError with_prefix(std::string_view prefix, const AgentError& e) {
  return AgentError::database(fmt::format("{}{}", prefix, e.detail()));
}

// Folds A to Z only and so does not depend on the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A lookup that fails counts as "no row": the check then goes on to insert, and a real fault
// surfaces there.
bool triple_known(Connection& c, std::span<const SqlValue> triple) {
  // The statement is kept prepared on the connection, as this lookup runs for each check.
  auto stmt = c.prepare_cached(
      "SELECT 1 FROM delivery_state WHERE sender_pubkey = ?1 AND msg_id = ?2 AND delivery_idempotency_key = ?3");
  if (!stmt || !stmt->bind_all(triple)) return false;
  auto row = stmt->step();
  return row && *row;
}

// Without an ORDER BY, SQLite decides which key comes back when the pair already has several. A
// failed lookup gives none, so a collision is then reported as a first sighting.
std::optional<std::string> previous_key(Connection& c, std::span<const SqlValue> pair) {
  auto stmt = c.prepare_cached(
      "SELECT delivery_idempotency_key FROM delivery_state WHERE sender_pubkey = ?1 AND msg_id = ?2 LIMIT 1");
  if (!stmt || !stmt->bind_all(pair)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto key = stmt->get<std::string>(0);
  if (!key) return std::nullopt;
  return std::move(key).value();
}

}  // namespace

// SQLite does not fail when it cannot switch the mode; it answers with the mode still in force. An
// answer such as "delete" must therefore be turned into an error here. In-memory databases answer
// "memory", which is accepted.
Result<void> check_journal_mode(std::string_view mode) {
  if (ascii_iequals(mode, "wal") || ascii_iequals(mode, "memory")) return {};
  return fail(AgentError::database(
      fmt::format("PRAGMA journal_mode returned {}, expected 'wal' or 'memory'", debug_quoted(mode))));
}

std::optional<fs::path> delivery_state_path_for(const std::optional<fs::path>& db_path, bool has_file) {
  // A path that ends in a slash has no file name and gives none. For a bare "agent.db" the parent
  // is empty, so the side file gets a relative path too, and open_file then has no folder to
  // create.
  if (!db_path || !has_file || db_path->empty() || !db_path->has_filename()) return std::nullopt;
  return db_path->parent_path() / kDeliveryStateFileName;
}

Result<std::shared_ptr<DeliveryStateStore>> DeliveryStateStore::open_file(const fs::path& side_path, const char* vfs) {
  const fs::path parent = side_path.parent_path();
  if (!parent.empty()) {
    if (auto ec = create_private_dir(parent)) {
      return fail(AgentError::database(
          fmt::format("delivery_state sqlite: failed to create parent dir {}: {}", parent.string(), ec.message())));
    }
  }

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(side_path.c_str(), &raw, flags, vfs);
  // Wrapped before rc is checked, because a failed open can still return a handle.
  auto connection = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    const std::string why = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(AgentError::database(fmt::format("delivery_state sqlite open {} failed: {}", side_path.string(), why)));
  }

  // The journal-mode switch already needs the file's lock: without a busy timeout, a second process
  // opening the side file at the same moment would fail at once and run without it.
  sqlite3_busy_timeout(raw, kSideDbBusyTimeoutMs);
  auto mode = connection->query_value<std::string>("PRAGMA journal_mode=WAL");
  if (!mode) return fail(with_prefix("PRAGMA journal_mode=WAL failed: ", mode.error()));
  if (auto checked = check_journal_mode(mode->value_or("")); !checked) return fail(std::move(checked).error());
  if (auto pragmas = connection->exec_batch(kPragmas); !pragmas) {
    return fail(with_prefix("PRAGMA batch failed: ", pragmas.error()));
  }
  if (auto ddl = connection->exec_batch(kDdl); !ddl) {
    return fail(with_prefix("delivery_state migration failed: ", ddl.error()));
  }

  // Done after the tables exist, when SQLite has created the file and its -wal and -shm
  // companions. One that is absent is skipped.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = side_path.string() + suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    if (::chmod(file.c_str(), 0600) != 0) {
      const std::string why = std::strerror(errno);
      base::log::warn(kStoreTarget,
                      "delivery_state: could not chmod 0600 on sidecar file (continuing — content is user-message "
                      "metadata; rely on data_dir ACL)",
                      {{"path", file}, {"error", why}});
    }
  }
  return std::shared_ptr<DeliveryStateStore>(new DeliveryStateStore(side_path, std::move(connection)));
}

// For one sender and message, a first call with key "k1" inserts a row and answers FirstSeen. The
// same call again raises the row's count to 2 and answers TripleMatch. A call with "k2" inserts a
// second row and answers KeyCollision, carrying "k1". now is stored only on insert, so repeats do
// not extend a row's life.
Result<DeliveryCheckOutcome> DeliveryStateStore::check_or_insert_blocking(std::span<const std::uint8_t> sender_pubkey,
                                                                          std::span<const std::uint8_t> msg_id,
                                                                          const std::string& key, std::int64_t now) {
  // Held for the whole transaction: the connection is shared, and a statement from another thread
  // would otherwise land inside it.
  std::lock_guard lock(mutex_);
  Connection& c = *connection_;
  // The order matches ?1 to ?4. The statements take prefixes of this array: two values for the
  // pair, three for the triple, four for the insert.
  const SqlValue values[] = {Blob(sender_pubkey.begin(), sender_pubkey.end()), Blob(msg_id.begin(), msg_id.end()),
                             key, now};
  const std::span<const SqlValue> triple(values, 3);

  // The lambda lets each step return its error at once while the rollback stays in one place,
  // after it.
  auto result = [&]() -> Result<DeliveryCheckOutcome> {
    if (auto begun = c.execute_cached("BEGIN DEFERRED"); !begun) {
      return fail(with_prefix("delivery_state tx begin failed: ", begun.error()));
    }
    if (triple_known(c, triple)) {
      if (auto bumped = c.execute_cached(
              "UPDATE delivery_state SET receipt_sent_count = receipt_sent_count + 1 "
              "WHERE sender_pubkey = ?1 AND msg_id = ?2 AND delivery_idempotency_key = ?3",
              triple);
          !bumped) {
        return fail(with_prefix("triple-match counter bump failed: ", bumped.error()));
      }
      if (auto committed = c.execute_cached("COMMIT"); !committed) {
        return fail(with_prefix("triple-match tx commit failed: ", committed.error()));
      }
      return DeliveryCheckOutcome{DeliveryCheckKind::TripleMatch, {}};
    }
    // Must come before the insert, or it could find the row being added and report every new
    // message as a collision.
    std::optional<std::string> previous = previous_key(c, triple.first(2));
    // If the lookup failed although the triple exists, the primary key makes this insert fail, so
    // no duplicate row can arise.
    if (auto inserted = c.execute_cached(
            "INSERT INTO delivery_state (sender_pubkey, msg_id, delivery_idempotency_key, first_processed_at, "
            "receipt_sent_count) VALUES (?1, ?2, ?3, ?4, 1)",
            std::span<const SqlValue>(values, 4));
        !inserted) {
      return fail(with_prefix("delivery_state insert failed: ", inserted.error()));
    }
    if (auto committed = c.execute_cached("COMMIT"); !committed) {
      return fail(with_prefix("delivery_state tx commit failed: ", committed.error()));
    }
    // The outcome is given only after the commit, so a caller never acts on a row that was not
    // recorded.
    if (previous) return DeliveryCheckOutcome{DeliveryCheckKind::KeyCollision, std::move(*previous)};
    return DeliveryCheckOutcome{DeliveryCheckKind::FirstSeen, {}};
  }();
  // Still true after a failed statement or commit. Left open, the transaction would make the next
  // BEGIN fail, because SQLite does not nest them. The rollback's own result is dropped so that
  // the first error is the one returned.
  if (c.in_transaction()) (void)c.execute_cached("ROLLBACK");
  return result;
}

// The cut-off itself is included: with a cut-off of 395200, a row stamped 395200 goes and one
// stamped 395201 stays.
Result<std::uint64_t> DeliveryStateStore::evict_expired_blocking(std::int64_t cutoff) {
  std::lock_guard lock(mutex_);
  const SqlValue values[] = {cutoff};
  auto deleted = connection_->execute("DELETE FROM delivery_state WHERE first_processed_at <= ?1", values);
  if (!deleted) return fail(with_prefix("delivery_state evict failed: ", deleted.error()));
  return *deleted;
}

// Waits for the mutex like the other operations, so it never runs in the middle of a check's
// transaction.
Result<void> DeliveryStateStore::checkpoint() {
  std::lock_guard lock(mutex_);
  return connection_->checkpoint_without_waiting(kSideDbBusyTimeoutMs);
}

// The job uses a plain this, so the caller must keep the store alive until the wait ends. An
// exception from starting the job or from the job itself comes back as a join error.
boost::asio::awaitable<Result<DeliveryCheckOutcome>> DeliveryStateStore::check_or_insert(
    std::vector<std::uint8_t> sender_pubkey, std::vector<std::uint8_t> msg_id, std::string delivery_idempotency_key,
    std::int64_t now) {
  std::exception_ptr failure;
  try {
    // The pool's result slot must be default-constructible, which a Result is not. The job borrows
    // the arguments from this frame, which outlives the wait.
    auto pending = base::spawn_blocking([this, &sender_pubkey, &msg_id, &delivery_idempotency_key, now] {
      return std::optional<Result<DeliveryCheckOutcome>>(
          check_or_insert_blocking(sender_pubkey, msg_id, delivery_idempotency_key, now));
    });
    auto done = co_await std::move(pending);
    co_return std::move(*done);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail(AgentError::database(fmt::format("delivery_state join failed: {}", base::describe_exception(failure))));
}

boost::asio::awaitable<Result<std::uint64_t>> DeliveryStateStore::evict_expired(std::int64_t cutoff) {
  std::exception_ptr failure;
  try {
    // The optional wrapper is needed for the same reason as in check_or_insert; cutoff is copied,
    // so nothing is borrowed from this frame but the store.
    auto pending = base::spawn_blocking(
        [this, cutoff] { return std::optional<Result<std::uint64_t>>(evict_expired_blocking(cutoff)); });
    auto done = co_await std::move(pending);
    co_return std::move(*done);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return fail(
      AgentError::database(fmt::format("delivery_state evict join failed: {}", base::describe_exception(failure))));
}

// Holds the store by shared_ptr, which keeps it open while a sweep is in flight. clock is only a
// reference and must outlive the task.
boost::asio::awaitable<void> evict_delivery_state(std::shared_ptr<DeliveryStateStore> store, base::Clock& clock,
                                                  base::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The period runs on the steady clock, so setting the wall clock does not disturb it. The
  // cut-off below uses unix time, because it is compared with the stored stamps.
  base::Ticker ticker(clock, clock.steady_now(), kDeliveryStateSweepPeriod);
  bool first = true;
  for (;;) {
    // Catches a stop that arrived during the last sweep, before another wait is set up.
    if (stop.is_cancelled()) co_return;
    // The race ends with whichever side finishes first and cancels the other. The result's index
    // follows the operand order, so 0 means the stop won; swapping the operands would break the
    // test below.
    auto race = base::on_strand(stop.cancelled() || ticker.tick());
    if ((co_await std::move(race)).index() == 0) co_return;
    // unix_seconds reads 0 before 1970: the cut-off is then -604800 and no row stamped since the
    // epoch is evicted.
    const auto cutoff = static_cast<std::int64_t>(clock.unix_seconds_now()) - kDeliveryStateTtlSecs;
    // A failed sweep is only logged, and the loop goes on: rows it left behind are still past the
    // cut-off at the next tick.
    auto evicted = co_await store->evict_expired(cutoff);
    if (evicted) {
      if (*evicted > 0) {
        if (first) {
          base::log::info(kDeliveryStateTarget,
                          "delivery_state: startup eviction sweep dropped pre-existing-expired rows",
                          {{"evicted", *evicted}, {"cutoff", cutoff}});
        } else {
          base::log::debug(kDeliveryStateTarget, "delivery_state: 7-day TTL eviction swept rows",
                           {{"evicted", *evicted}, {"cutoff", cutoff}});
        }
      }
    } else {
      base::log::warn(kDeliveryStateTarget,
                      first ? "delivery_state: startup eviction sweep failed" : "delivery_state: eviction sweep failed",
                      {{"error", evicted.error().display()}});
    }
    // Set even when the first sweep failed, so the startup wording is used for one round only.
    first = false;
  }
}

// Null means that there is no store, either for want of a file or because the open failed; callers
// must test for it.
std::shared_ptr<DeliveryStateStore> open_delivery_state(const std::optional<fs::path>& db_path, bool has_file,
                                                        const SpawnContext& spawn, const base::CancellationToken& stop) {
  const auto side_path = delivery_state_path_for(db_path, has_file);
  if (!side_path) {
    base::log::debug(kDeliveryStateTarget, "C7 step2: in-memory DB (no db_path); skipping delivery_state pool open");
    return nullptr;
  }
  auto opened = DeliveryStateStore::open_file(*side_path);
  if (!opened) {
    base::log::warn(kDeliveryStateTarget,
                    "C7 step2: failed to open delivery_state pool; falling back to v0.1.18 msg_id-only dedup",
                    {{"path", side_path->string()}, {"error", opened.error().display()}});
    return nullptr;
  }
  std::shared_ptr<DeliveryStateStore> store = std::move(opened).value();
  // The sweep needs both a running runtime and an executor. Without them the store still answers
  // checks, but no task here removes its old rows.
  const bool spawned = base::in_runtime() && spawn.executor.has_value();
  if (spawned) {
    base::Clock& clock = spawn.clock != nullptr ? *spawn.clock : base::system_clock();
    // The task gets its own reference to the store, so the connection stays open until stop is
    // cancelled, even if the caller lets go of its pointer earlier.
    base::spawn_task(*spawn.executor, evict_delivery_state(store, clock, stop), "delivery_state_eviction");
  } else {
    base::log::debug(kDeliveryStateTarget,
                     "C7 step2: no async runtime present; delivery_state eviction task not spawned (store still used)");
  }
  base::log::info(kDeliveryStateTarget, "C7 step2: delivery_state dedup pool opened",
                  {{"path", side_path->string()}, {"eviction_spawned", spawned}});
  return store;
}

}  // namespace tavrel::agent
