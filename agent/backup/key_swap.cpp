/*
 * Decides whether an archive's master key is ignored, stored or swapped in, and carries that
 * decision out. plan_master_key_swap only queries the database and returns the kind with both
 * keys; apply_master_key_swap acts on that result, so planning comes first. A replacing swap
 * re-keys the database between staging and committing the new key, so the key is on disk before
 * the file depends on it. The identity row can be read out beforehand and put back later, whatever
 * columns the table has.
 */
#include "agent/backup/key_swap.hpp"

#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "agent/backup/entry_restore.hpp"
#include "agent/storage/database.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kLogTarget = "tavrel_agent::backup";

std::mutex& probe_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(KeySwapPoint)>& probe_slot() {
  static std::function<void(KeySwapPoint)> probe;
  return probe;
}
// Copies the probe under the mutex and calls it after the lock is released, so a probe may itself
// call set_key_swap_probe without deadlocking.
void reach(KeySwapPoint point) {
  std::function<void(KeySwapPoint)> probe;
  {
    std::lock_guard lock(probe_mutex());
    probe = probe_slot();
  }
  if (probe) probe(point);
}

Result<bool> agent_holds_data(Database& db) {
  auto found = db.with_connection([](Connection& c) {
    return c.query_value<std::int64_t>(
        "SELECT EXISTS (SELECT 1 FROM contacts) OR EXISTS (SELECT 1 FROM messages)");
  });
  if (!found) return fail(std::move(found).error());
  // EXISTS yields 0 or 1, so a single row in either table is enough to count as data.
  return found->value_or(0) != 0;
}

// Whether the agent's identity is not the one with `pubkey` (also when the agent has none).
Result<bool> identity_differs(Database& db, std::span<const std::uint8_t> pubkey) {
  auto stored = db.with_connection(
      [](Connection& c) { return c.query_value<Blob>("SELECT pubkey FROM identity WHERE id = 1"); });
  if (!stored) return fail(std::move(stored).error());
  if (!stored->has_value()) return true;
  const Blob& own = **stored;
  // The four-iterator form compares lengths too: a shorter or empty key counts as different and
  // neither range is overrun.
  return !std::equal(own.begin(), own.end(), pubkey.begin(), pubkey.end());
}

// Stage, keep a copy of the old key file, re-key, commit; the lock is held by the caller.
Result<void> swap_locked(Database& db, KeyStore& keystore, const MasterKeySwap& swap) {
  // Staging comes before the re-key: a crash after it would otherwise leave a database whose new
  // key existed only in memory.
  if (auto staged = keystore.stage_master_key(swap.archive_key.span()); !staged) {
    return fail(AgentError::backup("re-key database: stage key: " + staged.error().display()));
  }
  reach(KeySwapPoint::kAfterStaging);
  // The database is still under the old key here, so on failure dropping the staged key is enough
  // to undo the swap.
  if (auto kept = keystore.keep_replaced_key_copy(base::system_clock().unix_seconds_now()); !kept) {
    (void)keystore.discard_staged_master_key();
    return fail(AgentError::backup("re-key database: keep old key: " + kept.error().display()));
  }
  const auto new_db_key = derive_db_key(swap.archive_key.span());
  const auto old_db_key = derive_db_key(swap.current_key.span());
  // The new key goes first and the old one second; both are passed as spans, so a mix-up would not
  // show at the call.
  if (auto rekeyed = db.rekey(new_db_key.span(), old_db_key.span()); !rekeyed) {
    // Unreadable under both keys: the file may already be under the new one, so the staged key
    // stays for the start-up recovery to weigh.
    if (!db.is_unreadable()) (void)keystore.discard_staged_master_key();
    return fail(AgentError::backup("re-key database: " + rekeyed.error().detail()));
  }
  reach(KeySwapPoint::kAfterRekey);
  // A failed commit must not discard the staged key, because the database has already been
  // re-keyed to it.
  if (auto committed = keystore.commit_staged_master_key(); !committed) {
    base::log::error(kLogTarget,
                     "backup restore re-keyed agent.db but could not commit the new master key; restart the agent "
                     "so that it commits the staged key");
    return fail(AgentError::backup("re-key database: commit staged key: " + committed.error().display()));
  }
  base::log::warn(kLogTarget,
                  "backup restore replaced the master key and re-keyed agent.db; restart the MCP host sessions and "
                  "other processes of this data directory");
  return {};
}

}  // namespace

// An empty function turns the probe off, since reach tests it before calling.
void set_key_swap_probe(std::function<void(KeySwapPoint)> probe) {
  std::lock_guard lock(probe_mutex());
  probe_slot() = std::move(probe);
}

Result<MasterKeySwap> plan_master_key_swap(Database& db, KeyStore& keystore,
                                           std::span<const std::uint8_t> sealed_master_key,
                                           std::span<const std::uint8_t, 32> backup_key,
                                           std::optional<std::span<const std::uint8_t>> archive_identity_pubkey) {
  MasterKeySwap swap;
  auto plaintext = open_backup_entry(backup_key, sealed_master_key, kMasterKeyEntry);
  if (!plaintext) return fail(std::move(plaintext).error());
  base::LockedSecret archive_key(*plaintext);
  // Only archive_key is used from here on, so the plaintext is wiped before any of the returns
  // below.
  sodium_memzero(plaintext->data(), plaintext->size());
  // The fixed 32-byte span below needs exactly this length. The plain return leaves kind at kNone,
  // so applying the plan does nothing.
  if (archive_key.size() != 32) {
    if (archive_identity_pubkey) return fail(AgentError::backup("master_key.enc holds no 32-byte master key"));
    return swap;  // without an identity, any other length is skipped
  }
  swap.archive_key = MasterKey(std::span<const std::uint8_t, 32>(archive_key.data(), 32));
  auto current = keystore.load_master_key();
  if (!current) return fail(std::move(current).error());
  swap.current_key = std::move(current).value();
  // sodium_memcmp takes the same time wherever the keys differ.
  const bool same_key = sodium_memcmp(swap.archive_key.data(), swap.current_key.data(), 32) == 0;
  swap.kind = same_key ? MasterKeySwap::Kind::kStoreEqual : MasterKeySwap::Kind::kReplace;
  // A differing key settles the question without looking at the identity. With an equal key, an
  // archive identity with the agent's own pubkey skips the data check, while another pubkey, or no
  // stored identity, leads to it.
  bool replaces_identity = !same_key;
  if (archive_identity_pubkey && !replaces_identity) {
    auto differs = identity_differs(db, *archive_identity_pubkey);
    if (!differs) return fail(std::move(differs).error());
    replaces_identity = *differs;
  }
  if (!replaces_identity) return swap;
  auto holds = agent_holds_data(db);
  if (!holds) return fail(std::move(holds).error());
  if (*holds) {
    return fail(AgentError::backup(
        "this agent already holds contacts or messages under its own master key; restore this archive into a fresh "
        "agent"));
  }
  return swap;
}

Result<void> apply_master_key_swap(Database& db, KeyStore& keystore, const MasterKeySwap& swap) {
  switch (swap.kind) {
    case MasterKeySwap::Kind::kNone: return {};
    case MasterKeySwap::Kind::kStoreEqual: return keystore.store_master_key(swap.archive_key.span());
    case MasterKeySwap::Kind::kReplace: break;
  }
  // The lock is a local of this function, so it is held until swap_locked has returned, commit
  // included.
  auto lock = keystore.lock_key_swap();
  if (!lock) return fail(AgentError::backup("re-key database: lock: " + lock.error().display()));
  return swap_locked(db, keystore, swap);
}

Result<IdentitySnapshot> read_identity_row(Database& db) {
  return db.with_connection([](Connection& c) -> Result<IdentitySnapshot> {
    auto stmt = c.prepare("SELECT * FROM identity WHERE id = 1");
    if (!stmt) return fail(std::move(stmt).error());
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    // An empty snapshot is a result, not an error: put_back_identity_row answers it with a DELETE.
    if (!*row) return IdentitySnapshot{};
    std::vector<std::pair<std::string, SqlValue>> columns;
    sqlite3_stmt* raw = stmt->raw();
    for (int i = 0; i < stmt->column_count(); ++i) {
      SqlValue value;
      // Goes by the type of the stored value, not the declared column type, so each value is
      // written back as it was. NULL takes the default branch and leaves value as constructed.
      switch (sqlite3_column_type(raw, i)) {
        case SQLITE_INTEGER: value = static_cast<std::int64_t>(sqlite3_column_int64(raw, i)); break;
        case SQLITE_FLOAT: value = sqlite3_column_double(raw, i); break;
        case SQLITE_TEXT: {
          auto text = stmt->get<std::string>(i);
          if (!text) return fail(std::move(text).error());
          value = std::move(text).value();
          break;
        }
        case SQLITE_BLOB: {
          const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(raw, i));
          // For a zero-length blob SQLite returns a null pointer and 0 bytes, which gives an empty
          // Blob.
          value = Blob(data, data + sqlite3_column_bytes(raw, i));
          break;
        }
        default: break;
      }
      columns.emplace_back(sqlite3_column_name(raw, i), std::move(value));
    }
    return IdentitySnapshot(std::move(columns));
  });
}

Result<void> put_back_identity_row(Database& db, const IdentitySnapshot& row) {
  if (!row) {
    auto deleted = db.execute("DELETE FROM identity WHERE id = 1");
    if (!deleted) return fail(std::move(deleted).error());
    return {};
  }
  // The column names are the table's own, read back from the schema a moment ago.
  std::string names;
  std::string places;
  std::vector<SqlValue> values;
  for (const auto& [name, value] : *row) {
    if (!names.empty()) {
      names += ", ";
      places += ", ";
    }
    names += '"' + name + '"';
    // SQLite numbers parameters from 1, and the value is pushed afterwards, so size() + 1 is its
    // place: columns id and pubkey give ?1, ?2.
    places += '?' + std::to_string(values.size() + 1);
    values.push_back(value);
  }
  // The snapshot includes id, so REPLACE removes the present row 1 and inserts the old one whole
  // rather than merging the two.
  auto written = db.execute("INSERT OR REPLACE INTO identity (" + names + ") VALUES (" + places + ")", std::move(values));
  if (!written) return fail(std::move(written).error());
  return {};
}

}  // namespace tavrel::agent
