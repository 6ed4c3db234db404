// The backup paths against floors built from the work they cannot avoid, on one database of 100,000
// messages (preview and body blobs of 200 bytes), 1,000 contacts with pairing keys and 1,000 each of
// memories, events and tasks, in a tmpfs folder. No benchmark includes Argon2.
//   ExportEntries   export_backup_entries on a read-only snapshot handle with a fixed backup key
//                   vs the seven SELECTs stepping every row and reading every column, plus one
//                      XChaCha20-Poly1305 encryption per entry over buffers of the entries' lengths
//   RestoreMessages open_backup_entry, read_message_entry and restore_message_entry of the
//                   100,000-message entry into a database without messages
//                   vs the same decryption, nlohmann::json::parse of the same text, and one
//                      transaction preparing, binding, stepping and finalising the same INSERT per row
//   Rekey           Database::rekey alternating two keys
//                   vs PRAGMA rekey, a TRUNCATE checkpoint and one fresh keyed open with its read,
//                      the two side by side in one benchmark (see the row)
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/backup/entry_records.hpp"
#include "agent/backup/entry_restore.hpp"
#include "agent/storage/cipher_check.hpp"
#include "agent/storage/database.hpp"
#include "base/alloc/process_allocator.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;

constexpr int kMessages = 100'000;
constexpr int kRows = 1'000;
constexpr std::size_t kBlob = 200;

fs::path scratch_root() {
  static const fs::path root = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path dir = base / ("tavrel-backup-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }();
  return root;
}

std::array<std::uint8_t, 32> fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> key{};
  key.fill(fill);
  return key;
}

const std::array<std::uint8_t, 32> kDbKey = fixed_key(0x11);
const std::array<std::uint8_t, 32> kOtherDbKey = fixed_key(0x22);
const std::array<std::uint8_t, 32> kBackupKey = fixed_key(0x33);
const std::array<std::uint8_t, 32> kMasterKey = fixed_key(0x44);

void must(bool ok) {
  if (!ok) std::abort();
}

void exec(agent::Database& db, const std::string& sql) {
  must(db.with_connection([&](agent::Connection& c) { return c.exec_batch(sql); }).has_value());
}

// Rows inserted through one prepared statement per table inside one transaction.
void fill(agent::Database& db) {
  std::vector<std::uint8_t> blob(kBlob);
  must(db.with_transaction([&](agent::Connection& c) -> agent::Result<void> {
           for (int i = 0; i < kRows; ++i) {
             const std::string id = "c-" + std::to_string(i);
             randombytes_buf(blob.data(), 32);
             const agent::SqlValue contact[] = {id, agent::Blob(blob.begin(), blob.begin() + 32), "mbox-" + id,
                                                std::int64_t{1700000000 + i}};
             if (auto r = c.execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, trust_level, "
                                    "pairing_state, created_at) VALUES (?1, ?2, ?3, 'verified', 'paired', ?4)",
                                    contact);
                 !r) {
               return agent::fail(r.error());
             }
             const agent::SqlValue key[] = {id, agent::Blob(blob.begin(), blob.begin() + 48), std::int64_t{5}};
             if (auto r = c.execute("INSERT INTO pairing_keys (contact_id, psk_encrypted, created_at) VALUES (?1, ?2, ?3)",
                                    key);
                 !r) {
               return agent::fail(r.error());
             }
             const std::string n = std::to_string(i);
             const agent::SqlValue memory[] = {"mem-" + n, id, std::string("likes tea and long walks ") + n};
             if (auto r = c.execute("INSERT INTO friend_memories VALUES (?1, ?2, 'fact', ?3, 0.75, '[]', 1, 2, NULL)",
                                    memory);
                 !r) {
               return agent::fail(r.error());
             }
             const agent::SqlValue event[] = {"ev-" + n, id};
             if (auto r = c.execute("INSERT INTO friend_events (event_id, contact_id, event_type, event_date, "
                                    "reminder_days, created_at) VALUES (?1, ?2, 'birthday', '2024-05-01', 1, 3)",
                                    event);
                 !r) {
               return agent::fail(r.error());
             }
             const agent::SqlValue task[] = {"t-" + n, "task number " + n, id};
             if (auto r = c.execute("INSERT INTO tasks (task_id, title, contact_id, tags, created_at, updated_at) "
                                    "VALUES (?1, ?2, ?3, '[]', 4, 5)",
                                    task);
                 !r) {
               return agent::fail(r.error());
             }
           }
           auto stmt = c.prepare(
               "INSERT INTO messages (message_id, contact_id, direction, content_type, plaintext_preview, "
               "plaintext_body_encrypted, created_at) VALUES (?1, ?2, 'incoming', 'text', ?3, ?4, ?5)");
           if (!stmt) return agent::fail(stmt.error());
           for (int i = 0; i < kMessages; ++i) {
             randombytes_buf(blob.data(), blob.size());
             const std::string id = "msg-" + std::to_string(i);
             const std::string contact = "c-" + std::to_string(i % kRows);
             sqlite3_stmt* raw = stmt->raw();
             sqlite3_reset(raw);
             sqlite3_bind_text(raw, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
             sqlite3_bind_text(raw, 2, contact.data(), static_cast<int>(contact.size()), SQLITE_TRANSIENT);
             sqlite3_bind_blob(raw, 3, blob.data(), 100, SQLITE_TRANSIENT);  // first half: the preview
             sqlite3_bind_blob(raw, 4, blob.data(), static_cast<int>(kBlob), SQLITE_TRANSIENT);
             sqlite3_bind_int64(raw, 5, 1700000000 + i);
             if (sqlite3_step(raw) != SQLITE_DONE) return agent::fail(c.error());
           }
           return {};
         }).has_value());
  // The preview is 200 bytes like the body.
  exec(db, "UPDATE messages SET plaintext_preview = plaintext_body_encrypted");
}

// The template database, built once and copied for each benchmark.
const fs::path& template_db() {
  static const fs::path path = [] {
    const fs::path p = scratch_root() / "template.db";
    {
      auto db = agent::Database::open(p, kDbKey).value();
      fill(*db);
      exec(*db, "PRAGMA wal_checkpoint(TRUNCATE)");
    }
    return p;
  }();
  return path;
}

fs::path copy_of_template(const std::string& name) {
  const fs::path target = scratch_root() / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(fs::path(target.string() + suffix));
  fs::copy_file(template_db(), target, fs::copy_options::overwrite_existing);
  return target;
}

// ---- export ----

const agent::BackupEntries& exported_entries() {
  static const agent::BackupEntries entries = [] {
    auto db = agent::Database::open_read_only(template_db(), std::span<const std::uint8_t, 32>(kDbKey)).value();
    return agent::export_backup_entries(*db, kBackupKey, kMasterKey).value();
  }();
  return entries;
}

void BM_ExportEntries(benchmark::State& state) {
  auto db = agent::Database::open_read_only(template_db(), std::span<const std::uint8_t, 32>(kDbKey)).value();
  for (auto _ : state) {
    auto entries = agent::export_backup_entries(*db, kBackupKey, kMasterKey);
    must(entries.has_value());
    benchmark::DoNotOptimize(entries->size());
  }
}

// Steps every row of one statement reading every column by its storage class.
std::size_t step_all(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK);
  std::size_t touched = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: touched += static_cast<std::size_t>(sqlite3_column_int64(stmt, i)) & 1; break;
        case SQLITE_FLOAT: touched += sqlite3_column_double(stmt, i) > 0 ? 1 : 0; break;
        case SQLITE_TEXT: touched += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)) + (sqlite3_column_text(stmt, i) != nullptr); break;
        case SQLITE_BLOB: touched += static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)) + (sqlite3_column_blob(stmt, i) != nullptr); break;
        default: break;
      }
    }
  }
  sqlite3_finalize(stmt);
  return touched;
}

void BM_ExportEntriesFloor(benchmark::State& state) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(template_db().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK);
  must(!agent::apply_key(db, kDbKey).has_value());
  std::vector<std::vector<std::uint8_t>> buffers;
  for (const auto& [name, sealed] : exported_entries()) buffers.emplace_back(sealed.size() - 40, 0x5a);
  std::vector<std::uint8_t> out;
  const char* statements[] = {
      "SELECT pubkey, privkey_encrypted, mailbox_id, tavrel_id, display_name, device_id, created_at, chain_pubkey, "
      "device_chain_id FROM identity WHERE id = 1",
      "SELECT c.contact_id, c.pubkey, c.mailbox_id, c.alias, c.display_name, c.tavrel_id, c.tavrel_id_short, "
      "c.trust_level, c.created_at, pk.psk_encrypted, pk.key_type, c.chain_pubkey, c.pairing_source, "
      "c.device_chain_id FROM contacts c LEFT JOIN pairing_keys pk ON c.contact_id = pk.contact_id",
      "SELECT message_id, contact_id, direction, content_type, plaintext_preview, plaintext_body_encrypted, "
      "created_at FROM messages",
      "SELECT memory_id, contact_id, memory_type, content, confidence, source_messages, created_at, updated_at, "
      "expires_at FROM friend_memories",
      "SELECT contact_id, interests, personality_tags, communication_style, timezone_guess, relationship_score, "
      "memory_tier, updated_at FROM friend_profiles",
      "SELECT event_id, contact_id, event_type, event_date, recurrence, reminder_days, notes, created_at FROM "
      "friend_events",
      "SELECT task_id, title, description, task_type, priority, status, due_date, reminder_at, contact_id, "
      "group_id, assigned_to, tags, created_at, updated_at, completed_at FROM tasks"};
  std::array<std::uint8_t, 24> nonce{};
  for (auto _ : state) {
    std::size_t touched = 0;
    for (const char* sql : statements) touched += step_all(db, sql);
    for (const auto& buffer : buffers) {
      out.resize(buffer.size() + 16);
      randombytes_buf(nonce.data(), nonce.size());
      unsigned long long length = 0;
      crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), &length, buffer.data(), buffer.size(), nullptr, 0,
                                                 nullptr, nonce.data(), kBackupKey.data());
      touched += length;
    }
    benchmark::DoNotOptimize(touched);
  }
  sqlite3_close_v2(db);
}

// ---- restore of the message entry ----

// A database with the contacts and no message, fresh for every iteration.
std::shared_ptr<agent::Database> messageless_db(const std::string& name) {
  const fs::path path = copy_of_template(name);
  auto db = agent::Database::open(path, kDbKey).value();
  exec(*db, "DELETE FROM messages; PRAGMA wal_checkpoint(TRUNCATE);");
  return db;
}

void BM_RestoreMessages(benchmark::State& state) {
  const auto& sealed = exported_entries().at("messages.enc");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = messageless_db("restore-subject.db");
    state.ResumeTiming();
    auto plaintext = agent::open_backup_entry(kBackupKey, sealed, "messages.enc");
    must(plaintext.has_value());
    auto messages = agent::read_message_entry(*plaintext);
    must(messages.has_value());
    must(agent::restore_message_entry(*db, *messages).has_value());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

void bind_optional_blob(sqlite3_stmt* stmt, int index, const nlohmann::json& value) {
  if (value.is_null()) {
    sqlite3_bind_null(stmt, index);
    return;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) bytes.push_back(b.get<std::uint8_t>());
  sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

void BM_RestoreMessagesFloor(benchmark::State& state) {
  const auto& sealed = exported_entries().at("messages.enc");
  for (auto _ : state) {
    state.PauseTiming();
    auto db = messageless_db("restore-floor.db");
    state.ResumeTiming();
    std::vector<std::uint8_t> plaintext(sealed.size() - 40);
    unsigned long long length = 0;
    const std::string_view ad = "messages.enc";
    must(crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &length, nullptr, sealed.data() + 24,
                                                    sealed.size() - 24,
                                                    reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                                    sealed.data(), kBackupKey.data()) == 0);
    const auto json = nlohmann::json::parse(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(length));
    must(db->with_connection([&](agent::Connection& c) -> agent::Result<void> {
              sqlite3* raw = c.raw();
              must(sqlite3_exec(raw, "BEGIN DEFERRED", nullptr, nullptr, nullptr) == SQLITE_OK);
              for (const auto& m : json) {
                sqlite3_stmt* stmt = nullptr;
                must(sqlite3_prepare_v2(raw,
                                        "INSERT OR IGNORE INTO messages (message_id, contact_id, direction, "
                                        "content_type, plaintext_preview, plaintext_body_encrypted, created_at) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                        -1, &stmt, nullptr) == SQLITE_OK);
                int column = 1;
                for (const char* text : {"message_id", "contact_id", "direction", "content_type"}) {
                  const auto& value = m.at(text).get_ref<const std::string&>();
                  sqlite3_bind_text(stmt, column++, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
                }
                bind_optional_blob(stmt, 5, m.at("plaintext_preview"));
                bind_optional_blob(stmt, 6, m.at("plaintext_body_encrypted"));
                sqlite3_bind_int64(stmt, 7, m.at("created_at").get<std::int64_t>());
                must(sqlite3_step(stmt) == SQLITE_DONE);
                sqlite3_finalize(stmt);
              }
              must(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK);
              return {};
            }).has_value());
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
}

// ---- re-key ----

sqlite3* open_keyed(const fs::path& path, const std::array<std::uint8_t, 32>& key) {
  sqlite3* db = nullptr;
  must(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  must(!agent::key_and_verify_cipher(db, key).has_value());
  must(sqlite3_exec(db, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr) == SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  must(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema", -1, &stmt, nullptr) == SQLITE_OK);
  must(sqlite3_step(stmt) == SQLITE_ROW);
  sqlite3_finalize(stmt);
  return db;
}

// The subject and the floor, each on its own copy of the database, re-keyed back and forth.
class RekeyPair {
 public:
  RekeyPair() : subject_path_(copy_of_template("rekey-subject.db")), floor_path_(copy_of_template("rekey-floor.db")) {
    subject_ = agent::Database::open(subject_path_, kDbKey).value();
    { auto schema = agent::Database::open(floor_path_, kDbKey).value(); }  // the same WAL set-up as the subject
    floor_ = open_keyed(floor_path_, kDbKey);
  }
  ~RekeyPair() { sqlite3_close_v2(floor_); }
  RekeyPair(const RekeyPair&) = delete;
  RekeyPair& operator=(const RekeyPair&) = delete;

  // Database::rekey to the other key.
  bool rekey_subject() {
    if (!subject_->rekey(key(!subject_on_first_), key(subject_on_first_))) return false;
    subject_on_first_ = !subject_on_first_;
    return true;
  }
  // PRAGMA rekey, a TRUNCATE checkpoint and one fresh keyed open with its read.
  bool rekey_floor() {
    const auto& next = key(!floor_on_first_);
    if (agent::apply_rekey(floor_, next)) return false;
    sqlite3_exec(floor_, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);
    sqlite3* fresh = open_keyed(floor_path_, next);
    sqlite3_close_v2(floor_);
    floor_ = fresh;
    floor_on_first_ = !floor_on_first_;
    return true;
  }

 private:
  static const std::array<std::uint8_t, 32>& key(bool first) { return first ? kDbKey : kOtherDbKey; }

  fs::path subject_path_;
  fs::path floor_path_;
  std::shared_ptr<agent::Database> subject_;
  sqlite3* floor_ = nullptr;
  bool subject_on_first_ = true;
  bool floor_on_first_ = true;
};

// The re-key and its floor side by side (see run_sides_in_pairs).
void BM_Rekey(benchmark::State& state) {
  RekeyPair pair;
  tavrel::bench::time_sides_in_pairs(
      state, "a re-key failed", [&pair] { return pair.rekey_subject(); }, [&pair] { return pair.rekey_floor(); });
}

// Eleven interleaved repetitions rather than the program's five: the export allocates and fills a
// document of tens of megabytes that its floor does not, so a burst of load on the machine (page
// faults slowing down beside a build) weighs on it more; a median of eleven needs six bursts.
BENCHMARK(BM_ExportEntries)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(11);
BENCHMARK(BM_ExportEntriesFloor)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(11);
BENCHMARK(BM_RestoreMessages)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RestoreMessagesFloor)->Unit(benchmark::kMillisecond)->Iterations(2);
// Both sides rewrite every page under the new key, checkpoint and open once more, some 550-780 ms a
// re-key. Measured apart, the ratio missed on a quiet machine (1.216 with medians of five, 1.264 with
// eleven): every re-key of either side took ~575 or ~750 ms, the slow ones in spells lasting several
// repetitions, and eight of the row's eleven fell in one where five of the floor's did. Paired, as
// the row now runs, a spell falls on both. The floor against itself, measured apart, came to 1.069,
// 1.003 and 1.006 at load 1-1.5 and 0.999 and 0.992 at 1-5; the row 0.979-1.012 when no spell split
// them.
BENCHMARK(BM_Rekey)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(11);

const tavrel::bench::RatioRegistration kExport({"BM_ExportEntries", "BM_ExportEntriesFloor", 2.0});
const tavrel::bench::RatioRegistration kRestore({"BM_RestoreMessages", "BM_RestoreMessagesFloor", 1.5});
const tavrel::bench::RatioRegistration kRekey(tavrel::bench::paired_check("BM_Rekey", 1.2));

}  // namespace

int main(int argc, char** argv) {
  tavrel::base::tune_process_allocator();
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  const int status = tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
  std::error_code ignored;
  fs::remove_all(scratch_root(), ignored);
  return status;
}
