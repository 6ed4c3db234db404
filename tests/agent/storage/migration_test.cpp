/*
 * Runs the database schema migration from several starting versions up to 17 and inspects what it
 * leaves behind. Most cases prepare a file with file_at, plant old-style rows, migrate with a
 * chosen key store and clock, then check the recorded version, the backup files and the converted
 * rows. Message previews and scheduled texts must end up sealed under the master key, so missing
 * keys and failed reads get cases of their own. Failures are injected through SQLite hooks or a
 * trigger, and a rerun must then complete the work.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <sqlite3.h>

#include <algorithm>
#include <regex>

#include "agent/services/crypto/primitives.hpp"
#include "agent/storage/database.hpp"
#include "base/time.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

const std::array<std::uint8_t, 32> kDbKey{4, 4, 4};
const std::array<std::uint8_t, 32> kMaster{7, 7, 7};
// The clock of every run here unless a case says otherwise: its seconds and nanoseconds show in
// the backup's name, its seconds in the rows step 16 writes.
const base::SystemTime kNow{std::chrono::seconds{1'700'000'000} + std::chrono::nanoseconds{123}};
const base::Clock& clock_at_now() {
  static const base::ManualClock clock(kNow);
  return clock;
}

// Looks at the top level of the directory only, in no fixed order. The suffix test leaves out side
// files that SQLite may put next to a database, such as "-wal".
std::vector<std::filesystem::path> backups(const test::TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tavrel-backup-", 0) == 0 && name.ends_with(".db")) out.push_back(e.path());
  }
  return out;
}

// A missing row gives "?", which matches no expected version and so fails the comparison.
std::string version(Database& db) { return metadata_get(db, "schema_version").value().value_or("?"); }

// Interrupts, at its first step of work, every statement whose text begins with `prefix`: a read
// that fails part-way, as one on a busy or damaged file does.
class FailingReads {
 public:
  // SQLite is given the address of this object, so it must stay in place while the hooks are set;
  // that is why copying is deleted.
  FailingReads(Database& db, std::string prefix) : db_(db), prefix_(std::move(prefix)) {
    db_.with_connection([this](Connection& c) {
      sqlite3_trace_v2(c.raw(), SQLITE_TRACE_STMT, &FailingReads::on_statement, this);
      // The 1 asks for a callback after about each virtual machine instruction, so even a very
      // short statement is caught.
      sqlite3_progress_handler(c.raw(), 1, &FailingReads::on_progress, this);
    });
  }
  // Takes both hooks off before the object goes away, since the connection would otherwise call
  // into freed memory. The Database must outlive this object.
  ~FailingReads() {
    db_.with_connection([](Connection& c) {
      sqlite3_trace_v2(c.raw(), 0, nullptr, nullptr);
      sqlite3_progress_handler(c.raw(), 0, nullptr, nullptr);
    });
  }
  FailingReads(const FailingReads&) = delete;
  FailingReads& operator=(const FailingReads&) = delete;

  // Lets a case prove that its prefix really matched a statement; without that, a reworded query
  // would never be interrupted.
  int interrupted() const { return interrupted_; }

 private:
  // Both run on the thread that holds the connection, one at a time.
  static int on_statement(unsigned, void* self, void*, void* sql) {
    auto* me = static_cast<FailingReads*>(self);
    // Set anew as each statement starts, so a statement that does not match also clears a mark
    // left by one before it.
    me->failing_ = std::string_view(static_cast<const char*>(sql)).starts_with(me->prefix_);
    return 0;
  }
  static int on_progress(void* self) {
    auto* me = static_cast<FailingReads*>(self);
    if (!me->failing_) return 0;
    // Cleared before returning, so each matching statement is interrupted and counted once. The
    // non-zero return makes SQLite end the statement with its "interrupted" error.
    me->failing_ = false;
    ++me->interrupted_;
    return 1;
  }

  Database& db_;
  const std::string prefix_;
  // True from the start of a matching statement until its first progress callback.
  bool failing_ = false;
  int interrupted_ = 0;
};

// A file brought to 17 and then set back to `v`, with `contact` present when given.
std::shared_ptr<Database> file_at(const test::TempDir& dir, const char* v, bool contact = true) {
  test::InMemoryKeyStore keys(kMaster);
  auto db = Database::open(dir / "agent.db", kDbKey).value();
  EXPECT_TRUE(db->migrate(keys, clock_at_now()).has_value());
  if (contact) {
    EXPECT_TRUE(db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)"));
  }
  // Only the recorded version goes back; the tables keep their shape at 17. The steps that run
  // again must therefore cope with columns and tables that already exist.
  EXPECT_TRUE(metadata_upsert(*db, "schema_version", v).has_value());
  // Removes the backup made by the setup migration, so that a case counts only its own.
  for (const auto& b : backups(dir)) std::filesystem::remove(b);
  return db;
}

TEST(Migration, BackupNameAndMode) {
  test::TempDir dir;
  test::InMemoryKeyStore keys(kMaster);
  auto db = Database::open(dir / "agent.db", kDbKey).value();
  // A newly created file starts at version 2, not at the latest one.
  ASSERT_EQ(version(*db), "2");
  ASSERT_TRUE(db->migrate(keys, clock_at_now()).has_value());
  EXPECT_EQ(version(*db), "17");
  const auto found = backups(dir);
  ASSERT_EQ(found.size(), 1u);
  // The name carries the version before the migration, the seconds, the nanoseconds padded to nine
  // digits (123 becomes 000000123), the process id and a counter.
  const std::regex pattern("tavrel-backup-v2-1700000000-000000123-" + std::to_string(::getpid()) + "-[0-9]+\\.db");
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), pattern)) << found[0];
  struct stat st {};
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = Database::open(found[0], kDbKey);
  ASSERT_TRUE(copy.has_value()) << "the backup opens under the same key";
  // Still at 2 although the live file is at 17, so the copy was taken before any step was
  // recorded.
  EXPECT_EQ(version(**copy), "2");
  // The added column must be there exactly once.
  EXPECT_EQ(db->with_connection([](Connection& c) {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('outbox') WHERE name = 'defer_count'")
        .value()
        .value();
  }), 1);

  // A file at 17: nothing happens, no backup.
  ASSERT_TRUE(db->migrate(keys, clock_at_now()).has_value());
  EXPECT_EQ(backups(dir).size(), 1u);
}

TEST(Migration, BackupPathWithQuoteAndCountersAdvance) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "it's");
  test::InMemoryKeyStore keys(kMaster);
  auto a = Database::open(dir / "it's/agent.db", kDbKey).value();
  ASSERT_TRUE(a->migrate(keys, clock_at_now()).has_value()) << "a quote in the directory name is bound, not spliced";
  // Set back by one step so that the second call has work to do and makes a second backup.
  ASSERT_TRUE(metadata_upsert(*a, "schema_version", "16").has_value());
  ASSERT_TRUE(a->migrate(keys, clock_at_now()).has_value());
  std::vector<int> counters;
  for (const auto& e : std::filesystem::directory_iterator(dir / "it's")) {
    const std::string name = e.path().filename().string();
    // The live database and its side files share this directory, so anything without the backup's
    // prefix and suffix is passed over.
    if (name.rfind("tavrel-backup-", 0) != 0 || !name.ends_with(".db")) continue;
    const auto dash = name.rfind('-');
    // The counter follows the last dash, and stoi stops at the dot of ".db".
    counters.push_back(std::stoi(name.substr(dash + 1)));
  }
  ASSERT_EQ(counters.size(), 2u);
  // Directory order is not fixed, so only the distance between the two counters is compared.
  EXPECT_EQ(std::abs(counters[0] - counters[1]), 1);
}

TEST(Migration, LegacyScheduleRows) {
  test::TempDir dir;
  auto db = file_at(dir, "15");
  // One row for each way an old entry can look: complete, without a contact, with an unknown
  // contact, not JSON, with a fractional time and unknown status, with a time beyond 64 bits, with
  // a negative time, and with an upper-case prefix, which SQLite's LIKE matches as well.
  const std::pair<const char*, const char*> rows[] = {
      {"schedule:a", R"({"contact_id":"c1","text":"hi","send_at":1700000000,"status":"sent"})"},
      {"schedule:b", R"({"text":"no contact"})"},
      {"schedule:c", R"({"contact_id":"gone","text":"x"})"},
      {"schedule:d", "not json"},
      {"schedule:e", R"({"contact_id":"c1","text":"q","send_at":1.5,"status":"queued"})"},
      {"schedule:f", R"({"contact_id":"c1","text":"h","send_at":99999999999999999999})"},
      {"schedule:g", R"({"contact_id":"c1","text":"n","send_at":-5})"},
      {"SCHEDULE:x", R"({"contact_id":"c1","text":"upper","send_at":1})"},
  };
  for (auto [k, v] : rows) ASSERT_TRUE(metadata_upsert(*db, k, v).has_value());
  test::InMemoryKeyStore keys(kMaster);
  ASSERT_TRUE(db->migrate(keys, clock_at_now()).has_value());
  EXPECT_EQ(version(*db), "17");
  constexpr std::int64_t kNowSecs = 1'700'000'000;

  struct Expect {
    const char* id;
    const char* status;
    std::int64_t send_at;
    const char* text;
  };
  // A time that is no 64-bit integer (1.5, or twenty nines) becomes the clock's now, while -5 is a
  // valid integer and is kept. The unknown status "queued" becomes "pending". The upper-case key
  // is moved too but keeps its full text as id, because only the lower-case prefix is cut off.
  const Expect expected[] = {{"a", "sent", 1700000000, "hi"},  {"e", "pending", kNowSecs, "q"},
                             {"f", "pending", kNowSecs, "h"},  {"g", "pending", -5, "n"},
                             {"SCHEDULE:x", "pending", 1, "upper"}};
  for (const Expect& e : expected) {
    // An ASSERT inside the lambda leaves only the lambda, so the loop still goes on to the next
    // expected row.
    db->with_connection([&](Connection& c) {
      auto stmt = c.prepare("SELECT status, send_at, plaintext_body_encrypted, created_at FROM scheduled_messages "
                            "WHERE schedule_id = ?1").value();
      const SqlValue id[] = {std::string(e.id)};
      ASSERT_TRUE(stmt.bind_all(id).has_value());
      ASSERT_TRUE(stmt.step().value()) << e.id;
      EXPECT_EQ(stmt.get<std::string>(0).value(), e.status) << e.id;
      EXPECT_EQ(stmt.get<std::int64_t>(1).value(), e.send_at) << e.id;
      EXPECT_EQ(stmt.get<std::int64_t>(3).value(), kNowSecs) << e.id;
      const Blob blob = stmt.get<Blob>(2).value();
      // The stored blob is the 24-byte nonce followed by the ciphertext with its tag. The label
      // must be the one used for sealing, or opening fails.
      auto opened = aead_decrypt(kMaster, std::span<const std::uint8_t, 24>(blob.data(), 24),
                                 std::span(blob).subspan(24), label_bytes("msg-body"));
      ASSERT_TRUE(opened.has_value()) << e.id;
      EXPECT_EQ(std::string(opened->begin(), opened->end()), e.text);
    });
  }
  const auto left = metadata_like(*db, "schedule:%").value();
  std::vector<std::string> keys_left;
  for (const auto& [k, v] : left) keys_left.push_back(k);
  std::sort(keys_left.begin(), keys_left.end());
  // Entries that cannot be understood stay where they are. "schedule:c", whose contact does not
  // exist, is removed from metadata and is not among them.
  EXPECT_EQ(keys_left, (std::vector<std::string>{"schedule:b", "schedule:d"}));
}

// The migration reads the time from the clock it is given: the backup's name and the "now" of the
// rows step 16 moves, with a clock before 1970 reading as 0.
TEST(Migration, ClockNamesTheBackupAndDatesMovedRows) {
  struct Case {
    const char* name;
    base::SystemTime now;
    const char* backup_time;  // "<seconds>-<nanoseconds>" in the backup's name
    std::int64_t now_secs;
  };
  const Case cases[] = {
      {"after 1970", base::SystemTime{std::chrono::seconds{1'780'000'000} + std::chrono::nanoseconds{999'999'999}},
       "1780000000-999999999", 1'780'000'000},
      {"before 1970", base::SystemTime{} - std::chrono::seconds{5}, "0-000000000", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir dir;
    auto db = file_at(dir, "15");
    // Without a "send_at" the step has to fall back on the clock, which makes the time it used
    // visible in the row.
    ASSERT_TRUE(metadata_upsert(*db, "schedule:a", R"({"contact_id":"c1","text":"no time given"})").has_value());
    test::InMemoryKeyStore keys(kMaster);
    const base::ManualClock clock(tc.now);
    ASSERT_TRUE(db->migrate(keys, clock).has_value());
    const auto found = backups(dir);
    ASSERT_EQ(found.size(), 1u);
    // Here the version part is v15, the version file_at recorded, even though the tables had
    // already been at 17.
    const std::regex pattern(std::string("tavrel-backup-v15-") + tc.backup_time + "-" + std::to_string(::getpid()) +
                             "-[0-9]+\\.db");
    EXPECT_TRUE(std::regex_match(found[0].filename().string(), pattern)) << found[0];
    db->with_connection([&](Connection& c) {
      auto stmt = c.prepare("SELECT send_at, created_at FROM scheduled_messages WHERE schedule_id = 'a'").value();
      ASSERT_TRUE(stmt.step().value());
      // Both columns take the same now: 1780000000 in the first case and 0, not -5, in the second.
      EXPECT_EQ(stmt.get<std::int64_t>(0).value(), tc.now_secs);
      EXPECT_EQ(stmt.get<std::int64_t>(1).value(), tc.now_secs);
    });
  }
}

TEST(Migration, DeferredWithoutMasterKey) {
  test::TempDir dir;
  auto db = file_at(dir, "15");
  ASSERT_TRUE(metadata_upsert(*db, "schedule:1", R"({"contact_id":"c1"})").has_value());
  ASSERT_TRUE(metadata_upsert(*db, "schedule:2", R"({"contact_id":"c1"})").has_value());
  // A key store with no master key in it.
  test::InMemoryKeyStore no_key;
  // A missing key is no error for the schedule step: the call succeeds, the version stays at 15
  // and the rows wait for a later run. The backup has been made by then all the same. Text
  // previews are treated differently, as PreviewsSealedOnlyWhenText shows.
  ASSERT_TRUE(db->migrate(no_key, clock_at_now()).has_value());
  EXPECT_EQ(version(*db), "15");
  EXPECT_EQ(metadata_like(*db, "schedule:%").value().size(), 2u);
  EXPECT_EQ(backups(dir).size(), 1u);
}

TEST(Migration, PreviewsSealedOnlyWhenText) {
  test::TempDir dir;
  // Opened directly and not through file_at, so the tables really are those of version 2 and the
  // steps do their first-time work.
  auto db = Database::open(dir / "agent.db", kDbKey).value();
  ASSERT_TRUE(db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)"));
  // The first preview is text and the second a blob. The column holds either, and the stored type
  // is how the step tells what still needs sealing.
  ASSERT_TRUE(db->execute("INSERT INTO messages (message_id, contact_id, direction, content_type, plaintext_preview, "
                          "created_at) VALUES ('t', 'c1', 'in', 'text', 'hello', 0), ('b', 'c1', 'in', 'text', x'0102', 0)"));

  // Without the key, text previews stop the chain rather than stay unsealed for good.
  test::InMemoryKeyStore no_key;
  auto refused = db->migrate(no_key, clock_at_now());
  ASSERT_FALSE(refused.has_value());
  // Unlike the deferred schedule rows, this stops with a key store error, and the version stays at
  // 2.
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kKeyStore);
  EXPECT_EQ(version(*db), "2");

  test::InMemoryKeyStore keys(kMaster);
  ASSERT_TRUE(db->migrate(keys, clock_at_now()).has_value());
  db->with_connection([](Connection& c) {
    // Both count as blobs now: the text one because it was sealed, the other because it already
    // was one.
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE typeof(plaintext_preview) = 'blob'")
                  .value().value(), 2);
    const Blob blob = c.query_value<Blob>("SELECT plaintext_preview FROM messages WHERE message_id = 't'").value().value();
    auto opened = aead_decrypt(kMaster, std::span<const std::uint8_t, 24>(blob.data(), 24), std::span(blob).subspan(24),
                               label_bytes("msg-preview"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
    // An existing blob must come through byte for byte; sealing it as well would wrap content that
    // is not plain text.
    EXPECT_EQ(c.query_value<Blob>("SELECT plaintext_preview FROM messages WHERE message_id = 'b'").value().value(),
              (Blob{1, 2}));
  });
}

// A read of the rows a converting step must seal that fails is the step failing: nothing is
// recorded, the plain text stays where it was, and the next run seals it.
TEST(Migration, FailedReadRecordsNothing) {
  struct Case {
    const char* name;
    const char* from;
    bool with_key;
    // Compared with the start of the SQL text the migration runs, so it has to follow that query's
    // wording exactly.
    const char* failing_read;
  };
  const Case cases[] = {
      {"previews", "2", true, "SELECT message_id, plaintext_preview FROM messages"},
      {"previews without key", "2", false, "SELECT COUNT(*) FROM messages"},
      {"legacy schedule rows", "15", true, "SELECT key, value FROM metadata WHERE key LIKE 'schedule:%'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir dir;
    auto db = file_at(dir, tc.from);
    // The preview row is planted only when the run starts at 2; at 15 that step is already
    // recorded as done and would not touch it.
    const bool previews_due = std::string_view(tc.from) == "2";
    if (previews_due) {
      ASSERT_TRUE(db->execute("INSERT INTO messages (message_id, contact_id, direction, content_type, "
                              "plaintext_preview, created_at) VALUES ('t', 'c1', 'in', 'text', 'hello', 0)"));
    }
    ASSERT_TRUE(metadata_upsert(*db, "schedule:a", R"({"contact_id":"c1","text":"later"})").has_value());
    test::InMemoryKeyStore keys(kMaster);
    test::InMemoryKeyStore no_key;
    {
      // Lives in its own block so that the hooks are gone before the checks below and the second
      // migration, which runs the same query.
      FailingReads failing(*db, tc.failing_read);
      auto failed = db->migrate(tc.with_key ? static_cast<KeyStore&>(keys) : no_key, clock_at_now());
      // Exactly one interruption shows that the intended read was hit and that the migration did
      // not retry it.
      ASSERT_EQ(failing.interrupted(), 1);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().display(), "database: interrupted");
    }
    EXPECT_EQ(version(*db), tc.from);
    const auto plain_previews = [&] {
      return db->with_connection([](Connection& c) {
        return c.query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE typeof(plaintext_preview) = 'text'")
            .value()
            .value();
      });
    };
    EXPECT_EQ(plain_previews(), previews_due ? 1 : 0);
    // The schedule row is still in place in all three cases: either its own read failed, or the
    // chain stopped at the previews before reaching it.
    EXPECT_EQ(metadata_like(*db, "schedule:%").value().size(), 1u);

    // Run without the hooks, the same file now completes, which shows that the failed run left
    // nothing half done.
    ASSERT_TRUE(db->migrate(keys, clock_at_now()).has_value());
    EXPECT_EQ(version(*db), "17");
    EXPECT_EQ(plain_previews(), 0);
    EXPECT_TRUE(metadata_like(*db, "schedule:%").value().empty());
  }
}

TEST(Migration, InterruptedStepRerun) {
  // Fail each statement-bearing step once through a trigger, rerun, and compare with a clean run.
  const auto schema_of = [](Database& db) {
    // Joins the SQL of each table and index with the names of the metadata keys. Sorting by name
    // makes the text independent of creation order, and indexes that SQLite makes by itself have
    // no SQL and add an empty line.
    return db.with_connection([](Connection& c) {
      std::string out;
      auto stmt = c.prepare("SELECT name, sql FROM sqlite_master WHERE type != 'trigger' ORDER BY name").value();
      while (stmt.step().value()) out += stmt.get<std::optional<std::string>>(1).value().value_or("") + "\n";
      auto meta = c.prepare("SELECT key || '=' || value FROM metadata ORDER BY key").value();
      while (meta.step().value()) out += meta.get<std::string>(0).value() + "\n";
      return out;
    });
  };
  test::TempDir clean_dir;
  // Prepared through file_at like the failing runs, so the two sides differ only in the injected
  // failure.
  auto clean = file_at(clean_dir, "2");
  test::InMemoryKeyStore keys(kMaster);
  ASSERT_TRUE(clean->migrate(keys, clock_at_now()).has_value());
  const std::string expected = schema_of(*clean);

  // These are the versions whose recording is made to fail, each in a new directory.
  for (int fail_at : {4, 7, 10, 14, 16, 17}) {
    test::TempDir dir;
    auto db = file_at(dir, "2");
    // Fires when the step records its version, which is after its other work, and aborts that
    // statement. With fail_at 7 the steps up to 6 succeed and the write of '7' raises "injected".
    const std::string trigger = fmt::format(
        "CREATE TRIGGER fail_once BEFORE INSERT ON metadata WHEN NEW.key = 'schema_version' AND NEW.value = '{}' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END",
        fail_at);
    ASSERT_TRUE(db->with_connection([&](Connection& c) { return c.exec_batch(trigger); }).has_value());
    auto failed = db->migrate(keys, clock_at_now());
    ASSERT_FALSE(failed.has_value()) << fail_at;
    EXPECT_EQ(failed.error().display(), "database: injected") << fail_at;
    // Each branch comes to fail_at - 1, for example 9 for 10 and 15 for 16: the failed step leaves
    // the version of the one before it.
    EXPECT_EQ(version(*db), std::to_string(fail_at == 4 ? 3 : fail_at == 7 ? 6 : fail_at == 10 ? 9 : fail_at == 14 ? 13 : fail_at - 1));
    // With the trigger gone, the rerun can record the version that was refused.
    ASSERT_TRUE(db->with_connection([](Connection& c) { return c.exec_batch("DROP TRIGGER fail_once"); }).has_value());
    ASSERT_TRUE(db->migrate(keys, clock_at_now()).has_value()) << fail_at;
    // Whatever the failed step had already done, the rerun must end with the same schema and the
    // same metadata keys as a run without a failure.
    EXPECT_EQ(schema_of(*db), expected) << fail_at;
  }
}

}  // namespace
}  // namespace tavrel::agent
