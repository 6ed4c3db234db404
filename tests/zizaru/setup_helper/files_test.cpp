// Host-file replacement through the private sibling, the data-directory check and its texts, the
// OpenClaw configuration candidates and the user names.
#include "zizaru/setup_helper/files.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_env.hpp"
#include "tests/zizaru/setup_helper/helper_fixture.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

// Exercises the file and user helpers of files.hpp against a real file system: the replacement of
// a configuration file through a sibling and a rename, the data-directory check with its error
// texts, the choice of an OpenClaw configuration, and the lookup of owner names. Inputs that would
// depend on the host are passed in as a map environment or a temporary home, while uids and gids
// come from the running process. files_mode_of gives the permission bits with setuid, setgid and
// sticky, and 0 when stat fails, so a missing file fails a mode check. The ownership case relies
// on chown to other uids taking effect, which takes a privileged process.
mode_t files_mode_of(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(HelperFiles, ConfigFilesOfBothKindsGoThroughTheSameTmpSibling) {
  test::TempDir dir;
  // The last extension is replaced, not added to, and a name without one simply gains .tmp. Two
  // configurations that differ only in extension therefore share one sibling and must not be
  // written at the same time.
  EXPECT_EQ(temp_sibling(dir / "config.json"), dir / "config.tmp");
  EXPECT_EQ(temp_sibling(dir / "config.yaml"), dir / "config.tmp");
  EXPECT_EQ(temp_sibling(dir / "openclaw.json"), dir / "openclaw.tmp");
  EXPECT_EQ(temp_sibling(dir / "noext"), dir / "noext.tmp");

  // The folder "nested" does not exist yet, so success here also shows that the writer creates the
  // parent directories. The second write reuses the config.tmp name that the first one has already
  // renamed away.
  ASSERT_TRUE(write_via_temp_file(dir / "nested" / "config.json", "{}\n"));
  ASSERT_TRUE(write_via_temp_file(dir / "nested" / "config.yaml", "a: 1\n"));
  EXPECT_EQ(helper_test::read_text_file(dir / "nested" / "config.json"), "{}\n");
  EXPECT_EQ(helper_test::read_text_file(dir / "nested" / "config.yaml"), "a: 1\n");
  EXPECT_FALSE(fs::exists(dir / "nested" / "config.tmp"));
  // New files hold what hosts keep tokens in: private from the start, and nothing to back up.
  EXPECT_EQ(files_mode_of(dir / "nested" / "config.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "nested" / "config.json.tavrel-backup"));
}

// The order matters: the old bytes and the mode are set before the call, because both must be
// found again afterwards, one in the backup and the other on the new file.
TEST(HelperFiles, ReplacingKeepsTheModeAndBacksUpThePreviousBytes) {
  test::TempDir dir;
  const fs::path config = dir / "openclaw.json";
  helper_test::write_text_file(config, "{\"token\":\"old\"}\n");
  ::chmod(config.c_str(), 0640);
  // A stale sibling that points elsewhere must be replaced, never written through.
  helper_test::write_text_file(dir / "elsewhere", "untouched");
  // openclaw.tmp is exactly the sibling that openclaw.json maps to. Opening it as it stands would
  // follow the link and overwrite "elsewhere", which is why that file's text is checked after the
  // write.
  fs::create_symlink(dir / "elsewhere", dir / "openclaw.tmp");

  ASSERT_TRUE(write_via_temp_file(config, "{\"token\":\"new\"}\n"));
  EXPECT_EQ(helper_test::read_text_file(config), "{\"token\":\"new\"}\n");
  // 0640 differs from the 0600 that a new file gets, so this tells a kept mode from the default
  // one.
  EXPECT_EQ(files_mode_of(config), 0640u);
  // The backup name is the whole file name plus a suffix, unlike the sibling, which loses its
  // extension. It holds the same kind of token as the original, so it has to carry the original's
  // mode as well.
  EXPECT_EQ(helper_test::read_text_file(dir / "openclaw.json.tavrel-backup"), "{\"token\":\"old\"}\n");
  EXPECT_EQ(files_mode_of(dir / "openclaw.json.tavrel-backup"), 0640u);
  EXPECT_EQ(helper_test::read_text_file(dir / "elsewhere"), "untouched");
  EXPECT_FALSE(fs::exists(dir / "openclaw.tmp"));
}

TEST(HelperFiles, WriteFailuresNameTheirStep) {
  test::TempDir dir;
  helper_test::write_text_file(dir / "file", "x");
  // "file" is a regular file, so no directory can be made below it. The message names the parent
  // directory that could not be created, not the configuration file; the system's reason follows
  // the colon and is left out of the comparison.
  const auto no_dir = write_via_temp_file(dir / "file" / "sub" / "config.json", "{}");
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().starts_with("failed to create dir " + (dir / "file" / "sub").string() + ": "))
      << no_dir.error();

  // A directory where the file must go: the rename fails and the sibling stays behind.
  fs::create_directories(dir / "taken.json" / "inside");
  const auto taken = write_via_temp_file(dir / "taken.json", "{}");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().starts_with("failed to rename to " + (dir / "taken.json").string() + ": "))
      << taken.error();
  // The sibling is complete before the rename is tried, so the new text is still there after the
  // failure.
  EXPECT_EQ(helper_test::read_text_file(dir / "taken.tmp"), "{}");
}

TEST(HelperFiles, DataDirAccessErrorTexts) {
  const std::string uid = std::to_string(::getuid());
  const std::string gid = std::to_string(::getgid());
  // A permission error is the one that gets a ready chown command, built from the caller's own
  // ids. The verb passed in appears twice, in "failed to create" and in "cannot create", and an
  // environment without USER prints <unknown>.
  const auto denied = data_dir_access_error(std::make_error_code(std::errc::permission_denied), "/srv/tavrel", "create",
                                            test::env_of({}));
  EXPECT_EQ(denied, "failed to create data dir /srv/tavrel: Permission denied (os error 13). this user (uid=" + uid +
                        " gid=" + gid + " USER=<unknown>) cannot create /srv/tavrel; to recover, run: sudo chown -R " +
                        uid + ":" + gid + " /srv/tavrel (or re-run the installer as the user who owns this path)");
  // Changing the owner would not help on a full disk, so an error of another kind gets the advice
  // about the parent directory and just reports who is running.
  const auto other = data_dir_access_error(std::make_error_code(std::errc::no_space_on_device), "/d", "write into",
                                           test::env_of({{"USER", "ana"}}));
  EXPECT_EQ(other, "failed to write into data dir /d: No space left on device (os error 28). verify the parent "
                   "directory exists and is writable, then re-run install; current user uid=" +
                       uid + " gid=" + gid + " USER=ana");
  EXPECT_EQ(launchctl_load_error("spawn launchctl: No such file or directory (os error 2)"),
            "failed to run launchctl load: spawn launchctl: No such file or directory (os error 2)");
}

TEST(HelperFiles, EnsureDataDirWritable) {
  test::TempDir dir;
  ASSERT_TRUE(ensure_data_dir_writable(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_TRUE(fs::is_empty(dir / "a" / "b"));  // the probe file is gone

  // A regular file in the middle of the path stops even root, so this failure does not depend on
  // who runs the test. It takes the branch without the chown advice.
  helper_test::write_text_file(dir / "plain", "x");
  const auto under_file = ensure_data_dir_writable(dir / "plain" / "data", test::env_of({}));
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().starts_with("failed to create data dir " + (dir / "plain" / "data").string() + ": "))
      << under_file.error();
  EXPECT_TRUE(under_file.error().ends_with(". verify the parent directory exists and is writable, then re-run "
                                           "install; current user uid=" +
                                           std::to_string(::getuid()) + " gid=" + std::to_string(::getgid()) +
                                           " USER=<unknown>"))
      << under_file.error();
}

TEST(HelperFiles, LocateOpenclawConfigPrefersAnExistingCandidate) {
  test::TempDir dir;
  const fs::path home = dir / "home";
  // The order of the list is the order of preference, and each path carries the layout its file
  // uses: nested for openclaw.json, flat for both config.json files.
  const auto candidates = openclaw_config_candidates(home);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[0], (OpenclawConfigCandidate{home / ".openclaw/openclaw.json", McpLayout::kNested}));
  EXPECT_EQ(candidates[1], (OpenclawConfigCandidate{home / ".openclaw/config.json", McpLayout::kFlat}));
  EXPECT_EQ(candidates[2], (OpenclawConfigCandidate{home / ".config/openclaw/config.json", McpLayout::kFlat}));

  // With no file present the first candidate is still returned, so a caller gets a path to create.
  // Once a later candidate exists, it wins over earlier ones that do not.
  EXPECT_EQ(locate_openclaw_config(home, std::nullopt), candidates[0]);
  helper_test::write_text_file(home / ".config/openclaw/config.json", "{}");
  EXPECT_EQ(locate_openclaw_config(home, std::nullopt), candidates[2]);
  fs::create_directories(home / ".openclaw/config.json");  // a directory is no candidate file
  EXPECT_EQ(locate_openclaw_config(home, std::nullopt), candidates[2]);
  // The second home is used when the first is absent; with neither there is no path to offer and
  // the result is empty.
  EXPECT_EQ(locate_openclaw_config(std::nullopt, home), candidates[2]);
  EXPECT_FALSE(locate_openclaw_config(std::nullopt, std::nullopt));
}

TEST(HelperFiles, OwnerAndCurrentUserNames) {
  test::TempDir dir;
  helper_test::write_text_file(dir / "owned", "");
  ::chown((dir / "owned").c_str(), 0, 0);
  EXPECT_EQ(path_owner_name(dir / "owned"), "root");
  EXPECT_FALSE(path_owner_name(dir / "missing"));
  // A uid without a password entry has no name.
  ::chown((dir / "owned").c_str(), 54321, 54321);
  EXPECT_FALSE(path_owner_name(dir / "owned"));
  // The password database wins over the environment.
  const passwd* self = ::getpwuid(::geteuid());
  // The effective uid must have a password entry, or there is no name to compare with; the case
  // stops here before the null pointer is used.
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(current_user_name(test::env_of({{"USER", "someone-else"}})), self->pw_name);
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
