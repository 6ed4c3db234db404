/*
 * Opens, keys and re-keys the encrypted database, and offers small helpers for its metadata table
 * and for private copies. An open runs in a fixed order: folder, connection, key, cipher check,
 * schema, then file modes. After that, statements reach the connection through a callback that
 * runs under the handle's mutex, so a callback must not call back into the same handle. A re-key
 * swaps the connection for a newly opened one, and if neither key reads the file, the handle keeps
 * an error that later calls return.
 */
#include "agent/storage/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "agent/services/crypto/primitives.hpp"
#include "agent/storage/cipher_check.hpp"
#include "agent/storage/secret_file.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDbTarget = "tavrel_agent::core::database";
// How long a statement waits for another connection's lock.
constexpr int kAgentDbBusyTimeoutMs = 5000;

// An exact text comparison: this one spelling is what makes a handle count as having no file,
// which turns rekey and checkpoint into successful no-ops.
bool is_memory_path(const fs::path& path) { return path.native() == ":memory:"; }

// A file that does not exist is skipped, since the -wal and -shm companions need not be there. A
// failed chmod is only logged, so it never makes an open fail.
void narrow_to_owner(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = path;
    // Appends to the file name itself, so agent.db gives agent.db-wal; the / operator would make a
    // path below it.
    file += suffix;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    if (::chmod(file.c_str(), 0600) != 0) {
      const std::string error = std::error_code(errno, std::generic_category()).message();
      base::log::warn(kDbTarget,
                      "SEC-P1-M23: could not chmod 0600 on DB file (continuing; file data is SQLCipher-encrypted anyway)",
                      {{"path", file.string()}, {"error", error}});
    }
  }
}

// The mutex and the probe are function-local statics, built on first use and shared by all handles
// of the process.
std::mutex& rekey_probe_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& rekey_probe() {
  static std::function<void()> probe;
  return probe;
}

// A connection to the existing file with the set-up of Database::open, proven by one read.
Result<std::unique_ptr<Connection>> open_proven_connection(const fs::path& path, std::span<const std::uint8_t, 32> key) {
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing file is an error. Otherwise a new empty database could
  // pass the read below and be taken for the re-keyed one.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when the open fails, so it is wrapped before rc is
  // examined. A null handle has no message of its own, hence the text derived from rc.
  auto connection = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) return fail(AgentError::database(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kAgentDbBusyTimeoutMs);
  if (auto failure = key_and_verify_cipher(raw, key)) return fail(AgentError::database(std::move(*failure)));
  if (auto on = connection->exec_batch("PRAGMA foreign_keys=ON;"); !on) return fail(std::move(on).error());
  // Counting the schema rows makes SQLite read the file's first page, which a wrong key cannot
  // decrypt. This is the step that tells a good key from a bad one.
  auto count = connection->query_value<std::int64_t>("SELECT count(*) FROM sqlite_schema");
  if (!count) return fail(std::move(count).error());
  return connection;
}

// Stands in for the connection of a handle that no key reads: every statement is refused.
std::unique_ptr<Connection> refusing_connection() {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite asks the authorizer while it compiles a statement, so the denial makes the prepare fail
  // and nothing runs.
  sqlite3_set_authorizer(
      raw, [](void*, int, const char*, const char*, const char*, const char*) { return SQLITE_DENY; }, nullptr);
  return std::make_unique<Connection>(raw);
}

}  // namespace

void Database::set_rekey_probe(std::function<void()> probe) {
  std::lock_guard lock(rekey_probe_mutex());
  rekey_probe() = std::move(probe);
}

bool Database::is_unreadable() {
  std::lock_guard lock(mutex_);
  return unreadable_.has_value();
}

Result<void> Database::rekey(std::span<const std::uint8_t, 32> new_key, std::span<const std::uint8_t, 32> old_key) {
  std::lock_guard lock(mutex_);
  if (unreadable_) return fail(*unreadable_);
  if (!has_file()) return {};  // a fresh :memory: connection would hold no rows
  // A failure here is only remembered. Whether the file changed key is decided by reopening it
  // below, and this text serves for the error message if the new key does not read.
  const std::optional<std::string> rekey_error = apply_rekey(connection_->raw(), new_key);
  {
    std::function<void()> probe;
    {
      // The probe is copied out and this lock released before the call, so a probe may install
      // another one. It still runs under the handle's own mutex and must not use this Database.
      std::lock_guard probe_lock(rekey_probe_mutex());
      probe = rekey_probe();
    }
    if (probe) probe();
  }
  (void)connection_->exec_batch("PRAGMA wal_checkpoint(TRUNCATE);");  // busy is fine
  // Its write key may have changed even if the re-key rolled back: it must not checkpoint on close.
  sqlite3_db_config(connection_->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // The old connection stays in place until the new one has proven itself; the assignment below
  // then replaces it.
  auto fresh = open_proven_connection(*path_, new_key);
  if (fresh) {
    connection_ = std::move(fresh).value();
    return {};
  }
  // From here until one of the two assignments below, connection_ is null. The mutex is held
  // throughout, so no other caller can see that.
  connection_.reset();
  auto previous = open_proven_connection(*path_, old_key);
  if (previous) {
    connection_ = std::move(previous).value();
    return fail(AgentError::database("re-key did not take effect: " + rekey_error.value_or(fresh.error().detail())));
  }
  // connection_ is dereferenced without a null check, and a callback that does not return a Result
  // runs even on an unreadable handle. It therefore gets a connection that refuses its statements:
  // schema_version, for example, then answers 1.
  connection_ = refusing_connection();
  unreadable_ = AgentError::database("re-key left the database unreadable: " + previous.error().detail());
  return fail(*unreadable_);
}

Result<void> Database::checkpoint() {
  std::lock_guard lock(mutex_);
  if (unreadable_ || !has_file()) return {};
  // The timeout is handed over so that the connection's normal lock wait can be set again after a
  // checkpoint that does not wait.
  return connection_->checkpoint_without_waiting(kAgentDbBusyTimeoutMs);
}

// The same master key always gives the same database key, so nothing needs to be stored. Changing
// the info string would make existing files unreadable.
crypto::Key32 derive_db_key(std::span<const std::uint8_t, 32> master_key) {
  return hkdf_simple(master_key, "tavrel.v1.sqlcipher-db");
}

Result<std::shared_ptr<Database>> Database::open(const fs::path& path, std::span<const std::uint8_t, 32> key) {
  const bool in_memory = is_memory_path(path);
  if (!in_memory && path.has_parent_path()) {
    if (const std::error_code ec = create_private_dir(path.parent_path())) return fail(AgentError::io(ec));
  }
  const std::string& native = path.native();
  // SQLite takes a C string and would stop at the NUL, opening a different, shorter path than the
  // one given.
  if (native.find('\0') != std::string::npos) return fail(AgentError::database("path contains an interior NUL byte"));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  auto connection = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    return fail(AgentError::database(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kAgentDbBusyTimeoutMs);
  if (auto failure = key_and_verify_cipher(raw, key)) return fail(AgentError::database(std::move(*failure)));

  std::shared_ptr<Database> db(new Database(path, std::move(connection)));
  // create_schema takes the mutex itself, so it must not be held here. If it fails, db is the only
  // owner and the handle goes away with the return.
  if (auto schema = db->create_schema(); !schema) return fail(std::move(schema).error());
  // Comes after the schema step because SQLite creates the companion files only once the database
  // is in use.
  if (!in_memory) narrow_to_owner(path);
  return db;
}

Result<std::shared_ptr<Database>> Database::open_read_only(const fs::path& path,
                                                           std::optional<std::span<const std::uint8_t, 32>> key) {
  const std::string& native = path.native();
  if (native.find('\0') != std::string::npos) return fail(AgentError::database("path contains an interior NUL byte"));
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(native.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  auto connection = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    return fail(AgentError::database(raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kAgentDbBusyTimeoutMs);
  if (key) {
    if (auto failure = apply_key(raw, *key)) return fail(AgentError::database(std::move(*failure)));
  }
  return std::shared_ptr<Database>(new Database(path, std::move(connection)));
}

// target is used only to create the file; vacuum_sql or its values must name the same path
// themselves. When the statement fails, the new file is left behind for the caller to deal with.
base::Expected<void, PrivateCopyFailure> vacuum_into_private_file(Connection& c, const fs::path& target,
                                                                 std::string_view vacuum_sql,
                                                                 std::span<const SqlValue> values) {
  // O_EXCL makes an existing name, even a dangling symlink, an error, so the copy never overwrites
  // anything. VACUUM INTO accepts an existing file as long as it is empty, which is why creating
  // it first works.
  const int created = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (created < 0) {
    return base::Unexpected<PrivateCopyFailure>(
        PrivateCopyFailure{true, std::error_code(errno, std::generic_category()).message()});
  }
  ::close(created);
  if (auto vacuum = c.execute(vacuum_sql, values); !vacuum) {
    return base::Unexpected<PrivateCopyFailure>(PrivateCopyFailure{false, vacuum.error().detail()});
  }
  return {};
}

bool Database::has_file() const { return path_.has_value() && !is_memory_path(*path_); }

Result<std::uint64_t> Database::execute(std::string_view sql, std::vector<SqlValue> values) {
  // Capturing by reference is enough, because the callback has finished before with_connection
  // returns.
  return with_connection([&](Connection& c) { return c.execute(sql, values); });
}

std::int64_t parse_schema_version(std::string_view text) {
  std::int64_t value = 0;
  std::string_view digits = text;
  // from_chars accepts a minus but no plus, so one plus is stripped by hand. The second sign check
  // stops "+-5" from being read as -5. Thus "+17" gives 17 and "-3" gives -3, while "+" and "++1"
  // give 1.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return 1;
  }
  if (digits.empty()) return 1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed: "17a" stops at the letter and gives 1, as does a number too
  // large for 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 1;
  return value;
}

std::int64_t read_schema_version(Connection& c) {
  auto text =
      c.query_value<std::string>("SELECT COALESCE((SELECT value FROM metadata WHERE key = 'schema_version'), '1')");
  // COALESCE covers a missing row. A failed query, for instance when the metadata table does not
  // exist yet, also counts as version 1, so callers cannot tell the two apart.
  if (!text || !text->has_value()) return 1;
  return parse_schema_version(**text);
}

std::int64_t Database::schema_version() {
  return with_connection([](Connection& c) { return read_schema_version(c); });
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and reports the duplicate with its general error
// code, so the message text is what is matched. This lets a schema step run again over a column
// that is already there.
Result<void> add_column_tolerant(Connection& c, const std::string& sql) {
  auto done = c.exec_batch(sql);
  if (!done && done.error().detail().find("duplicate column name") != std::string::npos) return {};
  return done;
}

Result<void> metadata_upsert(Database& db, const std::string& key, const std::string& value) {
  auto changed = db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES (?1, ?2)", {key, value});
  if (!changed) return fail(std::move(changed).error());
  return {};
}

// In a LIKE pattern an underscore matches any single character, so "a_b%" also finds keys that
// start with "axb".
Result<std::vector<std::pair<std::string, std::string>>> metadata_like(Database& db, const std::string& pattern) {
  return db.with_connection([&](Connection& c) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto stmt = c.prepare("SELECT key, value FROM metadata WHERE key LIKE ?1");
    if (!stmt) return fail(std::move(stmt).error());
    const SqlValue values[] = {pattern};
    if (auto bound = stmt->bind_all(values); !bound) return fail(std::move(bound).error());
    std::vector<std::pair<std::string, std::string>> rows;
    // step answers true for a row and false at the end. An error at any point discards the rows
    // gathered so far, so the caller gets the full list or a failure, never a part.
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row).error());
      if (!*row) break;
      auto key = stmt->get<std::string>(0);
      if (!key) return fail(std::move(key).error());
      auto value = stmt->get<std::string>(1);
      if (!value) return fail(std::move(value).error());
      rows.emplace_back(std::move(key).value(), std::move(value).value());
    }
    return rows;
  });
}

Result<std::optional<std::string>> metadata_get(Connection& c, const std::string& key) {
  const SqlValue values[] = {key};
  return c.query_value<std::string>("SELECT value FROM metadata WHERE key = ?1", values);
}

// Takes the handle's mutex, which is not recursive. Code already inside with_connection or a
// transaction must use the overload above or it would deadlock.
Result<std::optional<std::string>> metadata_get(Database& db, const std::string& key) {
  return db.with_connection([&](Connection& c) { return metadata_get(c, key); });
}

bool is_local_mesh_enabled(Database& db) {
  auto value = metadata_get(db, "local_mesh_enabled");
  // Only the exact text counts: "TRUE", "1" and a missing row all give false.
  return value && value->has_value() && **value == "true";
}

// For example "data/agent.db" gives "data", "/agent.db" gives "/", "agent.db" gives an empty
// string, and "/" gives ".".
std::string parent_dir_or_dot(const std::optional<fs::path>& path) {
  if (!path) return ".";
  if (path->has_relative_path() && !path->has_parent_path()) return "";  // a bare file name
  if (!path->has_relative_path()) return ".";                             // the root, or empty
  return path->parent_path().string();
}

}  // namespace tavrel::agent
