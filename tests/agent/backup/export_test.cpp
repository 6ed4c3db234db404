// The export: the archive on disk as independent readers see it, the password and free-space rules,
// the snapshot, the history rows, and failures that must leave no half-made backup behind.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "agent/backup/escape_vacuum_path.hpp"
#include "tests/agent/backup/backup_fixture.hpp"

namespace tavrel::agent::backup_test {
namespace {

// Runs complete exports against a seeded agent and inspects what they leave on disk and in the
// history table, using outside programs for the archive where possible. The tests follow the steps
// of an export: password and free space first, then the snapshot beside the database, the archive
// under a temporary name, the rename, and the history row last. Failures are provoked at several
// of these steps, and the folders are then listed for leftovers. One case needs a process-wide
// file-size limit, so the test binary starts itself again as a child, and this environment
// variable tells the child which folder to write to.
constexpr const char* kExportChildVariable = "TAVREL_BACKUP_EXPORT_CHILD_DIR";

// Looks for `part` anywhere in a file name, in this folder only. Subfolders are not searched,
// which is why callers check the database folder and the backup folder separately.
bool export_leftovers_in(const fs::path& dir, std::string_view part) {
  for (const auto& name : names_in(dir)) {
    if (name.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(BackupExport, WritesArchive) {
  BackupAgent agent;
  agent.seed();
  auto service = agent.service();
  auto result = service.export_backup(kPassword, agent.dir() / "backups");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const fs::path archive = result->file_path;
  EXPECT_EQ(archive, agent.dir() / "backups" / (result->backup_id + ".tavrel-backup"));

  // unzip -Z1 prints the names in archive order, so this also fixes the layout: manifest first,
  // sealed entries by name, checksum last.
  EXPECT_EQ(program_lines({"/usr/bin/unzip", "-Z1", archive.string()}),
            (std::vector<std::string>{"manifest.json", "contacts.enc", "identity.enc", "master_key.enc",
                                      "memories.enc", "messages.enc", "tasks.enc", "checksum.sha256"}));
  // zipinfo prints header and summary lines too, so only lines that start with file permissions
  // are checked. A fixed time of 1 January 1980, the earliest a ZIP header can express, keeps the
  // time of the export out of the entries.
  for (const std::string& line : program_lines({"/usr/bin/zipinfo", archive.string()})) {
    if (line.rfind("-rw", 0) == 0 || line.rfind("?rw", 0) == 0) {
      EXPECT_NE(line.find("80-Jan-01 00:00"), std::string::npos) << line;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The mask removes the file type bits. What remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The raw output is taken here because program_lines would swallow a final line break. The entry
  // must be exactly 64 hex digits with nothing after them.
  const auto checksum = testing::run_child({"/usr/bin/unzip", "-p", archive.string(), "checksum.sha256"});
  EXPECT_EQ(checksum.out.size(), 64u) << checksum.out;
  EXPECT_EQ(checksum.out.find_first_not_of("0123456789abcdef"), std::string::npos) << checksum.out;

  const auto digest = program_lines({"/usr/bin/sha256sum", archive.string()});
  ASSERT_FALSE(digest.empty());
  // The reported digest covers the finished archive file as a whole, unlike checksum.sha256, which
  // lies inside it. sha256sum prints the 64 digits first and the path after them.
  EXPECT_EQ(result->sha256, digest[0].substr(0, 64));
  auto listed = service.list_backups();
  ASSERT_TRUE(listed.has_value()) << listed.error().display();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).backup_id, result->backup_id);
  EXPECT_EQ(listed->at(0).file_path, archive.string());
  EXPECT_EQ(listed->at(0).file_size, static_cast<std::int64_t>(fs::file_size(archive)));
  EXPECT_EQ(listed->at(0).sha256, result->sha256);
  EXPECT_EQ(listed->at(0).backup_type, "manual");

  // The snapshot is made beside the database and the archive's temporary file beside the archive,
  // so both folders must be free of them after a success.
  EXPECT_FALSE(export_leftovers_in(agent.dir(), "backup_snapshot_"));
  EXPECT_FALSE(export_leftovers_in(agent.dir(), ".tmp"));
  EXPECT_FALSE(export_leftovers_in(agent.dir() / "backups", ".tmp"));
}

TEST(BackupExport, PasswordRules) {
  struct Case {
    std::string password;
    const char* error;  // nullptr: accepted
  };
  // Seven characters fail on length. The next four have eight or nine characters, pass that rule
  // and are refused on strength, so the two messages show which rule decided.
  const std::vector<Case> cases = {
      {"abcdefg", "backup: password too short: minimum 8 characters"},
      {"password1", "backup: password too weak: use a longer, more complex passphrase"},
      {"12345678", "backup: password too weak: use a longer, more complex passphrase"},
      {"83920571", "backup: password too weak: use a longer, more complex passphrase"},
      {"sunshine", "backup: password too weak: use a longer, more complex passphrase"},
      {std::string(kPassword), nullptr},
  };
  BackupAgent agent;
  auto service = agent.service();
  for (const Case& tc : cases) {
    auto result = service.export_backup(tc.password, agent.dir() / "backups");
    if (tc.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << tc.password << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value()) << tc.password;
      EXPECT_EQ(result.error().display(), tc.error) << tc.password;
    }
  }
  // Three characters of three bytes each: long enough in bytes, judged on strength alone.
  auto three = service.export_backup("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", agent.dir() / "backups");
  // Acceptance is fine too: nine bytes pass the length rule, and only a complaint about length
  // would be wrong.
  if (!three) {
    EXPECT_EQ(three.error().display().find("too short"), std::string::npos) << three.error().display();
  }
}

TEST(BackupExport, FreeSpaceBoundary) {
  BackupAgent agent;
  agent.seed();
  // The rule asks for twice the database file plus 100 MiB (104,857,600 bytes), and having exactly
  // that much is enough.
  const std::uint64_t needed = 2 * fs::file_size(agent.db_path()) + 104'857'600;
  struct Case {
    std::optional<std::uint64_t> available;
    const char* error;
  };
  // The shortfall is reported as whole missing MiB plus one. One byte short gives 0 + 1 = 1MB, and
  // exactly 3 MiB short gives 3 + 1 = 4MB. When the free space cannot be determined, the export
  // goes ahead.
  for (const Case& tc : {Case{needed, nullptr}, Case{needed - 1, "backup: insufficient disk space: need 1MB more"},
                         Case{needed - 3 * 1'048'576, "backup: insufficient disk space: need 4MB more"},
                         Case{std::nullopt, nullptr}}) {
    fs::path probed;
    // The probe is replaced by one that records the folder it was asked about and returns the
    // figure of the case, so the boundary does not depend on the real disk.
    BackupService service(agent.db_handle(), agent.keystore(), cheap_backup_deriver(), [&](const fs::path& folder) {
      probed = folder;
      return tc.available;
    });
    auto result = service.export_backup(kPassword, agent.dir() / "backups");
    EXPECT_EQ(probed, agent.dir());  // the database's file system, not the destination's
    if (tc.error == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), tc.error);
    }
  }
}

TEST(BackupExport, DestinationUnderRegularFile) {
  BackupAgent agent;
  agent.seed();
  write_file(agent.dir() / "plain", text_span("x"));
  // A path component that is a regular file makes it impossible to create the destination folder.
  // The failure must surface as an I/O error and leave neither a snapshot nor a history row.
  auto result = agent.service().export_backup(kPassword, agent.dir() / "plain" / "backups");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), AgentErrorKind::kIo);
  EXPECT_EQ(result.error().display().rfind("io: ", 0), 0u) << result.error().display();
  EXPECT_FALSE(export_leftovers_in(agent.dir(), "backup_snapshot_"));
  auto listed = agent.service().list_backups();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST(BackupExport, DatabaseFolderWithApostrophe) {
  // Declared before the agent, so that it is destroyed after it: the database inside this folder
  // is closed first.
  test::TempDir root;
  fs::create_directories(root / "it's here");
  // The snapshot path goes into a quoted SQL literal for VACUUM INTO. An apostrophe in the folder
  // name would end that literal early unless it is escaped.
  BackupAgent agent(false, root / "it's here");
  agent.seed();
  auto result = agent.service().export_backup(kPassword, agent.dir() / "backups");
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_FALSE(export_leftovers_in(agent.dir(), "backup_snapshot_"));
}

// The snapshot of an encrypted database is encrypted under the same key from its first byte.
TEST(BackupExport, SnapshotIsNeverClearText) {
  BackupAgent agent;
  agent.seed();
  const fs::path snapshot = agent.dir() / "backup_snapshot_test.db";
  auto escaped = escape_vacuum_path(snapshot);
  ASSERT_TRUE(escaped.has_value());
  auto copied = agent.db().with_connection([&](Connection& c) {
    return vacuum_into_private_file(c, snapshot, "VACUUM INTO '" + *escaped + "'");
  });
  ASSERT_TRUE(copied.has_value()) << copied.error().detail;
  const std::string head = file_text(snapshot).substr(0, 16);
  // An unencrypted SQLite file starts with these 16 bytes. The length is given explicitly because
  // the last one is a zero byte, which would otherwise be cut off.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
  struct stat st {};
  ASSERT_EQ(::stat(snapshot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file already there is never written through.
  auto again = agent.db().with_connection([&](Connection& c) {
    return vacuum_into_private_file(c, snapshot, "VACUUM INTO '" + *escaped + "'");
  });
  ASSERT_FALSE(again.has_value());
  // at_create tells a refusal to create the file apart from a failure during the copy, so the
  // second call stopped before writing to the existing snapshot.
  EXPECT_TRUE(again.error().at_create);
}

TEST(BackupExport, HistoryNewestFirstAndFailedInsert) {
  BackupAgent agent;
  agent.seed();
  auto service = agent.service();
  auto empty = service.list_backups();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  auto first = service.export_backup(kPassword, agent.dir() / "backups");
  auto second = service.export_backup(kPassword, agent.dir() / "backups");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->backup_id, second->backup_id);
  // Two exports in quick succession could carry the same time. Moving the first one back by 10
  // makes newest first a definite order.
  agent.sql("UPDATE backup_history SET created_at = created_at - 10 WHERE backup_id = '" + first->backup_id + "'");
  auto listed = service.list_backups();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at(0).backup_id, second->backup_id);
  EXPECT_EQ(listed->at(1).backup_id, first->backup_id);

  // SQLite keeps text that does not convert to a number as TEXT, even in an integer column. One
  // such row fails the whole listing instead of being skipped or read as zero.
  agent.sql("UPDATE backup_history SET file_size = 'large' WHERE backup_id = '" + first->backup_id + "'");
  auto broken = service.list_backups();
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), AgentErrorKind::kDatabase);

  // The row is the last step: without the table the archive is still complete and restorable.
  agent.sql("DROP TABLE backup_history");
  // A failed export returns no path, so the new archive is found by comparing the folder before
  // and after.
  const auto before = names_in(agent.dir() / "backups");
  auto failed = service.export_backup(kPassword, agent.dir() / "backups");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "database: no such table: backup_history");
  const auto after = names_in(agent.dir() / "backups");
  ASSERT_EQ(after.size(), before.size() + 1);
  std::string added;
  for (const auto& name : after) {
    if (std::find(before.begin(), before.end(), name) == before.end()) added = name;
  }
  // A second, unseeded agent restores the archive, so the two contacts can only have come from it.
  BackupAgent target;
  auto restored = target.service().restore_backup(agent.dir() / "backups" / added, kPassword);
  ASSERT_TRUE(restored.has_value()) << restored.error().display();
  EXPECT_EQ(restored->contacts_count, 2u);
}

BackupManifest export_test_manifest() { return BackupManifest{"1", 17, "0.1.22", 1, std::string(64, '0')}; }

// Ignoring SIGXFSZ is essential: by default a write past the limit kills the process, whereas now
// it fails with an error the writer can report. Both the soft and the hard limit are lowered, for
// the whole process, so this belongs in the child only. Exit status 3 makes the parent's status
// check fail if the limit could not be set.
void export_limit_file_size(rlim_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit rl {limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) std::exit(3);
}

// Child mode: writes an archive under a file-size limit far below its size.
TEST(BackupExportChild, WriteUnderLimit) {
  const char* dir = std::getenv(kExportChildVariable);
  // In an ordinary run the variable is unset and the test skips itself, so the main process keeps
  // its limits.
  if (dir == nullptr) GTEST_SKIP() << "child mode only";
  std::vector<std::uint8_t> sealed(200'000);
  randombytes_buf(sealed.data(), sealed.size());  // does not compress below the limit
  BackupEntries entries{{"messages.enc", sealed}};
  export_limit_file_size(4096);
  auto written = write_backup_archive(export_test_manifest(), entries, fs::path(dir) / "x.tavrel-backup");
  // The outcome is printed, not asserted, because the parent looks for this line in the child's
  // output.
  std::cout << "RESULT " << (written ? std::string("ok") : written.error().display()) << std::endl;
}

// Every failing write step leaves no file that could pass for a backup.
TEST(BackupExport, FailedArchiveWriteLeavesNoFile) {
  const BackupEntries entries{{"tasks.enc", {1, 2, 3}}};
  {
    test::TempDir dir;
    // A directory already holds the temporary name, the archive path plus .tmp, so the file cannot
    // be created there. It must still be there afterwards, as the only name in the folder.
    fs::create_directory(dir / "x.tavrel-backup.tmp");  // where the temporary file must go
    auto written = write_backup_archive(export_test_manifest(), entries, dir / "x.tavrel-backup");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display().rfind("backup: create archive: ", 0), 0u) << written.error().display();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.tavrel-backup.tmp"});
  }
  {
    test::TempDir dir;
    // A file cannot be renamed onto a directory, so the archive is written completely and only the
    // last step fails. The listing below then proves that the finished temporary file was removed.
    fs::create_directory(dir / "x.tavrel-backup");  // the rename onto it fails
    fs::create_directory(dir / "x.tavrel-backup" / "inside");
    auto written = write_backup_archive(export_test_manifest(), entries, dir / "x.tavrel-backup");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display().rfind("backup: finalize zip: ", 0), 0u) << written.error().display();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"x.tavrel-backup"});
  }
  {
    test::TempDir dir;
    testing::ChildOptions options;
    options.extra_env = {std::string(kExportChildVariable) + "=" + dir.path().string()};
    // /proc/self/exe starts this same test binary again, and the filter restricts it to the child
    // test.
    const auto child = testing::run_child({"/proc/self/exe", "--gtest_filter=BackupExportChild.WriteUnderLimit"}, options);
    ASSERT_EQ(child.status, 0) << child.out << child.err;
    // The text after the prefix is the system's message for EFBIG. About 200,000 random bytes
    // against a limit of 4096 make the write fail partway, and neither the temporary nor the final
    // name may remain.
    EXPECT_NE(child.out.find("RESULT backup: finalize zip: File too large"), std::string::npos) << child.out;
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

}  // namespace
}  // namespace tavrel::agent::backup_test
