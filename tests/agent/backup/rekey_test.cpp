// The master-key swap of a restore: Database::rekey, crashes at each step of the swap in a child
// process followed by a restart, the start-up recovery and its lock, a re-key that meets a busy
// database, and a connection left on the old key.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "agent/agent_core.hpp"
#include "agent/backup/key_swap.hpp"
#include "agent/storage/staged_key_recovery.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Exercises the change of a database from its own master key to the one in a restored archive, and
// checks that key file and database agree afterwards. Archives come from a separate seeded source
// agent, while the target starts fresh in a temporary directory. For crashes the test binary
// starts itself again with a filter and three environment variables; the child ends at a probe
// inside the swap, and the parent then reopens the directory. The new key is first staged in a
// pending file beside master_key.enc, and recovery at start either promotes or drops it.
constexpr const char* kRekeyChildDir = "TAVREL_BACKUP_REKEY_DIR";
constexpr const char* kRekeyChildArchive = "TAVREL_BACKUP_REKEY_ARCHIVE";
// One of staged, in-rekey or rekeyed, the words that the child compares with; a word it does not
// know would let the restore run to its end.
constexpr const char* kRekeyChildPoint = "TAVREL_BACKUP_REKEY_POINT";

// Each call makes a new keystore object over the same file with the same passphrase and deriver,
// so parent, child and second instances can all unlock the key file that another one wrote.
std::shared_ptr<PassphraseKeyStore> rekey_keystore(const fs::path& dir) {
  return std::make_shared<PassphraseKeyStore>(dir / "master_key.enc", text_span("core-pass"),
                                              cheap_passphrase_deriver());
}

Result<std::unique_ptr<AgentCore>> rekey_open_core(const fs::path& dir) {
  return AgentCore::open(dir / "agent.db", rekey_keystore(dir), false);
}

// Turns each outcome into text: a database that cannot be read under its key gives the error text,
// so callers need only compare with ok.
std::string rekey_quick_check(Database& db) {
  auto answer = db.with_connection([](Connection& c) { return c.query_value<std::string>("PRAGMA quick_check"); });
  if (!answer) return answer.error().display();
  return answer->value_or("<none>");
}

// Yields an empty path if the export fails, since a function with a result cannot use ASSERT. The
// archive lies below the directory of source, so callers keep source alive while they use it.
fs::path rekey_source_archive(BackupAgent& source) {
  source.seed();
  auto result = source.service().export_backup(kPassword, source.dir() / "backups");
  EXPECT_TRUE(result.has_value()) << result.error().display();
  return result ? fs::path(result->file_path) : fs::path();
}

// Child mode: opens its own core on the directory and restores, ending the process at the point.
TEST(BackupRekeyChild, RestoreAndStop) {
  // The variable is absent in an ordinary run of the whole binary, so this case skips itself. The
  // parent sets all three together, and the other two are read only once this one is present.
  const char* dir = std::getenv(kRekeyChildDir);
  if (dir == nullptr) GTEST_SKIP() << "child mode only";
  const std::string point = std::getenv(kRekeyChildPoint);
  auto core = rekey_open_core(dir);
  ASSERT_TRUE(core.has_value()) << core.error().display();
  // _exit runs no destructors or exit handlers, so files are left as a sudden end leaves them. It
  // does not flush streams either, so endl has to push STOPPED out first.
  const auto stop = [] {
    std::cout << "STOPPED" << std::endl;
    ::_exit(0);
  };
  // Two of the points are reported by the key swap; in-rekey lies inside Database::rekey and has
  // its own probe below.
  set_key_swap_probe([&](KeySwapPoint at) {
    if ((at == KeySwapPoint::kAfterStaging && point == "staged") ||
        (at == KeySwapPoint::kAfterRekey && point == "rekeyed")) {
      stop();
    }
  });
  if (point == "in-rekey") Database::set_rekey_probe(stop);
  BackupService service((*core)->db, (*core)->keystore, cheap_backup_deriver(), plenty_of_space);
  auto summary = service.restore_backup(std::getenv(kRekeyChildArchive), kPassword);
  // Reached only if the chosen point did not fire. The exit status can still be 0 then, which is
  // why the parent looks for STOPPED as well.
  std::cout << "FINISHED " << (summary ? std::string("ok") : summary.error().display()) << std::endl;
}

TEST(BackupRekey, CrashAtEachStepThenRestartAndRepeat) {
  BackupAgent source;
  const fs::path archive = rekey_source_archive(source);
  for (const char* point : {"staged", "in-rekey", "rekeyed"}) {
    // Each point gets its own directory, so a key left by one crash cannot affect the next round.
    test::TempDir dir;
    {
      // The core closes at the end of this block, before the child opens the same directory.
      auto fresh = rekey_open_core(dir.path());  // the fresh agent: its own key, identity only
      ASSERT_TRUE(fresh.has_value()) << fresh.error().display();
    }
    testing::ChildOptions options;
    options.extra_env = {std::string(kRekeyChildDir) + "=" + dir.path().string(),
                         std::string(kRekeyChildArchive) + "=" + archive.string(),
                         std::string(kRekeyChildPoint) + "=" + point};
    // /proc/self/exe is this very test binary, and the filter leaves just the child case to run.
    const auto child =
        testing::run_child({"/proc/self/exe", "--gtest_filter=BackupRekeyChild.RestoreAndStop"}, options);
    ASSERT_EQ(child.status, 0) << point << ": " << child.out << child.err;
    ASSERT_NE(child.out.find("STOPPED"), std::string::npos) << point << ": " << child.out;

    // Opening is the restart: it has to settle the staged key by itself, whether the crash came
    // before or after the database changed its key. A readable database and no pending file show
    // that it did.
    auto core = rekey_open_core(dir.path());
    ASSERT_TRUE(core.has_value()) << point << ": " << core.error().display();
    EXPECT_EQ(rekey_quick_check(*(*core)->db), "ok") << point;
    EXPECT_FALSE(fs::exists(dir / "master_key.enc.pending")) << point;

    BackupService service((*core)->db, (*core)->keystore, cheap_backup_deriver(), plenty_of_space);
    // Restoring the same archive again must go through from whichever state the crash and the
    // restart left.
    auto summary = service.restore_backup(archive, kPassword);
    ASSERT_TRUE(summary.has_value()) << point << ": " << summary.error().display();
    auto blob = (*core)->db->with_connection([](Connection& c) {
      return c.query_value<Blob>("SELECT plaintext_body_encrypted FROM messages WHERE message_id = 'm-1'");
    });
    ASSERT_TRUE(blob.has_value() && blob->has_value()) << point;
    // The body is sealed under the master key, so opening it shows that the keystore now holds the
    // key belonging to the restored rows; a readable database alone would not show that.
    auto body = open_with_purpose(*(*core)->keystore, **blob, kPurposeBody);
    ASSERT_TRUE(body.has_value()) << point << ": " << body.error().display();
    EXPECT_EQ(*body, "hello one");
  }
}

TEST(BackupRekey, RecoveryLeavesPendingKeyWhileAnotherProcessHoldsTheLock) {
  test::TempDir dir;
  {
    auto core = rekey_open_core(dir.path());
    ASSERT_TRUE(core.has_value());
  }
  auto keystore = rekey_keystore(dir.path());
  // A random key that does not open the database, so recovery would drop it if it got that far. If
  // the pending file survives, that is due to the lock alone.
  MasterKey other;
  randombytes_buf(other.data(), other.size());
  ASSERT_TRUE(keystore->stage_master_key(other.span()).has_value());
  const std::string pending = file_text(keystore->pending_file());
  ASSERT_FALSE(pending.empty());

  // The shell becomes the sleeping process and holds the lock itself, so killing it frees the lock.
  testing::BackgroundChild holder(
      dir.path(), {"/bin/sh", "-c", "exec 9>>\"$0\" && /usr/bin/flock 9 && exec sleep 30", keystore->lock_file().string()});
  auto probe = rekey_keystore(dir.path());
  // The shell takes a moment to get the lock. A call that succeeds without handing out a lock
  // means that another process has it; recovery run before that could find the lock free and
  // delete the staged key.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto lock = probe->try_lock_key_swap();
        return lock && !lock->has_value();
      },
      std::chrono::seconds(10)));
  recover_staged_master_key(dir / "agent.db", *rekey_keystore(dir.path()));
  EXPECT_EQ(file_text(keystore->pending_file()), pending);
  holder.signal(SIGKILL);
  // The lock is given up when the killed process is gone and its descriptor closed, not when the
  // signal is sent, so the second recovery has to wait for that.
  holder.wait(std::chrono::seconds(10));

  // Free again: the database reads under the current key, so the staged key goes.
  recover_staged_master_key(dir / "agent.db", *rekey_keystore(dir.path()));
  EXPECT_FALSE(fs::exists(keystore->pending_file()));
}

// With master_key.enc gone, the staged key is the only candidate. If it reads the database it
// becomes the key file; if not, it is dropped and no key file appears. The pending file goes in
// both rounds.
TEST(BackupRekey, RecoveryWithoutKeyFile) {
  for (const bool staged_reads : {true, false}) {
    test::TempDir dir;
    MasterKey db_master;
    {
      auto core = rekey_open_core(dir.path());
      ASSERT_TRUE(core.has_value());
      auto loaded = (*core)->keystore->load_master_key();
      ASSERT_TRUE(loaded.has_value());
      // Moved out of the block, so the key outlives the core that closes here.
      db_master = std::move(*loaded);
    }
    auto keystore = rekey_keystore(dir.path());
    MasterKey staged;
    if (staged_reads) {
      // Builds a second key from the same 32 bytes, which gives the round in which the staged key
      // does read the database.
      staged = MasterKey(std::span<const std::uint8_t, 32>(db_master.data(), 32));
    } else {
      randombytes_buf(staged.data(), staged.size());
    }
    ASSERT_TRUE(keystore->stage_master_key(staged.span()).has_value());
    fs::remove(dir / "master_key.enc");
    recover_staged_master_key(dir / "agent.db", *rekey_keystore(dir.path()));
    EXPECT_FALSE(fs::exists(keystore->pending_file()));
    EXPECT_EQ(fs::exists(dir / "master_key.enc"), staged_reads);
  }
}

TEST(BackupRekey, RekeyOnDatabase) {
  BackupAgent agent;
  agent.seed();
  // The database is keyed not with the master key itself but with a key derived from it, so the
  // old key has to be derived the same way.
  const auto old_key = derive_db_key(agent.master_key().span());
  std::array<std::uint8_t, 32> new_key{};
  randombytes_buf(new_key.data(), new_key.size());
  ASSERT_TRUE(agent.db().rekey(new_key, old_key.span()).has_value());
  EXPECT_EQ(agent.count("contacts"), 2);  // the handle goes on with its new connection
  agent.sql("INSERT INTO tasks (task_id, title, created_at, updated_at) VALUES ('t-2', 'after', 1, 1)");
  auto reopened = Database::open_read_only(agent.db_path(), std::span<const std::uint8_t, 32>(new_key));
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(rekey_quick_check(**reopened), "ok");
  // Opening with the wrong key still succeeds, because the key is first put to the test when a
  // page is read. The check therefore has to run a query and cannot rely on open.
  auto stale = Database::open_read_only(agent.db_path(), old_key.span());
  ASSERT_TRUE(stale.has_value());
  EXPECT_NE(rekey_quick_check(**stale), "ok");

  // A wrong old key cannot be reached: the database stays readable under the new one.
  std::array<std::uint8_t, 32> junk{7};
  auto wrong = agent.db().rekey(new_key, junk);
  EXPECT_TRUE(wrong.has_value());

  // An in-memory database belongs to its connection, so checking the re-key through a fresh one,
  // as for a file, would find an empty database. The row written before the re-key shows whether
  // the data stayed.
  auto memory = Database::open(":memory:", new_key);
  ASSERT_TRUE(memory.has_value());
  ASSERT_TRUE((*memory)->execute("INSERT INTO metadata (key, value) VALUES ('k', 'v')").has_value());
  ASSERT_TRUE((*memory)->rekey(junk, new_key).has_value());
  auto value = metadata_get(**memory, "k");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->value_or(""), "v");  // an in-memory handle keeps its rows
}

// Another connection holds the write lock beyond the busy timeout: SQLCipher answers the re-key
// with success but rolls it back, so only the fresh connection shows it did not take.
TEST(BackupRekey, BusyDatabaseKeepsTheOldKey) {
  BackupAgent source;
  const fs::path archive = rekey_source_archive(source);
  test::TempDir dir;
  auto core = rekey_open_core(dir.path());
  ASSERT_TRUE(core.has_value());
  const std::string key_file = file_text(dir / "master_key.enc");
  auto master = (*core)->keystore->load_master_key();
  ASSERT_TRUE(master.has_value());
  const auto db_key = derive_db_key(master->span());
  // Needs the current key, or its BEGIN IMMEDIATE below would fail instead of taking the lock.
  auto other = Database::open(dir / "agent.db", db_key.span());
  ASSERT_TRUE(other.has_value());
  // Taken once the identity row is written, just before the re-key.
  bool began = false;
  set_key_swap_probe([&](KeySwapPoint at) {
    if (at != KeySwapPoint::kAfterStaging) return;
    // BEGIN IMMEDIATE takes the write lock at once without changing a row. The outcome is kept and
    // asserted afterwards, since without the lock the case would prove nothing.
    began = (*other)->with_connection([](Connection& c) { return c.exec_batch("BEGIN IMMEDIATE"); }).has_value();
  });
  BackupService service((*core)->db, (*core)->keystore, cheap_backup_deriver(), plenty_of_space);
  auto summary = service.restore_backup(archive, kPassword);
  // The hook refers to locals of this test, so it is removed before the first assertion that could
  // leave the function.
  set_key_swap_probe(nullptr);
  ASSERT_TRUE(began);
  ASSERT_FALSE(summary.has_value());
  EXPECT_EQ(summary.error().display().rfind("backup: re-key database: re-key did not take effect: ", 0), 0u)
      << summary.error().display();
  // Frees the write lock; while it is held, the insert below would meet the same busy database.
  ASSERT_TRUE((*other)->with_connection([](Connection& c) { return c.exec_batch("ROLLBACK"); }).has_value());

  // A failed swap leaves both sides on the old key: the key file is byte for byte the same,
  // nothing stays staged, and the core's own handle can still write.
  EXPECT_EQ(file_text(dir / "master_key.enc"), key_file);
  EXPECT_FALSE(fs::exists(dir / "master_key.enc.pending"));
  ASSERT_TRUE((*core)->db->execute("INSERT INTO metadata (key, value) VALUES ('after_busy', '1')").has_value());
  auto old_view = Database::open_read_only(dir / "agent.db", db_key.span());
  ASSERT_TRUE(old_view.has_value());
  EXPECT_EQ(rekey_quick_check(**old_view), "ok");
}

TEST(BackupRekey, OldKeyConnectionFailsCleanly) {
  BackupAgent source;
  const fs::path archive = rekey_source_archive(source);
  test::TempDir dir;
  auto core = rekey_open_core(dir.path());
  ASSERT_TRUE(core.has_value());
  auto master = (*core)->keystore->load_master_key();
  ASSERT_TRUE(master.has_value());
  auto stale = Database::open_read_only(dir / "agent.db", derive_db_key(master->span()).span());
  ASSERT_TRUE(stale.has_value());
  // Shows that the connection worked before the restore, so the failed read below comes from the
  // key change.
  EXPECT_EQ(rekey_quick_check(**stale), "ok");

  BackupService service((*core)->db, (*core)->keystore, cheap_backup_deriver(), plenty_of_space);
  auto summary = service.restore_backup(archive, kPassword);
  ASSERT_TRUE(summary.has_value()) << summary.error().display();
  // The pages on disk are now under another key, so the read has to come back as an error rather
  // than as a count of zero.
  auto read = (*stale)->with_connection(
      [](Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM contacts"); });
  EXPECT_FALSE(read.has_value());
  // The restored database takes its key from the source agent's master key, not from the one the
  // directory started with.
  auto fresh = Database::open_read_only(dir / "agent.db", derive_db_key(source.master_key().span()).span());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(rekey_quick_check(**fresh), "ok");
}

}  // namespace
}  // namespace tavrel::agent::backup_test
