// Host-file replacement on real files: permission bits kept or 0600 for a new file, the previous
// bytes kept as a backup, and a failure at any step leaving the target whole.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/host_adapters/host_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::host_adapters {
namespace {
namespace fs = std::filesystem;

// Checks atomic_write by arranging a target on disk, calling it, and then looking at the target,
// its siblings and their modes. The siblings are the backup, which follows each replacement, and
// the original, which is kept once. Failure cases compare the start of the error text and confirm
// that no staging file is left behind. This helper truncates and writes directly, so it sets up a
// state without making a backup or an original.
void hostfile_put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Turns a read error into text, so that a comparison fails showing the cause and an empty result
// is never dereferenced.
std::string hostfile_get(const fs::path& path) {
  auto bytes = read_host_file(path);
  return bytes ? *bytes : "<unreadable: " + bytes.error() + ">";
}

// A failed stat records a test failure but does not stop the test; the zeroed struct then gives
// mode 0.
unsigned hostfile_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Looks at direct children for the staging name prefix. The directory must exist, because the
// iterator throws otherwise.
bool hostfile_no_staging_left(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with(".atomicwrite")) return false;
  }
  return true;
}

TEST(HostFileWrite, NewFileGetsOwnerOnlyModeAndNoBackup) {
  test::TempDir dir;
  const auto target = dir / "config.json";
  ASSERT_TRUE(atomic_write(target, "{}\n"));
  EXPECT_EQ(hostfile_get(target), "{}\n");
  EXPECT_EQ(hostfile_mode(target), 0600u);
  EXPECT_FALSE(fs::exists(backup_path_for(target)));
  EXPECT_TRUE(hostfile_no_staging_left(dir.path()));
}

TEST(HostFileWrite, ReplacementKeepsModeAndBacksUpPreviousBytes) {
  test::TempDir dir;
  const auto target = dir / "config.json";
  hostfile_put(target, "first\n");
  // An explicit mode that differs from the 0600 of new files, so a replacement that forgot to
  // carry the mode over would be noticed.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  hostfile_put(backup_path_for(target), "an older backup\n");

  ASSERT_TRUE(atomic_write(target, "second\n"));
  EXPECT_EQ(hostfile_get(target), "second\n");
  EXPECT_EQ(hostfile_mode(target), 0640u);
  EXPECT_EQ(hostfile_get(backup_path_for(target)), "first\n");
  EXPECT_EQ(hostfile_mode(backup_path_for(target)), 0640u);

  ASSERT_TRUE(atomic_write(target, "third\n"));
  // The backup holds one generation: after the third write it has "second", and "first" is gone
  // from it.
  EXPECT_EQ(hostfile_get(backup_path_for(target)), "second\n");
  EXPECT_TRUE(hostfile_no_staging_left(dir.path()));
  // The backup found at the first write says the first bytes were gone already: no original.
  EXPECT_FALSE(fs::exists(original_path_for(target)));
}

// The first replacement of a file keeps its bytes, with its mode, as the original; later writes
// never replace it, and a new file has no original to keep.
TEST(HostFileWrite, FirstReplacementKeepsTheOriginalOnce) {
  test::TempDir dir;
  const auto target = dir / "config.yaml";
  ASSERT_TRUE(atomic_write(target, "made by us\n"));
  EXPECT_FALSE(fs::exists(original_path_for(target)));
  // The target was new when written, so it left no backup and no original. Removing it makes the
  // next file count as never replaced.
  fs::remove(target);

  hostfile_put(target, "# the user's own\n");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(atomic_write(target, "second\n"));
  ASSERT_TRUE(atomic_write(target, "third\n"));
  // Without the backup the state looks like a first replacement again. The fourth write must still
  // see the existing original and leave it alone, while it makes a new backup holding "third".
  fs::remove(backup_path_for(target));
  ASSERT_TRUE(atomic_write(target, "fourth\n"));
  EXPECT_EQ(hostfile_get(original_path_for(target)), "# the user's own\n");
  EXPECT_EQ(hostfile_mode(original_path_for(target)), 0640u);
  EXPECT_EQ(hostfile_get(backup_path_for(target)), "third\n");
}

// With a BackupPlace the previous bytes go into the given folder under the target's own file name.
// Neither the backup sibling nor the original is made, so the replaced content has no copy beside
// the target.
TEST(HostFileWrite, BackupFolderTakesThePreviousBytesAndNoSiblingIsMade) {
  test::TempDir dir;
  const auto target = dir / "openclaw.json";
  const auto folder = dir / "reset-backup";
  fs::create_directory(folder);
  hostfile_put(target, "secret-bearing\n");
  ASSERT_TRUE(atomic_write(target, "clean\n", BackupPlace{folder}));
  EXPECT_EQ(hostfile_get(folder / "openclaw.json"), "secret-bearing\n");
  EXPECT_FALSE(fs::exists(backup_path_for(target)));
  EXPECT_FALSE(fs::exists(original_path_for(target)));
}

// Each row puts a directory where the writer needs a file, which stops root as well.
TEST(HostFileWrite, FailureAtEachStepLeavesTargetWhole) {
  struct Row {
    const char* name;
    void (*arrange)(const fs::path& dir, const fs::path& target);
    const char* expected_prefix;
  };
  // The "occupied" child keeps a plain remove of the directory from succeeding. The expected
  // prefixes show where each row stops: the first two during the backup, before the target is
  // replaced.
  const Row rows[] = {
      {"backup sibling is a non-empty directory",
       [](const fs::path&, const fs::path& target) {
         fs::create_directories(backup_path_for(target) / "occupied");
       },
       "atomic write {target}: backup: "},
      {"target is a non-empty directory",
       [](const fs::path&, const fs::path& target) {
         fs::remove(target);
         fs::create_directories(target / "occupied");
       },
       "atomic write {target}: backup: read {target}: "},
      {"parent is missing",
       [](const fs::path& dir, const fs::path&) { fs::rename(dir / "sub", dir / "gone"); },
       "atomic write {target}: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    fs::create_directory(dir / "sub");
    const auto target = dir / "sub" / "config.toml";
    hostfile_put(target, "kept\n");
    row.arrange(dir.path(), target);
    // Holds "kept\n" in the first row and is empty in the others, where the target has become a
    // directory or has moved away with its parent.
    const std::string before = fs::is_regular_file(target) ? hostfile_get(target) : "";

    auto written = atomic_write(target, "new\n");
    ASSERT_FALSE(written);
    std::string prefix = row.expected_prefix;
    // The placeholder is 8 characters long. The second row names the target twice, which the next
    // line handles by searching once more.
    prefix.replace(prefix.find("{target}"), 8, target.string());
    if (const auto again = prefix.find("{target}"); again != std::string::npos) prefix.replace(again, 8, target.string());
    EXPECT_TRUE(written.error().starts_with(prefix)) << written.error();
    if (fs::is_regular_file(target)) {
      EXPECT_EQ(hostfile_get(target), before);
    }
    // In the last row the parent was renamed away, and listing a missing directory would throw.
    if (fs::exists(target.parent_path())) {
      EXPECT_TRUE(hostfile_no_staging_left(target.parent_path()));
    }
  }
}

// A link that leads nowhere is refused, naming it and what it names, and stays as it was.
TEST(HostFileWrite, LinkThatCannotBeFollowedIsRefused) {
  test::TempDir dir;
  const auto dangling = dir / "dangling.json";
  const auto loop = dir / "loop.json";
  // The link text is relative, so it is resolved against the link's own folder; the expected
  // message therefore names the full path below the temp directory.
  fs::create_symlink("dotfiles/gone.json", dangling);
  // Points at itself, so following it can never reach a file. That is reported apart from a
  // missing destination, with the system's reason after the compared prefix.
  fs::create_symlink("loop.json", loop);
  const struct {
    fs::path link;
    std::string cause;
  } rows[] = {
      {dangling, dangling.string() + " is a symbolic link to " + (dir / "dotfiles/gone.json").string() +
                     ", which does not exist"},
      {loop, loop.string() + " is a symbolic link to " + loop.string() + ", which cannot be followed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.link.string());
    auto written = atomic_write(row.link, "new\n");
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("atomic write " + row.link.string() + ": " + row.cause)) << written.error();
    // This check looks at the link itself and does not follow it, so it fails if the write had put
    // a regular file in its place.
    EXPECT_TRUE(fs::is_symlink(row.link));
  }
  // A refused write must not have begun to create the folder that the dangling link names.
  EXPECT_FALSE(fs::exists(dir / "dotfiles"));
  EXPECT_TRUE(hostfile_no_staging_left(dir.path()));
}

TEST(HostFileWrite, EnsureParentDirCreatesAncestorsAndReportsBlockers) {
  test::TempDir dir;
  ASSERT_TRUE(ensure_parent_dir(dir / "a" / "b" / "c.json"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  // A bare name has no parent part, so there is nothing to create and the call succeeds.
  EXPECT_TRUE(ensure_parent_dir("bare-name.json"));

  hostfile_put(dir / "file", "x");
  auto blocked = ensure_parent_dir(dir / "file" / "sub" / "c.json");
  ASSERT_FALSE(blocked);
  // The error names the whole directory that was asked for, "file/sub", and not the regular file
  // that blocks it.
  EXPECT_TRUE(blocked.error().starts_with("mkdir " + (dir / "file" / "sub").string() + ": ")) << blocked.error();
}

}  // namespace
}  // namespace tavrel::agent::host_adapters
