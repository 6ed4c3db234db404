/*
 * Carries out export, listing and restore over one live database and one key store. An export goes
 * from the password and disk checks to a salted key, a temporary snapshot, the sealed archive and,
 * last, the history row, so a row is written only once the archive has been written and hashed. A
 * restore goes from raw bytes through checksum, completeness and key derivation to the identity
 * and master key, and only then to the record entries. Helpers report through Result, and the
 * first error ends the operation after any snapshot removal or identity put-back it calls for.
 */
#include "agent/backup/service.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "agent/backup/entry_records.hpp"
#include "agent/backup/entry_restore.hpp"
#include "agent/backup/escape_vacuum_path.hpp"
#include "agent/backup/key_swap.hpp"
#include "agent/backup/password_strength.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMinPasswordBytes = 8;
// A password estimated at 5 million guesses scores 2 and is refused; one at 200 million scores 3
// and passes.
constexpr int kMinPasswordScore = 3;
// Headroom of 100 MiB that check_free_space asks for on top of twice the database size.
constexpr std::uint64_t kSpareBytes = 104'857'600;
constexpr std::uint64_t kMebibyte = 1'048'576;
constexpr std::size_t kHashChunk = 65'536;

// The folder of the live database file, where its snapshot goes ("." without a file).
fs::path database_folder(const Database& db) {
  // check_free_space probes this folder and export_backup puts the snapshot in it, so the space
  // measured is on the file system the snapshot will fill.
  if (!db.has_file()) return ".";
  const std::string parent = parent_dir_or_dot(db.path());
  return parent.empty() ? fs::path(".") : fs::path(parent);
}

// The length test comes first because it costs nothing; a password that fails it is never handed
// to the estimator.
Result<void> check_password(std::string_view password) {
  if (password.size() < kMinPasswordBytes) {
    return fail(AgentError::backup(fmt::format("password too short: minimum {} characters", kMinPasswordBytes)));
  }
  if (backup_password_score(password) < kMinPasswordScore) {
    return fail(AgentError::backup("password too weak: use a longer, more complex passphrase"));
  }
  return {};
}

// Compares the free space beside the database with twice the size of its file plus the spare
// bytes, before any key is derived or file written.
Result<void> check_free_space(const Database& db, const FreeSpaceProbe& probe) {
  std::uint64_t size = 0;
  if (db.has_file()) {
    std::error_code ec;
    const auto measured = fs::file_size(*db.path(), ec);
    // A size that cannot be read counts as 0, as does a database without a file, so only the spare
    // bytes are then required.
    if (!ec) size = measured;
  }
  const auto available = probe(database_folder(db));
  // A probe without an answer lets the export go on; a real shortage then shows up as a write
  // error.
  if (!available) return {};
  // With a database of 50,000,000 bytes, 204,857,600 are needed. If 200,000,000 are free,
  // 4,857,600 are lacking, which the division cuts to 4 and the added 1 turns into "need 5MB
  // more". Because of that 1, a shortage below one mebibyte never reads as 0MB.
  const std::uint64_t needed = 2 * size + kSpareBytes;
  if (*available >= needed) return {};
  return fail(AgentError::backup(
      fmt::format("insufficient disk space: need {}MB more", (needed - *available) / kMebibyte + 1)));
}

// Deletes the snapshot and the companions SQLite may leave next to it: the suffix is appended to
// the whole file name, so "x.db" also covers "x.db-wal" and "x.db-shm". Files that do not exist
// and failed removals are ignored, so this can run on any exit path without hiding the error being
// returned.
void remove_snapshot(const fs::path& snapshot) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path file = snapshot;
    file += suffix;
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

// VACUUM INTO a private file beside the live database.
Result<void> take_snapshot(Database& db, const fs::path& snapshot) {
  // The path ends up inside a quoted SQL literal, so it has to pass through the escaping first; a
  // path the escaping refuses ends here, before a file is created.
  auto escaped = escape_vacuum_path(snapshot);
  if (!escaped) return fail(std::move(escaped).error());
  const std::string sql = "VACUUM INTO '" + *escaped + "'";
  auto copied = db.with_connection([&](Connection& c) { return vacuum_into_private_file(c, snapshot, sql); });
  if (copied) return {};
  // When creating the file is what failed, whatever lies at that path does not come from this call
  // and is left alone.
  if (!copied.error().at_create) remove_snapshot(snapshot);  // the empty file this call created
  return fail(AgentError::backup("VACUUM INTO: " + AgentError::database(copied.error().detail).display()));
}

// Takes the outcome of opening the snapshot as it is, so that a failed open and a failed read
// reach read_snapshot as the same kind of error. The handle is a parameter, so this function's
// share of the database is given up when the call is over, before the snapshot is removed.
Result<BackupEntries> export_from(Result<std::shared_ptr<Database>> handle, std::span<const std::uint8_t, 32> backup_key,
                                  std::span<const std::uint8_t, 32> master_key) {
  if (!handle) return fail(std::move(handle).error());
  return export_backup_entries(**handle, backup_key, master_key);
}

// The snapshot read under the database key, else unkeyed; the first attempt's error stands.
Result<BackupEntries> read_snapshot(const fs::path& snapshot, std::span<const std::uint8_t, 32> db_key,
                                    std::span<const std::uint8_t, 32> backup_key,
                                    std::span<const std::uint8_t, 32> master_key) {
  // Opening under a key does not show whether the key fits, as nothing is read yet. A wrong key
  // surfaces only while the entries are exported, which is why each attempt covers both opening
  // and exporting.
  auto keyed = export_from(verify_backup_copy(snapshot, db_key), backup_key, master_key);
  if (keyed) return keyed;
  auto unkeyed = export_from(Database::open_read_only(snapshot, std::nullopt), backup_key, master_key);
  if (unkeyed) return unkeyed;
  // Here `keyed` holds an error: the unkeyed attempt was only a fallback, and its own failure
  // would say less about a keyed database.
  return keyed;
}

// Hashes the file in chunks of 64 KiB, so memory use does not grow with the archive.
Result<std::string> file_sha256(const fs::path& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(AgentError::io_errno(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<std::uint8_t> chunk(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    // A signal may interrupt a read before any byte arrives; that is no failure, and the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AgentError::io_errno(errno));
    if (n == 0) break;
    crypto_hash_sha256_update(&state, chunk.data(), static_cast<unsigned long long>(n));
  }
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(&state, digest.data());
  return base::hex_encode(digest);
}

// The archive's bytes. Opened without blocking and checked before the first read: a device would
// never end and a FIFO would wait for a writer; a file of 4 GiB or more is no backup archive.
Result<std::vector<std::uint8_t>> read_archive_file(const fs::path& path) {
  // Reads errno at the moment it is called, so it must come right after the system call that
  // failed, with nothing in between that could change errno.
  const auto failed = [] { return fail(AgentError::backup("open archive: " + base::os_error_message(errno))); };
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return failed();
  struct stat st {};
  // The check goes through the open descriptor and not the path, so the file examined is the very
  // file that is read below, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return failed();
  if (!S_ISREG(st.st_mode)) return fail(AgentError::backup("open archive: not a regular file"));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // This bound must come before the reserve below, which allocates as much as the file claims to
  // hold.
  if (size >= kMaxArchiveBytes) return fail(AgentError::backup("read zip: " + oversized_archive_text(size)));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(size);
  std::vector<std::uint8_t> chunk(kHashChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    // A file growing while it is read is held to the same bound.
    if (bytes.size() >= kMaxArchiveBytes) {
      return fail(AgentError::backup("read zip: " + oversized_archive_text(bytes.size())));
    }
  }
}

// Every export writes these entries; only `identity.enc` is left out, for an agent without an
// identity. The checksum is no key, so an archive with an entry dropped and the checksum redone
// passes it: without the master key, a restored identity would be one the agent cannot open.
constexpr std::string_view kRequiredEntries[] = {"contacts.enc", kMasterKeyEntry, "memories.enc", "messages.enc",
                                                 "tasks.enc"};

// Names the first missing entry in list order. Later code relies on this check: restore_backup and
// restore_entry fetch these entries with at(), which expects the name to be present. It looks at
// names only; the contents are judged when each entry is opened.
Result<void> require_complete_archive(const BackupEntries& entries) {
  for (const std::string_view name : kRequiredEntries) {
    if (!entries.contains(std::string(name))) {
      return fail(AgentError::backup(fmt::format("incomplete archive: missing {}", name)));
    }
  }
  return {};
}

// A null clock means the system clock; a caller that passes its own clock decides the times
// written to the manifest and the history.
std::uint64_t unix_now(const base::Clock* clock) {
  return clock != nullptr ? clock->unix_seconds_now() : base::system_clock().unix_seconds_now();
}

// The id is fixed at 1, so a restored identity takes the place of the row with that id. The order
// of ?1 to ?9 must match the order of the values in write_identity_row.
constexpr std::string_view kIdentityInsert =
    "INSERT OR REPLACE INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, display_name, device_id, "
    "device_chain_id, chain_pubkey, created_at) VALUES (1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Optional fields that are absent are bound as monostate and not as empty text or an empty blob,
// so absent and empty stay distinct.
Result<void> write_identity_row(Database& db, const IdentityData& r) {
  const auto text = [](const std::optional<std::string>& t) { return t ? SqlValue(*t) : SqlValue(std::monostate{}); };
  std::vector<SqlValue> values = {Blob(r.pubkey),
                                  Blob(r.privkey_encrypted),
                                  r.mailbox_id,
                                  r.tavrel_id,
                                  text(r.display_name),
                                  text(r.device_id),
                                  text(r.device_chain_id),
                                  r.chain_pubkey ? SqlValue(Blob(*r.chain_pubkey)) : SqlValue(std::monostate{}),
                                  r.created_at};
  auto done = db.execute(kIdentityInsert, std::move(values));
  if (!done) return fail(std::move(done).error());
  return {};
}

// Opens, reads and writes one entry of a complete archive; its record count.
template <class Read, class Write, class Count>
Result<std::uint64_t> restore_entry(const BackupEntries& entries, std::string_view name,
                                    std::span<const std::uint8_t, 32> key, Read read, Write write, Count count) {
  // The entry's name goes into the opening along with the key. Each stage runs only if the one
  // before it succeeded, so nothing of an entry is written unless it was opened and parsed as a
  // whole.
  auto plaintext = open_backup_entry(key, entries.at(std::string(name)), name);
  if (!plaintext) return fail(std::move(plaintext).error());
  auto records = read(*plaintext);
  if (!records) return fail(std::move(records).error());
  if (auto written = write(*records); !written) return fail(std::move(written).error());
  return static_cast<std::uint64_t>(count(*records));
}

}  // namespace

// Both factors are widened to 64 bits before the multiplication: 2,000,000 blocks of 4,096 bytes
// make 8,192,000,000, more than 32 bits can hold.
std::optional<std::uint64_t> statvfs_free_space(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Result<std::shared_ptr<Database>> verify_backup_copy(const fs::path& snapshot, std::span<const std::uint8_t, 32> db_key) {
  return Database::open_read_only(snapshot, db_key);
}

// The clock is a plain pointer that the service does not own, so a clock passed in must outlive
// the service. The deriver and the probe are held as given and can be replaced, for example to
// avoid slow key derivation.
BackupService::BackupService(std::shared_ptr<Database> db, std::shared_ptr<KeyStore> keystore,
                             BackupKeyDeriver deriver, FreeSpaceProbe free_space, const base::Clock* clock)
    : db_(std::move(db)),
      keystore_(std::move(keystore)),
      deriver_(std::move(deriver)),
      free_space_(std::move(free_space)),
      clock_(clock) {}

Result<BackupExportResult> BackupService::export_backup(std::string_view password, const fs::path& dest_dir) {
  // The cheap refusals come first, so a weak password or a full disk costs no key derivation and
  // leaves no file behind.
  if (auto checked = check_password(password); !checked) return fail(std::move(checked).error());
  if (auto space = check_free_space(*db_, free_space_); !space) return fail(std::move(space).error());
  // A fresh salt for every export gives the same password a different key each time. It is stored
  // as hex in the manifest, since a restore cannot derive the key again without it.
  std::array<std::uint8_t, 32> salt{};
  base::random_bytes(salt);
  auto backup_key = deriver_(password, salt);
  if (!backup_key) return fail(std::move(backup_key).error());
  auto master_key = keystore_->load_master_key();
  if (!master_key) return fail(std::move(master_key).error());
  const auto db_key = derive_db_key(master_key->span());

  // The fresh UUID in the name keeps two exports that run at once from using the same snapshot
  // file.
  const fs::path snapshot = database_folder(*db_) / ("backup_snapshot_" + base::uuid_v7().to_string() + ".db");
  if (auto taken = take_snapshot(*db_, snapshot); !taken) return fail(std::move(taken).error());
  auto entries = read_snapshot(snapshot, db_key.span(), backup_key->span(), master_key->span());
  // The snapshot goes before the result is looked at, so it is removed whether or not reading it
  // succeeded.
  remove_snapshot(snapshot);
  if (!entries) return fail(std::move(entries).error());

  const std::string backup_id = base::uuid_v7().to_string();
  std::error_code ec;
  // A folder that already exists is no error here; `ec` is set only when the folder cannot be
  // made.
  fs::create_directories(dest_dir, ec);
  if (ec) return fail(AgentError::io(ec));
  const fs::path archive = dest_dir / (backup_id + std::string(kBackupExtension));
  const BackupManifest manifest{std::string(kBackupFormatVersion), kBackupSchemaVersion,
                                std::string(kBackupAgentVersion), static_cast<std::int64_t>(unix_now(clock_)),
                                base::hex_encode(salt)};
  if (auto written = write_backup_archive(manifest, *entries, archive); !written) return fail(std::move(written).error());
  // Size and digest are taken from the finished file on disk and not from the entries in memory,
  // so the history describes the archive itself.
  const auto size = fs::file_size(archive, ec);
  if (ec) return fail(AgentError::io(ec));
  auto digest = file_sha256(archive);
  if (!digest) return fail(std::move(digest).error());

  // The row goes into the live database after the snapshot was taken, so an archive never holds
  // its own history row. If this insert fails, the export reports an error although the archive
  // file stays in the destination.
  auto recorded = db_->execute(
      "INSERT INTO backup_history (backup_id, file_path, file_size, sha256, backup_type, created_at) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6)",
      {backup_id, archive.string(), static_cast<std::int64_t>(size), *digest, std::string("manual"),
       static_cast<std::int64_t>(unix_now(clock_))});
  if (!recorded) return fail(std::move(recorded).error());
  return BackupExportResult{backup_id, archive.string(), std::move(digest).value()};
}

// Times are whole seconds, so two exports made within the same second have no defined order
// between them.
Result<std::vector<BackupRecord>> BackupService::list_backups() {
  return db_->with_connection([](Connection& c) -> Result<std::vector<BackupRecord>> {
    auto stmt = c.prepare(
        "SELECT backup_id, file_path, file_size, sha256, backup_type, created_at FROM backup_history ORDER BY "
        "created_at DESC");
    if (!stmt) return fail(std::move(stmt).error());
    std::vector<BackupRecord> records;
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(std::move(row).error());
      // A step that yields false marks the end of the rows; with no history at all this returns an
      // empty list, not an error.
      if (!*row) return records;
      BackupRecord record;
      auto id = stmt->get<std::string>(0);
      auto path = stmt->get<std::string>(1);
      auto size = stmt->get<std::int64_t>(2);
      auto digest = stmt->get<std::string>(3);
      auto type = stmt->get<std::string>(4);
      auto created = stmt->get<std::int64_t>(5);
      // All six columns are read first, then the first failed one in column order gives the error.
      // This must come before the push_back below, which takes the values without checking them.
      for (const AgentError* error : {id ? nullptr : &id.error(), path ? nullptr : &path.error(),
                                      size ? nullptr : &size.error(), digest ? nullptr : &digest.error(),
                                      type ? nullptr : &type.error(), created ? nullptr : &created.error()}) {
        if (error != nullptr) return fail(*error);
      }
      records.push_back({std::move(*id), std::move(*path), *size, std::move(*digest), std::move(*type), *created});
    }
  });
}

// Runs in two halves: everything up to the swap plan only reads, so a refusal there leaves the
// agent as it was; after that come the identity row, the master key and the four record entries,
// in this order.
Result<RestoreSummary> BackupService::restore_backup(const fs::path& archive, std::string_view password) {
  auto bytes = read_archive_file(archive);
  if (!bytes) return fail(std::move(bytes).error());
  auto gathered = gather_backup_archive(*bytes);
  if (!gathered) return fail(std::move(gathered).error());
  bytes->clear();
  const BackupEntries& entries = gathered->entries;
  // The checksum needs no key, so damage is reported as such before the password is used at all. A
  // wrong password shows up later, when the first sealed entry fails to open.
  if (backup_archive_checksum(entries) != gathered->checksum) {
    return fail(AgentError::backup("checksum mismatch: archive may be corrupted"));
  }
  if (auto complete = require_complete_archive(entries); !complete) return fail(std::move(complete).error());
  auto salt = base::hex_decode(gathered->manifest.salt);
  if (!salt) return fail(AgentError::backup("invalid salt hex: " + salt.error().message()));
  // The span below has a fixed extent of 32 and does not check the vector's length, so a shorter
  // salt would be read past its end. The manifest therefore has to carry 64 hex digits.
  if (salt->size() != 32) return fail(AgentError::backup("salt must be 32 bytes"));
  auto key = deriver_(password, std::span<const std::uint8_t, 32>(salt->data(), 32));
  if (!key) return fail(std::move(key).error());

  // Everything the restore decides on is opened and checked before its first write.
  std::optional<IdentityData> identity;
  // A missing identity entry is allowed: the identity then stays empty, no row is written and the
  // summary reports it as not restored.
  if (const auto found = entries.find(std::string(kIdentityEntry)); found != entries.end()) {
    auto plaintext = open_backup_entry(key->span(), found->second, kIdentityEntry);
    if (!plaintext) return fail(std::move(plaintext).error());
    auto read = read_identity_entry(*plaintext);
    if (!read) return fail(std::move(read).error());
    identity = std::move(read).value();
  }
  // This is a view into `identity`, which must therefore not be moved or reset while the swap is
  // being planned.
  const auto identity_pubkey =
      identity ? std::optional<std::span<const std::uint8_t>>(identity->pubkey) : std::nullopt;
  auto swap = plan_master_key_swap(*db_, *keystore_, entries.at(std::string(kMasterKeyEntry)), key->span(),
                                   identity_pubkey);
  if (!swap) return fail(std::move(swap).error());

  RestoreSummary summary;
  // The current row has to be read before it is overwritten, because it is what goes back if the
  // key swap fails.
  auto previous_identity = read_identity_row(*db_);
  if (!previous_identity) return fail(std::move(previous_identity).error());
  if (identity) {
    if (auto written = write_identity_row(*db_, *identity); !written) return fail(std::move(written).error());
    summary.identity_restored = true;
  }
  // The outcome of the put-back is dropped, so the caller gets the error of the swap, which is the
  // cause.
  if (auto applied = apply_master_key_swap(*db_, *keystore_, *swap); !applied) {
    // The identity row's private key is sealed under the archive's key: without that key it would
    // be unusable, so the row the agent had goes back.
    (void)put_back_identity_row(*db_, *previous_identity);
    return fail(std::move(applied).error());
  }

  // The record entries come after the swap, when the database and key store are already on the
  // archive's key. They are written one after another, and the first failure ends the restore with
  // its error and without a summary.
  auto contacts = restore_entry(
      entries, "contacts.enc", key->span(), read_contact_entry,
      [this](const std::vector<ContactData>& list) { return restore_contact_entry(*db_, list); },
      [](const std::vector<ContactData>& list) { return list.size(); });
  if (!contacts) return fail(std::move(contacts).error());
  summary.contacts_count = *contacts;
  auto messages = restore_entry(
      entries, "messages.enc", key->span(), read_message_entry,
      [this](const std::vector<MessageData>& list) { return restore_message_entry(*db_, list); },
      [](const std::vector<MessageData>& list) { return list.size(); });
  if (!messages) return fail(std::move(messages).error());
  summary.messages_count = *messages;
  // The count covers the three kinds of record in this entry together: 3 memories, 1 profile and 2
  // events are reported as 6.
  auto memories = restore_entry(
      entries, "memories.enc", key->span(), read_memory_entry,
      [this](const MemoryBackupData& data) { return restore_memory_entry(*db_, data); },
      [](const MemoryBackupData& data) { return data.memories.size() + data.profiles.size() + data.events.size(); });
  if (!memories) return fail(std::move(memories).error());
  summary.memories_count = *memories;
  auto tasks = restore_entry(
      entries, "tasks.enc", key->span(), read_task_entry,
      [this](const TaskBackupData& data) { return restore_task_entry(*db_, data.tasks); },
      [](const TaskBackupData& data) { return data.tasks.size(); });
  if (!tasks) return fail(std::move(tasks).error());
  summary.tasks_count = *tasks;
  return summary;
}

}  // namespace tavrel::agent
