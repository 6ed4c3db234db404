// Database::migrate: from the stored schema version to 17, behind a validated full-file backup.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/backup/escape_vacuum_path.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/keystore.hpp"
#include "base/log/log.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"

namespace tavrel::agent {
namespace fs = std::filesystem;
namespace log = base::log;
namespace {

// Brings an opened database up to schema version 17 in ascending steps, after copying the file
// when a step is due. migrate holds the database mutex for the whole run and reads the stored
// version once; a step whose number lies above it makes its change and then records its number, so
// an interrupted run resumes at the first step not recorded. Steps may therefore run twice, which
// is why columns are added tolerantly and seeds use INSERT OR IGNORE. Steps 3 and 16 also use the
// master key, to seal rows held as plain text.
constexpr std::string_view kTarget = "tavrel_agent::core::database";

std::atomic<std::uint64_t> g_backup_counter{0};

// The recorded version only ever rises: two processes starting together on a new file both run
// the (tolerant) steps, and the slower one must not write an older version over the finished one.
Result<void> record(Connection& c, int version) {
  // The cast makes the comparison numeric: as text, '9' sorts after '10' and the rise to 10 would
  // be lost. With 16 stored, record(c, 12) meets the conflict, 16 < 12 is false, and the row stays
  // at 16.
  return c.exec_batch(fmt::format(
      "INSERT INTO metadata (key, value) VALUES ('schema_version', '{0}') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value "
      "WHERE CAST(metadata.value AS INTEGER) < {0}",
      version));
}

// Rows of a two-column statement as text pairs; rows that are not two texts are skipped. A read
// that fails fails the step: the rows not read would otherwise stay unconverted for good once the
// step is recorded.
Result<std::vector<std::pair<std::string, std::string>>> collect_key_value_rows(Connection& c, std::string_view sql) {
  // All rows are gathered before any is handled, so the read is finished before the callers update
  // or delete in the same table.
  std::vector<std::pair<std::string, std::string>> rows;
  auto stmt = c.prepare(sql);
  if (!stmt) return fail(std::move(stmt).error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) break;
    auto a = stmt->get<std::string>(0);
    auto b = stmt->get<std::string>(1);
    if (a && b) rows.emplace_back(std::move(a).value(), std::move(b).value());
  }
  return rows;
}

// A column addition whose duplicate counts as present; returns whether the column was added.
Result<bool> add_column_direct(Connection& c, const std::string& sql) {
  auto done = c.exec_batch(sql);
  if (done) return true;
  // SQLite reports a duplicate column under its general error code, so only the message text tells
  // it from a real failure such as a missing table.
  if (done.error().detail().find("duplicate column name") != std::string::npos) return false;
  return fail(std::move(done).error());
}

fs::path backup_path(const fs::path& db_path, std::int64_t version, const base::Clock& clock) {
  const auto now = clock.system_now().time_since_epoch();
  std::int64_t secs = 0;
  std::int64_t nanos = 0;
  if (now.count() > 0) {
    secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // Only the part below one second is kept: 5.25 s gives secs 5 and nanos 250000000, padded to
    // nine digits in the name.
    nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - secs * 1'000'000'000;
  }
  const std::uint64_t counter = g_backup_counter.fetch_add(1);
  fs::path dir = db_path.parent_path();
  if (dir.empty()) dir = ".";
  return dir / fmt::format("tavrel-backup-v{}-{}-{:09}-{}-{}.db", version, secs, nanos, ::getpid(), counter);
}

Result<void> take_backup(Connection& c, const fs::path& db_path, std::int64_t version, const base::Clock& clock) {
  const fs::path path = backup_path(db_path, version, clock);
  auto escaped = escape_vacuum_path(path);
  if (!escaped) return fail(std::move(escaped).error());
  // The copy is as sensitive as the database: it exists at 0600 from its first moment.
  const SqlValue target[] = {path.string()};
  // VACUUM INTO reads through SQLite, so the copy includes changes still in the write-ahead log,
  // which a plain copy of the main file would miss. SQLite refuses VACUUM inside a transaction, so
  // none may be open here.
  if (auto copied = vacuum_into_private_file(c, path, "VACUUM INTO ?1", target); !copied) {
    return fail(AgentError::database("pre-migration VACUUM INTO failed: " + copied.error().detail));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(AgentError::database(
        fmt::format("pre-migration backup validation failed: cannot open {}: {}", path.string(),
                    base::os_error_message(errno))));
  }
  // The checks sit in a lambda so that every early return still passes the single close below.
  const auto check = [&]() -> Result<void> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return fail(AgentError::database("backup metadata read failed: " + base::os_error_message(errno)));
    }
    if (st.st_size == 0) return fail(AgentError::database("pre-migration backup validation failed: file is empty"));
    std::uint8_t header[16];
    std::size_t got = 0;
    while (got < sizeof header) {
      const ssize_t n = ::read(fd, header + got, sizeof header - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const std::string why = n < 0 ? base::os_error_message(errno) : "failed to fill whole buffer";
        return fail(AgentError::database("pre-migration backup validation failed: cannot read header: " + why));
      }
      got += static_cast<std::size_t>(n);
    }
    bool all_zero = true;
    for (std::uint8_t b : header) all_zero = all_zero && b == 0;
    if (all_zero) {
      return fail(AgentError::database("pre-migration backup validation failed: header is all zeros (likely truncated)"));
    }
    return {};
  };
  auto checked = check();
  ::close(fd);
  if (!checked) return checked;
  log::info(kTarget, "pre-migration backup created", {{"backup", path.string()}, {"from_version", version}});
  return {};
}

// Seals each preview still stored as text and writes it back to its row. The rows are updated one
// by one and version 3 is recorded last, so after a failure part way the next start selects the
// previews that are still text.
Result<void> step3_reseal_previews(Connection& c, KeyStore& keystore) {
  auto key = keystore.load_master_key();
  if (!key) {
    // Without the key, text previews would stay unsealed for good once 3 is recorded.
    auto pending = c.query_value<std::int64_t>(
        "SELECT COUNT(*) FROM messages WHERE plaintext_preview IS NOT NULL AND typeof(plaintext_preview) = 'text'");
    if (!pending) return fail(std::move(pending).error());
    // Returning the key error stops migrate below version 3, so the step is tried again at the
    // next start.
    if (pending->value_or(0) > 0) return fail(std::move(key).error());
    log::debug(kTarget, "v3 migration skipped: no master key (first run)");
    return record(c, 3);
  }
  auto read = collect_key_value_rows(
      c, "SELECT message_id, plaintext_preview FROM messages WHERE plaintext_preview IS NOT NULL AND "
         "typeof(plaintext_preview) = 'text'");
  if (!read) return fail(std::move(read).error());
  const auto& rows = *read;
  for (const auto& [message_id, preview] : rows) {
    auto sealed = aead_encrypt(key->span(), label_bytes(preview), label_bytes("msg-preview"));
    if (!sealed) return fail(std::move(sealed).error());
    const SqlValue values[] = {sealed->joined(), message_id};
    if (auto r = c.execute("UPDATE messages SET plaintext_preview = ?1 WHERE message_id = ?2", values); !r) {
      return fail(std::move(r).error());
    }
  }
  if (auto r = record(c, 3); !r) return r;
  if (!rows.empty()) log::info(kTarget, "v3 migration: re-encrypted plaintext previews", {{"count", rows.size()}});
  return {};
}

// skipped counts rows left in metadata as well as rows deleted for an unknown contact.
struct LegacyCounts {
  std::uint64_t migrated = 0;
  std::uint64_t skipped = 0;
};

// Turns one schedule row of metadata into a sealed row of scheduled_messages. Bad content counts
// as skipped and returns success; a failed seal or database error is returned and rolls back the
// whole batch. The insert and the delete belong together, so it must run inside a transaction.
Result<void> move_one_legacy_row(Connection& c, const MasterKey& key, const std::string& row_key,
                                 const std::string& row_value, std::int64_t now, LegacyCounts& counts) {
  nlohmann::ordered_json value;
  // One unreadable row must not fail the step, or it would stop the migration again at each start.
  try {
    value = nlohmann::ordered_json::parse(row_value);
  } catch (const nlohmann::json::exception& e) {
    log::warn(kTarget,
              "v16 migration: skipping legacy schedule row with unparseable JSON; operator may DELETE FROM metadata "
              "WHERE key = ?1 manually",
              {{"key", row_key}, {"error", e.what()}});
    ++counts.skipped;
    return {};
  }
  // JSON that is not an object, such as 5 or [1], parses without error; here it counts as having
  // no members, so the row ends at the empty contact_id check.
  const auto member = [&](const char* name) -> const nlohmann::ordered_json* {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
  };
  const auto text_of = [&](const char* name) {
    const auto* m = member(name);
    // The type is tested first because get throws on a mismatch, and this code is outside the try
    // block.
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
  };
  const std::string contact_id = text_of("contact_id");
  const std::string text = text_of("text");
  // The migration time stands in when send_at is missing, not an integer (1.5, "10"), or above the
  // signed 64-bit maximum.
  std::int64_t send_at = now;
  if (const auto* m = member("send_at")) {
    // The library counts unsigned numbers as integers too, so the unsigned case is tested first. A
    // parsed 1700000000 is unsigned and passes the range check; -5 is signed and takes the second
    // branch.
    if (m->is_number_unsigned()) {
      const auto u = m->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) send_at = static_cast<std::int64_t>(u);
    } else if (m->is_number_integer()) {
      send_at = m->get<std::int64_t>();
    }
  }
  std::string status = text_of("status");
  if (status != "cancelled" && status != "failed" && status != "sent") status = "pending";
  // The prefix has nine characters, so schedule:abc gives abc, and a length above 8 keeps substr
  // within the string. LIKE ignores ASCII case, so a key such as SCHEDULE:abc can also arrive
  // here; it keeps its full text as the id.
  const std::string schedule_id =
      row_key.size() > 8 && row_key.rfind("schedule:", 0) == 0 ? row_key.substr(9) : row_key;

  if (contact_id.empty()) {
    log::warn(kTarget, "v16 migration: skipping legacy schedule row with empty contact_id", {{"key", row_key}});
    ++counts.skipped;
    return {};
  }
  const SqlValue contact[] = {contact_id};
  auto known = c.query_value<std::int64_t>("SELECT COUNT(*) FROM contacts WHERE contact_id = ?1", contact);
  if (!known) return fail(std::move(known).error());
  const SqlValue full_key[] = {row_key};
  if (known->value_or(0) == 0) {
    log::warn(kTarget,
              "v16 migration: legacy schedule row references unknown contact_id; dropping plaintext row without "
              "re-encrypting (contact deleted before v16)",
              {{"key", row_key}});
    if (auto r = c.execute("DELETE FROM metadata WHERE key = ?1", full_key); !r) return fail(std::move(r).error());
    ++counts.skipped;
    return {};
  }
  auto sealed = aead_encrypt(key.span(), label_bytes(text), label_bytes("msg-body"));
  if (!sealed) return fail(std::move(sealed).error());
  const SqlValue insert[] = {schedule_id, contact_id, sealed->joined(), send_at, status, now};
  // A schedule row that already holds a conflicting unique key wins: the insert is ignored, and
  // the legacy row is still deleted and counted as migrated.
  if (auto r = c.execute(
          "INSERT OR IGNORE INTO scheduled_messages (schedule_id, target_contact_id, plaintext_body_encrypted, "
          "send_at, status, created_at, attempts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)",
          insert);
      !r) {
    return fail(std::move(r).error());
  }
  if (auto r = c.execute("DELETE FROM metadata WHERE key = ?1", full_key); !r) return fail(std::move(r).error());
  ++counts.migrated;
  return {};
}

// Returns false when the step was deferred (legacy rows but no master key).
Result<bool> step16_move_legacy_rows(Connection& c, KeyStore& keystore, const base::Clock& clock) {
  // A missing key is not an error yet: it matters only when there are rows to seal, so a database
  // without them goes on to 16.
  auto key = keystore.load_master_key();
  auto read = collect_key_value_rows(c, "SELECT key, value FROM metadata WHERE key LIKE 'schedule:%'");
  if (!read) return fail(std::move(read).error());
  const auto& rows = *read;
  if (!rows.empty() && !key) {
    log::warn(kTarget,
              "v16 migration deferred: no master key available yet (pre-identity-init); legacy plaintext schedule "
              "rows remain in metadata, will retry next open",
              {{"count", rows.size()}});
    return false;
  }
  // 0 before 1970; a nanosecond clock cannot reach past the signed range.
  const auto now = static_cast<std::int64_t>(clock.unix_seconds_now());
  LegacyCounts counts;
  if (!rows.empty()) {
    // One transaction spans all rows: if the third fails, the first two return to metadata as
    // well, and 16 is not recorded. The connection is passed directly because migrate already
    // holds the mutex.
    auto moved = Database::transaction_locked(c, [&](Connection& tx) -> Result<void> {
      for (const auto& [row_key, row_value] : rows) {
        if (auto r = move_one_legacy_row(tx, *key, row_key, row_value, now, counts); !r) return r;
      }
      return {};
    });
    if (!moved) return fail(std::move(moved).error());
  }
  if (auto r = c.exec_batch("INSERT OR IGNORE INTO metadata (key, value) VALUES ('lan_tcp_enabled', 'false')"); !r) {
    return fail(std::move(r).error());
  }
  if (auto r = record(c, 16); !r) return fail(std::move(r).error());
  log::info(kTarget,
            "v16 migration: scheduled_messages table available + legacy plaintext schedule:* rows re-encrypted into "
            "AEAD store + lan_tcp_enabled metadata seeded (W224 R4 remediation, A5 polish D pull-back; W21.16.3a LAM "
            "Phase 2 scaffold seed)",
            {{"migrated", counts.migrated}, {"skipped", counts.skipped}});
  return true;
}

}  // namespace

// Creates no table itself: the tables altered here must exist already, and create_schema is what
// creates them. A failure returns at once and leaves the steps recorded before it in place.
Result<void> Database::migrate(KeyStore& keystore, const base::Clock& clock) {
  std::lock_guard lock(mutex_);
  Connection& c = *connection_;
  // Not read again as steps are recorded, so a file at 12 runs steps 13 to 17 in one call.
  const std::int64_t v = read_schema_version(c);
  if (v <= 16 && has_file()) {
    if (auto r = take_backup(c, *path_, v, clock); !r) return r;
  }
// Leaves migrate with the error of expr. Binding by auto&& lets it take a call or a named result,
// and on success the named result is untouched and can still be read, as *added is below.
#define TAVREL_TRY(expr)         \
  if (auto&& r_ = (expr); !r_) { \
    return fail(std::move(r_).error()); \
  }
  if (v < 3) TAVREL_TRY(step3_reseal_previews(c, keystore));
  if (v < 4) {
    TAVREL_TRY(add_column_tolerant(c, "ALTER TABLE identity ADD COLUMN chain_pubkey BLOB"));
    TAVREL_TRY(add_column_tolerant(c, "ALTER TABLE contacts ADD COLUMN chain_pubkey BLOB"));
    TAVREL_TRY(add_column_tolerant(c, "ALTER TABLE messages ADD COLUMN plaintext_body_encrypted BLOB"));
    // Only empty values are filled, so a repeated step does not overwrite a chain_pubkey that
    // differs from pubkey.
    TAVREL_TRY(c.exec_batch("UPDATE identity SET chain_pubkey = pubkey WHERE chain_pubkey IS NULL"));
    TAVREL_TRY(c.exec_batch("UPDATE contacts SET chain_pubkey = pubkey WHERE chain_pubkey IS NULL"));
    TAVREL_TRY(record(c, 4));
    log::info(kTarget, "v4 migration: added chain_pubkey to identity and contacts");
  }
  if (v < 5) {
    TAVREL_TRY(add_column_tolerant(c, "ALTER TABLE contacts ADD COLUMN device_chain_id TEXT"));
    TAVREL_TRY(record(c, 5));
    log::info(kTarget, "v5 migration: added device_chain_id to contacts");
  }
  if (v < 6) {
    TAVREL_TRY(add_column_tolerant(c, "ALTER TABLE invite_links ADD COLUMN lookup_id BLOB"));
    // SQLite adds a NOT NULL column only with a non-null default; existing invite links read as
    // unpublished.
    TAVREL_TRY(add_column_tolerant(
        c, "ALTER TABLE invite_links ADD COLUMN publish_state TEXT NOT NULL DEFAULT 'unpublished'"));
    TAVREL_TRY(record(c, 6));
    log::info(kTarget, "v6 migration: added lookup_id and publish_state to invite_links");
  }
  if (v < 7) {
    TAVREL_TRY(add_column_tolerant(c, "ALTER TABLE outbox ADD COLUMN defer_count INTEGER DEFAULT 0"));
    TAVREL_TRY(record(c, 7));
    log::info(kTarget, "v7 migration: added defer_count to outbox");
  }
  if (v < 8) TAVREL_TRY(record(c, 8));
  if (v < 9) {
    TAVREL_TRY(record(c, 9));
    log::info(kTarget, "v9 migration: skill_installs + push_routes + push_queue_whatsapp tables present");
  }
  if (v < 10) {
    auto added = add_column_direct(c, "ALTER TABLE contacts ADD COLUMN last_seen_protocol_version INTEGER");
    TAVREL_TRY(added);
    if (*added) {
      log::info(kTarget, "v10 migration: added contacts.last_seen_protocol_version");
    } else {
      log::debug(kTarget, "v10 migration: last_seen_protocol_version column already present");
    }
    TAVREL_TRY(record(c, 10));
    log::info(kTarget,
              "v10 migration: skill_subscriptions + feedback_tickets + spam_reports tables present; "
              "contacts.last_seen_protocol_version column present");
  }
  // There is no step 11, so files at 10 and at 11 both go straight to 12.
  if (v < 12) {
    TAVREL_TRY(record(c, 12));
    log::info(kTarget,
              "v12 migration: agent_tasks + agent_task_events + peer_capabilities tables present (ADR-043 + ADR-044 + "
              "ADR-051; atomic v10\xE2\x86\x92v12)");
  }
  if (v < 13) {
    auto added = add_column_direct(c, "ALTER TABLE messages ADD COLUMN delivery_idempotency_key TEXT");
    TAVREL_TRY(added);
    if (!*added) {
      log::debug(kTarget,
                 "v13 migration: messages.delivery_idempotency_key already present (fresh install via CREATE_MESSAGES)");
    }
    TAVREL_TRY(record(c, 13));
    log::info(kTarget,
              "v13 migration: messages.delivery_idempotency_key column added (PR C7 step1, R4-B sender persistence)");
  }
  if (v < 14) {
    // The default of 1 also applies to rows already in the outbox.
    auto relay = add_column_direct(c, "ALTER TABLE outbox ADD COLUMN relay_drain_allowed INTEGER NOT NULL DEFAULT 1");
    TAVREL_TRY(relay);
    if (!*relay) {
      log::debug(kTarget,
                 "v14 migration: outbox.relay_drain_allowed already present (fresh install via CREATE_OUTBOX)");
    }
    auto via = add_column_direct(c, "ALTER TABLE messages ADD COLUMN delivered_via TEXT");
    TAVREL_TRY(via);
    if (!*via) {
      log::debug(kTarget, "v14 migration: messages.delivered_via already present (fresh install via CREATE_MESSAGES)");
    }
    TAVREL_TRY(c.exec_batch("INSERT OR IGNORE INTO metadata (key, value) VALUES ('local_mesh_enabled', 'false')"));
    TAVREL_TRY(record(c, 14));
    log::info(kTarget,
              "v14 migration: outbox.relay_drain_allowed + messages.delivered_via columns added + local_mesh_enabled "
              "metadata seeded (W21.16.2c LAM Phase 1, W175 Option A)");
  }
  if (v < 15) {
    TAVREL_TRY(record(c, 15));
    log::info(kTarget,
              "v15 migration: delivery_collision_messages table available (W113 W72 v0.2 distinct-record fold, A5.4 "
              "PR-3)");
  }
  if (v < 16) {
    auto done = step16_move_legacy_rows(c, keystore, clock);
    TAVREL_TRY(done);
    // Stops with success at 15. Running step 17 anyway would record 17, after which v < 16 never
    // holds again and the legacy rows would stay in metadata.
    if (!*done) return {};  // deferred: 16 and 17 run again at the next start
  }
  // The last step matches kLatestSchemaVersion. Adding another means raising that constant, or
  // create_schema refuses the file at its next open, and raising the limit of 16 in the backup
  // test above.
  if (v < 17) {
    TAVREL_TRY(c.exec_batch("INSERT OR IGNORE INTO metadata (key, value) VALUES ('p2p_pairing_enabled', 'false')"));
    TAVREL_TRY(record(c, 17));
    log::info(kTarget,
              "v17 migration: p2p_pairing_enabled metadata seeded (W21.16.4a LAM Phase 2b P2P pairing scaffold, "
              "ADR-054 P2P addendum)");
  }
#undef TAVREL_TRY
  return {};
}

}  // namespace tavrel::agent
