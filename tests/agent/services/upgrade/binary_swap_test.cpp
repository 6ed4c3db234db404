/*
 * Covers replacing an executable with a downloaded release, undoing that from a backup kept under
 * the data directory, and comparing an executable's SHA-256 with a release manifest. Most cases
 * pass explicit paths to small text files that stand for programs. The last two start a helper
 * process that replaces or checksums its own file, steered by its arguments and TAVREL_DATA_DIR.
 * An install has to come before a rollback, because the rollback uses up the backup the install
 * made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "agent/services/upgrade/binary_swap.hpp"
#include "agent/site_config.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so comparing the result
// with expected content also checks that the file exists.
std::string swap_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces any earlier content. The stream is a temporary, closed at the end of the statement, so
// the bytes can be read back as soon as this returns.
void swap_write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// An "executable" in a folder of its own, a new release beside it and a data directory; the real
// running executable is never touched.
class BinarySwap : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_dir());
    fs::create_directories(data());
    // The old executable gets mode 0700 so that the 0755 expected after an install cannot have
    // been carried over from it. The release is created without an execute bit, so the mode does
    // not come from there either.
    swap_write(exe(), "old-binary");
    ::chmod(exe().c_str(), 0700);
    swap_write(release(), "new-binary");
  }
  fs::path bin_dir() const { return dir_.path() / "bin"; }
  fs::path exe() const { return bin_dir() / "tavrel-zizaru"; }
  fs::path release() const { return dir_.path() / "download"; }
  fs::path data() const { return dir_.path() / "data"; }
  fs::path backup() const { return data() / "rollback" / "tavrel-zizaru.bak"; }

  // For the cases run by the executable they replace: a copy of upgrade_swap_helper in its own
  // folder, a symbolic link to it, and a release that is the same program with bytes appended
  // (bytes past the end of an ELF file are never loaded). The test binary is never touched.
  void prepare_running_copy() {
    // Replaces the text release from SetUp with one that can run, since the installed release must
    // itself carry out the rollback later.
    fs::create_directories(dir_.path() / "run");
    fs::copy_file(TAVREL_UPGRADE_SWAP_HELPER, running());
    original_ = swap_read(running());
    swap_write(release(), original_ + "\nrelease-marker");
    ::chmod(release().c_str(), 0755);
    fs::create_symlink(running(), link());
  }
  fs::path running() const { return dir_.path() / "run" / "tavrel-zizaru"; }
  fs::path link() const { return dir_.path() / "tavrel-link"; }
  // `program` run with `args` and this case's data directory in TAVREL_DATA_DIR; "<status> <stdout>".
  std::string swap_run(const fs::path& program, std::vector<std::string> args) const {
    // The path goes in as given, so a run through the link is started under the link's name and
    // not under its target's.
    args.insert(args.begin(), program.string());
    testing::ChildOptions options;
    options.extra_env = {"TAVREL_DATA_DIR=" + data().string()};
    options.limit = std::chrono::seconds(30);
    const auto ran = testing::run_child(args, options);
    return std::to_string(ran.status) + " " + ran.out;
  }

  test::TempDir dir_;
  std::string original_;
};

TEST_F(BinarySwap, InstallKeepsABackupAndRollbackPutsItBackOnce) {
  ASSERT_TRUE(install_upgrade_over(exe(), release(), data()));
  EXPECT_EQ(swap_read(exe()), "new-binary");
  EXPECT_EQ(swap_read(backup()), "old-binary");
  struct stat st {};
  ASSERT_EQ(::stat(exe().c_str(), &st), 0);
  // The mask drops the file type bits and leaves only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The staging names sit beside their final files and must be gone after success; the failure
  // cases below block these same names.
  EXPECT_FALSE(fs::exists(bin_dir() / "tavrel-zizaru.tmp"));
  EXPECT_FALSE(fs::exists(data() / "rollback" / "tavrel-zizaru.bak.tmp"));

  ASSERT_TRUE(rollback_upgrade_over(exe(), data()));
  EXPECT_EQ(swap_read(exe()), "old-binary");
  // A rollback consumes its backup, which is why the second one fails with a message instead of
  // restoring the same file again.
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(fs::exists(bin_dir() / "tavrel-zizaru.rollback-tmp"));
  const auto again = rollback_upgrade_over(exe(), data());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), "no rollback backup found at ~/.tavrel/rollback/tavrel-zizaru.bak");
  // The text keeps its fixed ~/.tavrel form whatever the data directory is.
  EXPECT_EQ(rollback_upgrade(dir_.path() / "elsewhere").error().detail(),
            "no rollback backup found at ~/.tavrel/rollback/tavrel-zizaru.bak");
}

// Breaks one step of the install at a time and checks that the error names that step, that the
// executable still holds its old content, and that no partial backup is left.
TEST_F(BinarySwap, EachFailedStepKeepsAWholeExecutableAndBackup) {
  swap_write(dir_.path() / "previous", "previous-binary");
  struct Step {
    const char* prefix;
    std::function<void()> break_it;
  };
  // Each break puts an obstacle in the way of one step: a plain file where a folder must be made,
  // a folder where a temporary file must be written, or a missing source file.
  const Step steps[] = {
      {"create rollback dir: ", [&] {
         fs::remove_all(data() / "rollback");
         swap_write(data() / "rollback", "a file where the folder goes");
       }},
      {"backup current binary: ", [&] { fs::create_directories(data() / "rollback" / "tavrel-zizaru.bak.tmp"); }},
      {"stage new binary: ", [&] { fs::remove(release()); }},
      {"stage new binary: ", [&] { fs::create_directories(bin_dir() / "tavrel-zizaru.tmp"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.prefix);
    // Also removes the plain file the first case leaves under this name. The executable is not
    // rewritten between rounds, so damage done in one round would show in the later ones too.
    fs::remove_all(data() / "rollback");
    fs::remove_all(bin_dir() / "tavrel-zizaru.tmp");
    fs::create_directories(data() / "rollback");
    swap_write(backup(), "previous-binary");
    swap_write(release(), "new-binary");
    step.break_it();
    const auto installed = install_upgrade_over(exe(), release(), data());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), AgentErrorKind::kUpgrade);
    // Finding the prefix at position 0 makes this a starts-with test; the rest of the text depends
    // on the system error.
    EXPECT_EQ(installed.error().detail().rfind(step.prefix, 0), 0u) << installed.error().detail();
    EXPECT_NE(installed.error().detail().find("(os error "), std::string::npos);
    EXPECT_EQ(swap_read(exe()), "old-binary");
    // In the first case the name belongs to a plain file, so there is no backup to look at.
    if (fs::is_directory(data() / "rollback")) {
      const std::string kept = swap_read(backup());
      // Both contents are whole files: the previous one if the install failed before replacing the
      // backup, the old executable if it failed afterwards. An empty or cut-off backup fails here.
      EXPECT_TRUE(kept == "previous-binary" || kept == "old-binary") << kept;
    }
  }
}

TEST(BinaryChecksum, MatchesOnlyTheListedLowerCaseDigest) {
  test::TempDir dir;
  const fs::path exe = dir.path() / "exe";
  swap_write(exe, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256("abc")
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Builds a manifest that lists one target with one digest, so each case controls exactly which
  // lookup can succeed.
  const auto entry = [](const std::string& target, const std::string& sha) {
    return R"({"download_urls":{")" + target + R"(":{"zizaru":{"url":"u","sha256":")" + sha + R"("}}}})";
  };
  const std::string_view targets[] = {"x86_64-unknown-linux-gnu", "aarch64-unknown-linux-gnu"};
  struct Case {
    std::string manifest;
    std::optional<std::string> preferred;
    bool expected;
  };
  // Without a preferred target, any target in the list may match, here the second one. With a
  // preferred target only that entry counts: the third case fails although the x86_64 digest is
  // right, and "custom" matches although the list lacks it. A missing, mistyped or misshapen entry
  // is a mismatch, not an error.
  const Case cases[] = {
      {entry("aarch64-unknown-linux-gnu", digest), std::nullopt, true},
      {entry("x86_64-unknown-linux-gnu", upper), std::nullopt, false},
      {entry("x86_64-unknown-linux-gnu", digest), std::string("aarch64-unknown-linux-gnu"), false},
      {entry("custom", digest), std::string("custom"), true},
      {entry("other", digest), std::nullopt, false},
      {R"({"latest_version":"1"})", std::nullopt, false},
      {R"({"download_urls":{"x86_64-unknown-linux-gnu":{"zizaru":{"sha256":5}}}})", std::nullopt, false},
      {"[1]", std::nullopt, false},
  };
  for (const Case& c : cases) {
    // A mismatch is a successful call that returns false; errors are kept for a manifest that does
    // not parse or a file that cannot be read.
    const auto matched = check_binary_checksum_of(exe, c.manifest, c.preferred, targets);
    ASSERT_TRUE(matched) << matched.error().detail();
    EXPECT_EQ(*matched, c.expected) << c.manifest;
  }
  // With neither a preferred target nor a target list there is nothing to look up, so even the
  // right digest does not match.
  EXPECT_FALSE(*check_binary_checksum_of(exe, entry("x86_64-unknown-linux-gnu", digest), std::nullopt, {}));
  const auto not_json = check_binary_checksum_of(exe, "not json", std::nullopt, targets);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().detail().rfind("parse manifest for checksum: ", 0), 0u);
  const auto unreadable = check_binary_checksum_of(dir.path() / "missing", "{}", std::nullopt, targets);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().detail(), "read current binary: No such file or directory (os error 2)");
  // The running program reads its own file; the build's target list names this build.
  const auto self = file_sha256_hex("/proc/self/exe");
  ASSERT_TRUE(self);
  EXPECT_TRUE(*check_binary_checksum(entry(std::string(kReleaseTargets[0]), *self), std::nullopt, kReleaseTargets));
}

TEST_F(BinarySwap, TheRunningCopyIsReplacedAndRolledBackDirectlyAndThroughALink) {
  prepare_running_copy();
  // Each round installs and then rolls back, so the run through the link starts from the same
  // files as the direct one.
  for (const fs::path& program : {running(), link()}) {
    SCOPED_TRACE(program.string());
    EXPECT_EQ(swap_run(program, {"install", release().string()}), "0 ok\n");
    EXPECT_EQ(swap_read(running()), original_ + "\nrelease-marker");
    EXPECT_EQ(swap_read(backup()), original_);
    // The swap has to land on the link's target. Renaming a file over the link's own path would
    // turn the link into a regular file and leave the program behind it unchanged.
    EXPECT_TRUE(fs::is_symlink(link()));
    EXPECT_EQ(fs::read_symlink(link()), running());
    // The new file runs and puts the old one back; the backup was in TAVREL_DATA_DIR, the text keeps
    // its fixed form.
    EXPECT_EQ(swap_run(program, {"rollback"}), "0 ok\n");
    EXPECT_EQ(swap_read(running()), original_);
    EXPECT_FALSE(fs::exists(backup()));
    EXPECT_EQ(swap_run(program, {"rollback"}),
              "1 error: upgrade: no rollback backup found at ~/.tavrel/rollback/tavrel-zizaru.bak\n");
  }
  // The swaps touched only the copy; the built helper that other tests start from still has its
  // original bytes.
  EXPECT_EQ(swap_read(TAVREL_UPGRADE_SWAP_HELPER), original_);
}

TEST_F(BinarySwap, TheRunningCopyChecksumsItsOwnFile) {
  prepare_running_copy();
  // The manifest is cut off just before the digest, which is known only once the copy has been
  // hashed.
  const std::string listing =
      R"({"download_urls":{")" + std::string(kReleaseTargets[0]) + R"(":{"zizaru":{"url":"u","sha256":")";
  const auto digest = file_sha256_hex(running());
  ASSERT_TRUE(digest);
  swap_write(dir_.path() / "manifest.json", listing + *digest + R"("}}}})");
  const std::string manifest = (dir_.path() / "manifest.json").string();
  EXPECT_EQ(swap_run(link(), {"checksum", manifest}), "0 match\n");
  // The manifest has no entry for this preferred target, so the answer is a mismatch although the
  // file is unchanged.
  EXPECT_EQ(swap_run(running(), {"checksum", manifest, "aarch64-apple-darwin"}), "0 mismatch\n");
  ASSERT_EQ(swap_run(running(), {"install", release().string()}), "0 ok\n");
  // The installed release carries the appended marker, so its digest no longer equals the one
  // listed for the original copy.
  EXPECT_EQ(swap_run(running(), {"checksum", manifest}), "0 mismatch\n");
}

}  // namespace
}  // namespace tavrel::agent
