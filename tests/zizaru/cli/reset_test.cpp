// The reset command's body on real files in a temporary home: its texts, the confirmation, the
// daemon lock held by another process, the copy-then-delete order, the backup folder's mode and
// the OpenClaw step's edit and its warning.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/held_lock.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/reset.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;

// The fixed clock makes the backup folder's name predictable: backup-1780000000.
constexpr std::uint64_t kResetNow = 1'780'000'000;

// The mode is set by chmod after writing, because the mode of a file created by a stream depends
// on the umask. The temporary stream is closed at the end of its statement, so the bytes are on
// the file before the mode changes.
void reset_write(const fs::path& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

// Gives an empty string for a file that cannot be opened, so comparing with a text that is not
// empty also proves that the file exists.
std::string reset_read(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// A path that cannot be read by stat gives 0, which matches none of the expected modes. The 07777
// mask keeps the set-id and sticky bits, so a stray one would fail the comparison.
mode_t reset_mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A temporary home with the data directory `d` beside it, and the streams of one run.
class Reset : public ::testing::Test {
 protected:
  // Creates the home but not the data directory: each case decides whether that exists before the
  // run. The seams point at this fixture's own clock and streams.
  Reset() : clock_(base::SystemTime{std::chrono::seconds{kResetNow}}) {
    fs::create_directories(home());
    seams_.env = test::env_of({{"HOME", home().string()}, {"TAVREL_DATA_DIR", data().string()}});
    // Both paths name files that are never created, so TAVREL_DATA_DIR decides the directory and
    // no settings of the machine running the tests come in.
    seams_.data_dir_sources = agent::DataDirSources{root_ / "no-env-file", root_ / "no-unit-file"};
    seams_.clock = &clock_;
    seams_.in = &in_;
    seams_.out = &out_;
    seams_.err = &err_;
  }

  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "d"; }
  // Follows kResetNow, not the clock. Once a case advances clock_, this still names the folder of
  // the runs before that.
  fs::path backup() const { return data() / ("backup-" + std::to_string(kResetNow)); }

  // Every candidate file, each holding its own name.
  void make_all_files() {
    // Creates the directory again when needed, since the looping cases remove all of it at the end
    // of each pass.
    fs::create_directories(data());
    for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm", "agent.db-journal", "master_key.enc",
                             "push_tokens.enc", "auto-passphrase"}) {
      reset_write(data() / name, std::string("bytes of ") + name);
    }
  }

  // clear() drops the end-of-file and failure flags left by an earlier run; without it a second
  // run could not read its answer. out_ and err_ are not emptied here, so a case with several runs
  // clears them itself before comparing whole texts.
  base::Expected<ResetReport, std::string> run(ResetMode mode, bool yes, const std::string& input = "") {
    in_.str(input);
    in_.clear();
    return run_reset(mode, yes, seams_);
  }

  test::TempDir root_;
  base::ManualClock clock_;
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
  ResetSeams seams_;
};

// A dry run with nothing to back up leaves out the "To proceed" hints that the next case expects,
// and `yes` has no effect on it.
TEST_F(Reset, EmptyDryRunPrintsTheFreshInstallPlanOnly) {
  fs::create_directories(data());
  ASSERT_TRUE(run(ResetMode::DryRun, true));
  EXPECT_EQ(out_.str(), "tavrel-zizaru reset (mode: dry-run)\ndata dir: " + data().string() +
                            "\n(no existing files to back up — fresh install state)\n\ndry-run: no changes were made.\n");
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(fs::is_empty(data()));  // not even the lock file
}

TEST_F(Reset, DryRunListsThePlanInOrderAndChangesNothing) {
  make_all_files();
  ASSERT_TRUE(run(ResetMode::DryRun, false));
  const std::string d = data().string();
  // The plan has six entries although seven files exist: auto-passphrase is not listed, as only
  // --full would take it.
  EXPECT_EQ(out_.str(), "tavrel-zizaru reset (mode: dry-run)\ndata dir: " + d +
                            "\nfiles that will be backed up + cleared:\n  - " + d + "/agent.db\n  - " + d +
                            "/agent.db-wal\n  - " + d + "/agent.db-shm\n  - " + d + "/agent.db-journal\n  - " + d +
                            "/master_key.enc\n  - " + d +
                            "/push_tokens.enc\n\ndry-run: no changes were made.\nTo proceed:\n"
                            "  tavrel-zizaru reset --data-only   # backup + clear DB only, keep passphrase\n"
                            "  tavrel-zizaru reset --full        # backup + clear DB + passphrase (new passphrase on "
                            "next start)\n");
  // Still the seven files from make_all_files, which also rules out a new lock file or backup
  // folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(data()), fs::directory_iterator()), 7);
}

// data-only asks nothing: it runs to "done." with `yes` false and no input. With no files to copy
// it creates no folder either.
TEST_F(Reset, DataOnlyWithNothingMakesNoFolder) {
  fs::create_directories(data());
  ASSERT_TRUE(run(ResetMode::DataOnly, false));
  EXPECT_TRUE(out_.str().ends_with("(no existing files to back up — fresh install state)\n\ncleared 0 file(s)\ndone.\n"))
      << out_.str();
  EXPECT_FALSE(fs::exists(backup()));
}

// Unlike data-only, --full creates its folder even when there is nothing to copy. The data
// directory does not exist beforehand, so the run makes both, and both must end as 0700.
TEST_F(Reset, FullWithNothingStillMakesAPrivateFolder) {
  const auto report = run(ResetMode::Full, true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(out_.str().ends_with("\nbackup written to: " + backup().string() + "\ncleared 0 file(s)\ndone.\n"))
      << out_.str();
  EXPECT_TRUE(fs::is_directory(backup()));
  EXPECT_EQ(reset_mode_of(backup()), 0700u);
  EXPECT_EQ(reset_mode_of(data()), 0700u);
}

TEST_F(Reset, DataOnlyKeepsThePassphraseAndFullTakesIt) {
  // Both passes use the same clock value and so the same folder name, which is why the data
  // directory is removed at the end of each pass.
  for (const ResetMode mode : {ResetMode::DataOnly, ResetMode::Full}) {
    SCOPED_TRACE(std::string(reset_mode_text(mode)));
    make_all_files();
    ::chmod((data() / "agent.db").c_str(), 0640);
    out_.str("");
    const auto report = run(mode, true);
    ASSERT_TRUE(report) << report.error();
    const bool full = mode == ResetMode::Full;
    // The passphrase file has to be in exactly one place: still in the data directory after
    // data-only, only in the backup after --full.
    EXPECT_EQ(fs::exists(data() / "auto-passphrase"), !full);
    for (const char* name : {"agent.db", "agent.db-wal", "agent.db-shm", "agent.db-journal", "master_key.enc",
                             "push_tokens.enc"}) {
      EXPECT_FALSE(fs::exists(data() / name)) << name;
      EXPECT_EQ(reset_read(backup() / name), std::string("bytes of ") + name);
    }
    EXPECT_EQ(fs::exists(backup() / "auto-passphrase"), full);
    EXPECT_EQ(reset_mode_of(backup() / "agent.db"), 0640u);  // the copy keeps the permission bits
    // Six files are cleared in data-only mode; auto-passphrase is the seventh in full mode. The
    // report and the printed summary must agree.
    EXPECT_EQ(report->cleared.size(), full ? 7u : 6u);
    EXPECT_NE(out_.str().find(full ? "cleared 7 file(s)\ndone.\n" : "cleared 6 file(s)\ndone.\n"), std::string::npos);
    fs::remove_all(data());
  }
}

// The question goes to the error stream, leaving the output stream to the plan and the summary.
// Only the --full mode asks, and only when `yes` is false.
TEST_F(Reset, ConfirmationProceedsOnlyOnYes) {
  const std::string question =
      "\n⚠ WARNING: `--full` will replace your current passphrase.\n"
      "  The backup at the path above contains `master_key.enc` AND\n"
      "  `auto-passphrase`. If you delete the auto-passphrase backup,\n"
      "  the encrypted `master_key.enc` becomes UNRECOVERABLE.\n\nType `yes` to proceed: ";
  struct Answer {
    const char* input;
    bool proceeds;
  };
  // Surrounding blanks and letter case are ignored, so "YES " and " yes\r" both count as yes. An
  // empty line, the end of the input and a byte that is not valid UTF-8 all count as no.
  const Answer answers[] = {{"YES \n", true}, {" yes\r\n", true}, {"no\n", false},
                            {"\n", false},    {"", false},         {"y\xff\n", false}};
  for (const auto& a : answers) {
    SCOPED_TRACE(testing::PrintToString(std::string(a.input)));
    make_all_files();
    err_.str("");
    out_.str("");
    const auto report = run(ResetMode::Full, false, a.input);
    // Declining is not an error: the run still returns a report, and only the missing "done." and
    // the abort text tell the two outcomes apart.
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(fs::exists(data() / "agent.db"), !a.proceeds);
    EXPECT_EQ(fs::exists(data() / "auto-passphrase"), !a.proceeds);
    // The folder is created after the answer, so a declined run leaves nothing behind.
    EXPECT_EQ(fs::exists(backup()), a.proceeds);
    EXPECT_EQ(err_.str(), a.proceeds ? question : question + "aborted by user\n");
    EXPECT_EQ(out_.str().find("done.") != std::string::npos, a.proceeds);
    fs::remove_all(data());
  }
}

TEST_F(Reset, ARunningDaemonsLockRefusesBeforeAnyChange) {
  make_all_files();
  const fs::path lock = data() / "zizaru.lock";
  // Another process holds the lock, as a real daemon would. The wait for held() to be true comes
  // first, or the reset could win the race.
  test::HeldLock holder(lock);
  ASSERT_TRUE(holder.held());
  for (const ResetMode mode : {ResetMode::DataOnly, ResetMode::Full}) {
    SCOPED_TRACE(std::string(reset_mode_text(mode)));
    err_.str("");
    // A "yes" is ready on the input, so the refusal cannot come from a missing answer.
    const auto report = run(mode, false, "yes\n");
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), "a tavrel-zizaru daemon is running on this data directory (lock: " + lock.string() +
                                  "); stop it first");
    EXPECT_EQ(err_.str(), "");  // refused before the question
    EXPECT_EQ(reset_read(data() / "agent.db"), "bytes of agent.db");
    EXPECT_FALSE(fs::exists(backup()));
  }
  holder.release();
  const auto report = run(ResetMode::DataOnly, false);
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(fs::exists(data() / "agent.db"));
  // Held until the end of the deletions, then free again for a daemon.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  // The file is opened without O_CREAT, so this also shows that the reset leaves the lock file in
  // place.
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

// The side files go before agent.db, so a run that stops midway never leaves them without their
// database. The keys go last, so a database that is still there also still has its key. This order
// differs from the printed plan, which starts with agent.db.
TEST_F(Reset, DeletesSideFilesBeforeTheDatabaseAndTheKeysLast) {
  make_all_files();
  std::vector<std::string> removed;
  const auto real = real_reset_file_ops();
  // Records the name, then really deletes the file, so the run behaves as it would without the
  // wrapper.
  seams_.files.remove = [&](const fs::path& p) {
    removed.push_back(p.filename().string());
    return real.remove(p);
  };
  ASSERT_TRUE(run(ResetMode::Full, true));
  EXPECT_EQ(removed, (std::vector<std::string>{"agent.db-journal", "agent.db-shm", "agent.db-wal", "agent.db",
                                               "master_key.enc", "push_tokens.enc", "auto-passphrase"}));
}

// One row of the failure table: which operation fails, on which file, the exact error, and what
// the data directory must still hold afterwards.
struct ResetFailureCase {
  const char* name;
  bool fail_copy;  // else the deletion fails
  const char* file;
  std::string error;                  // after the data directory's path is put in for {d}
  std::vector<const char*> remaining; // files still in the data directory
};

// Copies all finish before the first deletion. A failed copy therefore leaves all seven files in
// place, and a failed deletion leaves a full set of copies in the backup folder.
TEST_F(Reset, AFailedFileOperationStopsWithEveryCopyMadeAndTheStoreWhole) {
  const std::string d = data().string();
  const std::string eperm = "Operation not permitted (os error 1)";
  const std::vector<const char*> all = {"agent.db",       "agent.db-wal",    "agent.db-shm",   "agent.db-journal",
                                        "master_key.enc", "push_tokens.enc", "auto-passphrase"};
  // Failures on auto-passphrase carry the bare system text, while those on the other files name
  // the step and the path. The remaining files follow from the deletion order: when the wal cannot
  // be deleted, the journal and shm are already gone, but the wal, the database and the three key
  // and token files are still there.
  const ResetFailureCase cases[] = {
      {"copy of the master key", true, "master_key.enc", "backup " + d + "/master_key.enc failed: " + eperm, all},
      {"copy of the passphrase", true, "auto-passphrase", eperm, all},
      {"deletion of the wal", false, "agent.db-wal", "clear " + d + "/agent.db-wal failed: " + eperm,
       {"agent.db", "agent.db-wal", "master_key.enc", "push_tokens.enc", "auto-passphrase"}},
      {"deletion of the database", false, "agent.db", "clear " + d + "/agent.db failed: " + eperm,
       {"agent.db", "master_key.enc", "push_tokens.enc", "auto-passphrase"}},
      {"deletion of the passphrase", false, "auto-passphrase", eperm, {"auto-passphrase"}},
  };
  const auto real = real_reset_file_ops();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_all_files();
    // Puts the real operations back first, as the function replaced by the previous row would
    // otherwise still fail here.
    seams_.files = real;
    // Takes the file name by value and gives an empty error code for other files, which tests as
    // false and lets the real operation run.
    auto failing = [name = std::string(c.file)](const fs::path& p) {
      return p.filename() == name ? std::error_code(EPERM, std::generic_category()) : std::error_code{};
    };
    if (c.fail_copy) {
      // `failing` is captured by copy because it is local to this pass while the seam outlives it.
      // `real` can stay a reference, since it lives as long as the whole case.
      seams_.files.copy = [&, failing](const fs::path& from, const fs::path& to) {
        if (auto ec = failing(from)) return ec;
        return real.copy(from, to);
      };
    } else {
      seams_.files.remove = [&, failing](const fs::path& p) {
        if (auto ec = failing(p)) return ec;
        return real.remove(p);
      };
    }
    out_.str("");
    const auto report = run(ResetMode::Full, true);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.error);
    for (const char* name : all) {
      // Compares through string_view, because two const char pointers would be compared by address
      // and not by text.
      const bool remains = std::find_if(c.remaining.begin(), c.remaining.end(), [&](const char* r) {
                             return std::string_view(r) == name;
                           }) != c.remaining.end();
      EXPECT_EQ(fs::exists(data() / name), remains) << name;
      // A failed copy deletes nothing; a failed deletion comes after every copy.
      if (!c.fail_copy) {
        EXPECT_EQ(reset_read(backup() / name), std::string("bytes of ") + name) << name;
      }
    }
    EXPECT_EQ(out_.str().find("done."), std::string::npos);  // no summary
    fs::remove_all(data());
  }
}

// The folder will hold keys, so its mode has to be right before the first copy. What counts is the
// mode it ends up with, not whether it already existed.
TEST_F(Reset, BackupFolderMustEndOwnerOnly) {
  make_all_files();
  fs::create_directory(backup());
  ::chmod(backup().c_str(), 0755);
  // An existing folder is narrowed to 0700 and used.
  ASSERT_TRUE(run(ResetMode::DataOnly, false));
  EXPECT_EQ(reset_mode_of(backup()), 0700u);

  // Where the narrowing does not take, nothing is copied or deleted.
  fs::remove_all(data());
  make_all_files();
  fs::create_directory(backup());
  ::chmod(backup().c_str(), 0755);
  // Reports failure and changes nothing, so the folder stays 0755.
  seams_.files.chmod = [](const fs::path&, mode_t) { return std::error_code(EPERM, std::generic_category()); };
  const auto report = run(ResetMode::DataOnly, false);
  ASSERT_FALSE(report);
  // The error gives the mode actually found on the folder, not the error code that chmod returned.
  EXPECT_EQ(report.error(), "backup dir " + backup().string() + " permissions: 0755");
  EXPECT_TRUE(fs::is_empty(backup()));
  EXPECT_TRUE(fs::exists(data() / "agent.db"));
}

// The real edit: only the passphrase member goes, the previous bytes (which hold it) land in this
// run's backup folder and nowhere beside the file.
TEST_F(Reset, OpenclawStepRemovesOnlyThePassphraseAndKeepsThePreviousFileInTheFolder) {
  // The step works on the file under HOME, outside the data directory, so it has its own mode and
  // its own backup rules.
  const fs::path openclaw = home() / ".openclaw" / "openclaw.json";
  fs::create_directories(openclaw.parent_path());
  // The uneven spacing is deliberate input: the expected result is this text with only the member
  // and its comma cut out, so an edit that parsed and reprinted the whole file would fail.
  const std::string original =
      "{\n  \"mcp\": {\"servers\": {\"tavrel\": {\"env\": {\"TAVREL_MASTER_PASSPHRASE\": \"pw-9d2e\", \"A\": \"1\"}}}},\n"
      "  \"other\": [1, 2]\n}\n";
  // 0640 differs from the helper's default of 0600, so the later mode check shows that the edit
  // keeps the file's own permissions.
  reset_write(openclaw, original, 0640);
  make_all_files();
  const auto report = run(ResetMode::Full, true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(reset_read(openclaw),
            "{\n  \"mcp\": {\"servers\": {\"tavrel\": {\"env\": {\"A\": \"1\"}}}},\n  \"other\": [1, 2]\n}\n");
  EXPECT_EQ(reset_mode_of(openclaw), 0640u);
  EXPECT_EQ(reset_read(backup() / "openclaw.json"), original);
  EXPECT_FALSE(fs::exists(openclaw.parent_path() / "openclaw.json.tavrel-backup"));
  EXPECT_TRUE(report->openclaw_redacted);
  EXPECT_TRUE(out_.str().ends_with("openclaw.json MCP env redacted (next install will reconcile)\ndone.\n")) << out_.str();

  // Nothing left to remove: the file is not written again, and the step still counts as done.
  make_all_files();
  out_.str("");
  // Equal bytes alone would not show that the file was left alone, since a rewrite with the same
  // text would pass; the modification time catches that.
  const auto modified_before = fs::last_write_time(openclaw);
  const std::string redacted = reset_read(openclaw);
  // Gives the second run its own folder, backup-1780000001, so it does not meet the copies of the
  // first.
  clock_.advance(std::chrono::seconds(1));
  const auto again = run(ResetMode::Full, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(reset_read(openclaw), redacted);
  EXPECT_EQ(fs::last_write_time(openclaw), modified_before);
  EXPECT_TRUE(again->openclaw_redacted);
}

// A failing edit, whether the reader's refusal or any other failure, is a warning: the reset still
// succeeds, the file stays as it was and the summary has no redaction line.
TEST_F(Reset, OpenclawStepFailureIsAWarningAndLeavesTheFileUntouched) {
  const fs::path openclaw = home() / ".openclaw" / "openclaw.json";
  fs::create_directories(openclaw.parent_path());
  // Cut off after the passphrase value, with five braces still open, so it cannot be parsed as
  // JSON.
  const std::string original = R"({"mcp":{"servers":{"tavrel":{"env":{"TAVREL_MASTER_PASSPHRASE":"pw-5c1a"})";
  reset_write(openclaw, original);
  make_all_files();
  const auto report = run(ResetMode::Full, true);
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(err_.str().starts_with("warn: could not update " + openclaw.string() + ": ")) << err_.str();
  EXPECT_TRUE(err_.str().ends_with(" (you may need to re-run install)\n")) << err_.str();
  // The text that failed to parse holds the passphrase, so the warning must not quote any of it.
  // The check looks for the prefix, which would also catch a partial quote.
  EXPECT_EQ(err_.str().find("pw-"), std::string::npos);
  EXPECT_EQ(reset_read(openclaw), original);
  // With no edit made there is no copy of the previous file either, so the folder holds no second
  // passphrase.
  EXPECT_FALSE(fs::exists(backup() / "openclaw.json"));
  EXPECT_FALSE(report->openclaw_redacted);
  EXPECT_EQ(out_.str().find("redacted"), std::string::npos);

  make_all_files();
  err_.str("");
  out_.str("");
  // Replaces the real edit with one that fails for a reason unrelated to parsing; its text must
  // appear unchanged inside the same warning.
  seams_.redact_openclaw = [](const fs::path&, const fs::path&) -> base::Expected<void, std::string> {
    return base::unexpected(std::string("atomic write x: disk full"));
  };
  ASSERT_TRUE(run(ResetMode::Full, true));
  EXPECT_EQ(err_.str(), "warn: could not update " + openclaw.string() + ": atomic write x: disk full (you may need to "
                        "re-run install)\n");
  EXPECT_EQ(out_.str().find("redacted"), std::string::npos);
}

// Checks the contract of the seam itself: which two paths it receives, in which order, and in
// which mode it is called.
TEST_F(Reset, OpenclawStepGetsTheFileAndThisRunsFolder) {
  const fs::path openclaw = home() / ".openclaw" / "openclaw.json";
  fs::create_directories(openclaw.parent_path());
  reset_write(openclaw, "{}");
  // A redaction that works is handed the file and this run's folder, and is reported.
  make_all_files();
  err_.str("");
  out_.str("");
  std::vector<fs::path> seen;
  seams_.redact_openclaw = [&](const fs::path& file, const fs::path& folder) -> base::Expected<void, std::string> {
    // Only records its arguments and reports success, so the summary line depends on the returned
    // value and not on any change to the file.
    seen = {file, folder};
    return {};
  };
  ASSERT_TRUE(run(ResetMode::Full, true));
  EXPECT_EQ(seen, (std::vector<fs::path>{openclaw, backup()}));
  // The redaction line comes after the count and before "done.". The count stays at 7, as
  // openclaw.json is edited and not cleared.
  EXPECT_TRUE(out_.str().ends_with("cleared 7 file(s)\nopenclaw.json MCP env redacted (next install will reconcile)\n"
                                   "done.\n"))
      << out_.str();

  // data-only never touches it.
  make_all_files();
  // Emptied so that a call during the next run would show; otherwise the paths from the --full run
  // would still be there.
  seen.clear();
  ASSERT_TRUE(run(ResetMode::DataOnly, false));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace tavrel::zizaru
