#pragma once
// Database: the handle of the encrypted agent.db: one SQLCipher connection behind one mutex.
//
// Thread-safe. Every statement of a process runs on this connection while holding the mutex; a
// unit of several statements (a transaction, the schema step, the migration chain) holds it for its
// whole run. Code under the mutex reports failures as values; an exception escaping it ends the
// process (the connection's state would be unknown). Coroutines run statements through the
// blocking pool and never hold the mutex across co_await.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/core/error.hpp"
#include "agent/storage/statement.hpp"
#include "crypto/kdf.hpp"

namespace tavrel::base {
class Clock;
}

namespace tavrel::agent {

class KeyStore;

template <class T>
inline constexpr bool kIsAgentResult = false;
template <class T>
inline constexpr bool kIsAgentResult<Result<T>> = true;

// HKDF-SHA256 of the master key, no salt, info "tavrel.v1.sqlcipher-db".
crypto::Key32 derive_db_key(std::span<const std::uint8_t, 32> master_key);

class Database {
 public:
  // Creates the parent folder (mode 0700 for a missing last component), opens and keys the file,
  // proves SQLCipher is linked, creates the base schema, and narrows the file and its -wal/-shm to
  // 0600. ":memory:" opens a private in-memory database that counts as having no file.
  static Result<std::shared_ptr<Database>> open(const std::filesystem::path& path, std::span<const std::uint8_t, 32> key);

  // Opens an existing file read-only and without a mutex of SQLite's own: no schema, no folder,
  // no mode change. With a key, the connection is keyed; keying reads nothing, so a wrong key shows
  // only at the first read. Without one, the file is read as plain SQLite.
  static Result<std::shared_ptr<Database>> open_read_only(const std::filesystem::path& path,
                                                          std::optional<std::span<const std::uint8_t, 32>> key);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The path given to open (":memory:" included).
  const std::optional<std::filesystem::path>& path() const { return path_; }
  // Whether this handle lives in a file (false for ":memory:").
  bool has_file() const;

  // One statement with bound values; the number of rows it changed.
  Result<std::uint64_t> execute(std::string_view sql, std::vector<SqlValue> values = {});

  // Runs `f(Connection&)` under the mutex. `f` must not throw. On a handle that a re-key left
  // unreadable, a caller expecting a Result gets that error without `f` running.
  template <class F>
  auto with_connection(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if constexpr (kIsAgentResult<decltype(f(std::declval<Connection&>()))>) {
      if (unreadable_) return fail(*unreadable_);
    }
    return invoke_noexcept(std::forward<F>(f));
  }

  // BEGIN DEFERRED; `f(Connection&)` returning Result<T>; COMMIT on success. On an error, or when a
  // commit fails, the transaction is rolled back and the error returned.
  template <class F>
  auto with_transaction(F&& f) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if (unreadable_) return fail(*unreadable_);
    return transaction_locked(*connection_, std::forward<F>(f));
  }
  // As above; `after_commit()` runs once COMMIT succeeded, still under the mutex, so that no other
  // statement comes between the commit and what it records of it. It must not throw.
  template <class F, class AfterCommit>
  auto with_transaction(F&& f, AfterCommit&& after_commit) -> decltype(f(std::declval<Connection&>())) {
    std::lock_guard lock(mutex_);
    if (unreadable_) return fail(*unreadable_);
    auto result = transaction_locked(*connection_, std::forward<F>(f));
    if (result.has_value()) after_commit();
    return result;
  }

  // The three control statements stay prepared on the connection: parsing them anew made up a
  // visible share of a short transaction.
  template <class F>
  static auto transaction_locked(Connection& c, F&& f) -> decltype(f(c)) {
    if (auto begun = c.execute_cached("BEGIN DEFERRED"); !begun) return fail(std::move(begun).error());
    auto result = f(c);
    if (result.has_value()) {
      if (auto committed = c.execute_cached("COMMIT"); !committed) {
        if (c.in_transaction()) (void)c.execute_cached("ROLLBACK");
        return fail(std::move(committed).error());
      }
    } else if (c.in_transaction()) {
      (void)c.execute_cached("ROLLBACK");
    }
    return result;
  }

  // Re-keys the file from `old_key` to `new_key` and always replaces the connection with a fresh one
  // that proves it reads. When the new key does not read, the file is reopened under the old key and
  // Database "re-key did not take effect: {}" is returned; when neither reads, "re-key left the
  // database unreadable: {}", and every later statement answers that error. A handle without a file
  // is left alone. The old connection never writes again: SQLCipher keeps its changed write key even
  // after a rolled-back re-key.
  Result<void> rekey(std::span<const std::uint8_t, 32> new_key, std::span<const std::uint8_t, 32> old_key);
  // Copies the write-ahead log into the file and empties it (see
  // Connection::checkpoint_without_waiting), so that the next process to open the file has no log
  // to read back. A handle without a file, or one a re-key left unreadable, has nothing to copy.
  Result<void> checkpoint();
  // Whether a re-key left this handle unable to read its file.
  bool is_unreadable();
  // Called inside rekey after the re-key statement and before the checkpoint (crash tests).
  static void set_rekey_probe(std::function<void()> probe);

  // Creates every table and index that is missing, seeds a new file, refuses files newer than 17,
  // and performs the step to version 2. Holds the mutex throughout.
  Result<void> create_schema();
  // The stored schema version; missing or unparsable counts as 1.
  std::int64_t schema_version();
  // Brings the file to version 17 behind a validated backup. Holds the mutex throughout. `clock`
  // names the backup and dates the rows a step writes.
  Result<void> migrate(KeyStore& keystore, const base::Clock& clock);

 private:
  Database(std::optional<std::filesystem::path> path, std::unique_ptr<Connection> connection)
      : path_(std::move(path)), connection_(std::move(connection)) {}

  template <class F>
  auto invoke_noexcept(F&& f) noexcept -> decltype(f(std::declval<Connection&>())) {
    return f(*connection_);
  }

  const std::optional<std::filesystem::path> path_;
  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;  // guarded by mutex_
  std::optional<AgentError> unreadable_;    // guarded by mutex_
};

// Creates `target` empty (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), so that the copy is private from its
// first byte, then runs `vacuum_sql` with `values` on the locked connection to fill it. The caller
// chooses the statement's form and its own error texts.
struct PrivateCopyFailure {
  bool at_create = false;  // the file could not be created (detail: the system's text)
  std::string detail;      // otherwise the statement's error text
};
base::Expected<void, PrivateCopyFailure> vacuum_into_private_file(Connection& c, const std::filesystem::path& target,
                                                                 std::string_view vacuum_sql,
                                                                 std::span<const SqlValue> values = {});

// Reads "SELECT COALESCE((SELECT value FROM metadata WHERE key = 'schema_version'), '1')" on a
// locked connection; unparsable text (empty, a lone sign, non-digits, overflow) gives 1.
std::int64_t read_schema_version(Connection& c);
std::int64_t parse_schema_version(std::string_view text);

// Runs one ALTER TABLE ... ADD COLUMN; "duplicate column name" counts as success.
Result<void> add_column_tolerant(Connection& c, const std::string& sql);

// "INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)".
Result<void> metadata_upsert(Database& db, const std::string& key, const std::string& value);
// Every (key, value) whose key matches the LIKE pattern (ASCII case ignored), in SQLite's order.
Result<std::vector<std::pair<std::string, std::string>>> metadata_like(Database& db, const std::string& pattern);
// The value of one metadata row, or none.
Result<std::optional<std::string>> metadata_get(Database& db, const std::string& key);
// The same on a connection the caller holds.
Result<std::optional<std::string>> metadata_get(Connection& c, const std::string& key);
// metadata local_mesh_enabled equals "true"; a read error counts as false.
bool is_local_mesh_enabled(Database& db);

// The parent folder of a database path: "." when absent or at the root, "" for a bare file name.
std::string parent_dir_or_dot(const std::optional<std::filesystem::path>& path);

}  // namespace tavrel::agent
