// Installing packages: the installed layout and record, the digest rule, every refused entry with
// its exact text, and no staging directory left behind on any failure. Real files in temporary
// directories; hostile archives come from the byte-level test writer.

#include "agent/skills/unpack.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/skills/catalog.hpp"
#include "agent/skills/package.hpp"
#include "tests/agent/skills/skill_archive_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace unpack_test {
using namespace tavrel::agent::skills;
namespace fs = std::filesystem;
namespace fx = tavrel::test::skill_archive;

// The quotes in the display name make the record test cover JSON escaping. The digest "abc123" is
// not that of any archive here: the record is written as given and not checked against the
// package.
const OriginSidecar kSidecar{"contact", "mb-1", "Alice \"A\"", 1700000000, "abc123", "demo", "msg-1"};

// Answers HOME with the given path and nothing else; the path is captured by value, so the source
// may outlive the argument.
SkillHomeSource home_at(const fs::path& home) {
  return {[home](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "HOME") return home.string();
            return std::nullopt;
          },
          [] { return std::optional<fs::path>(); }};
}

// One pax record, "len key=value\n", its length counting itself.
std::string pax_record(const std::string& key, const std::string& value) {
  // The blank that follows the length belongs to the body, so just the digits remain to be added.
  const std::string body = " " + key + "=" + value + "\n";
  // The first guess assumes a one-digit length, and the next line corrects it when that does not
  // add up. For path=demo/./x the body is 15 bytes and the guess 16, but two digits make 17, so 17
  // is used. A body of 8 keeps its 9.
  std::string length = std::to_string(body.size() + 1);
  if (length.size() + body.size() != std::stoul(length)) length = std::to_string(body.size() + length.size());
  return length + body;
}

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 0, which matches none of the modes expected in these tests.
mode_t mode_of(const fs::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Names at the top of the skills root that begin with .tavrel-, as staging directories and write
// probes do. The installed record .tavrel-origin lies inside a skill and is not seen here. A root
// that does not exist has no leftovers.
std::vector<std::string> leftovers(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root)) return names;
  for (const auto& name : fx::listing(root)) {
    if (name.rfind(".tavrel-", 0) == 0) names.push_back(name);
  }
  return names;
}

class SkillUnpack : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "ws" / "skills"; }
  SkillInstallTarget workspace() const { return SkillInstallTarget::workspace(dir_ / "ws"); }
  // Computes the digest from the archive itself, so the digest check passes and the case under
  // test reaches the later rules.
  SkillPackageResult<fs::path> install(const std::string& archive) {
    return unpack_skill(archive, sha256_hex(archive), "demo", workspace(), kSidecar, home_at(dir_ / "home"));
  }
  tavrel::test::TempDir dir_;
};

TEST_F(SkillUnpack, InstallsTheSkillWithItsRecordAndNothingElse) {
  // demo/scripts has no entry of its own, so the installer has to create it for run.sh. The script
  // asks for 04755, which includes set-user-id.
  const auto archive = fx::tgz({{"demo/", '5', "", 0750}, {"demo/SKILL.md", '0', "# demo\n"},
                                {"demo/scripts/run.sh", '0', "#!/bin/sh\n", 04755}});
  std::string upper = sha256_hex(archive);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto installed = unpack_skill(archive, upper, "demo", workspace(), kSidecar, home_at(dir_ / "home"));
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, root() / "demo");
  // The staging directory must be gone after a success as well, not just after a failure.
  EXPECT_EQ(fx::listing(root()), std::vector<std::string>{"demo"});
  EXPECT_EQ(fx::listing(root() / "demo"), (std::vector<std::string>{".tavrel-origin", "SKILL.md", "scripts"}));
  // The record is compared byte for byte, so key order, two-space indent, escaped quotes and the
  // missing final newline are all fixed.
  EXPECT_EQ(fx::read_file(root() / "demo" / ".tavrel-origin"),
            "{\n"
            "  \"origin\": \"contact\",\n"
            "  \"sharer_mailbox_id\": \"mb-1\",\n"
            "  \"sharer_display_name\": \"Alice \\\"A\\\"\",\n"
            "  \"received_at\": 1700000000,\n"
            "  \"skill_sha256\": \"abc123\",\n"
            "  \"skill_name\": \"demo\",\n"
            "  \"message_id\": \"msg-1\"\n"
            "}");
  struct stat status {};
  ASSERT_EQ(::stat((root() / "demo" / "scripts" / "run.sh").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0755u);  // set-user-id dropped
  ASSERT_EQ(::stat((root() / "demo" / "SKILL.md").c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1700000000);
  // The top directory gets the 0750 recorded in the archive, not a default mode.
  ASSERT_EQ(::stat((root() / "demo").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0750u);

  // The same package again is refused and not installed over the first, and the second attempt
  // must clear up after itself.
  auto again = install(archive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "skill already installed at " + (root() / "demo").string());
  EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
}

TEST_F(SkillUnpack, UserTargetUsesTheHomeOpenclawFolder) {
  const auto archive = fx::tgz({{"demo/", '5'}, {"demo/SKILL.md", '0', "# demo\n"}});
  // The directory h does not exist beforehand; the install creates the whole chain below it.
  auto installed = unpack_skill(archive, sha256_hex(archive), "demo", SkillInstallTarget::user(), kSidecar, home_at(dir_ / "h"));
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(*installed, dir_ / "h" / ".openclaw" / "skills" / "demo");
  const SkillHomeSource nowhere{[](const char*) { return std::optional<std::string>(); },
                                [] { return std::optional<fs::path>(); }};
  // Without a home there is nowhere to install for the user target, whatever the archive holds.
  auto homeless = unpack_skill(archive, sha256_hex(archive), "demo", SkillInstallTarget::user(), kSidecar, nowhere);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().display(), "no home dir for User install_path");
}

TEST_F(SkillUnpack, DigestMustMatchIgnoringOnlyLetterCase) {
  const auto archive = fx::tgz({{"demo/", '5'}});
  const auto digest = sha256_hex(archive);
  // A trailing blank is enough to fail: the digest is not trimmed. The message repeats it as
  // given, which is why a blank stands before the comma.
  auto result = unpack_skill(archive, digest + " ", "demo", workspace(), kSidecar);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), SkillPackageError::Kind::ShaMismatch);
  EXPECT_EQ(result.error().display(), "SHA-256 mismatch: expected " + digest + " , got " + digest);
  // The skills root has not even been created, so the digest is compared before anything is
  // written to disk.
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SkillUnpack, RefusedArchivesInstallNothingAndLeaveNoStaging) {
  using Kind = SkillPackageError::Kind;
  // One refused archive with the error it must give. An empty suffix asks for an exact match,
  // "..." for the start alone, and any other suffix for both the start and the end.
  struct Case {
    std::string label;
    std::string archive;
    Kind kind;
    std::string display;  // the whole text, or its start when `suffix` is set
    std::string suffix;
  };
  const std::string rejected = "rejected malformed SkillPackage: ";
  const std::string m3 = " (v0.1.6 M3)";
  // 5 + 120 = 125 bytes, more than the 100-byte name field holds, so this path has to arrive
  // through a long-name entry.
  const std::string long_dir = "demo/" + std::string(120, 'd');
  // The cases that open with a valid demo/ entry show that a good start does not carry a bad entry
  // that follows. Paths from pax records and long names get the same checks as plain ones: the
  // short header name x is harmless, and the refusal must quote the replaced path.
  const std::vector<Case> cases = {
      // A NUL ends the name the system sees: "..\0" would name the skills root itself.
      {"pax path with NUL", fx::tgz({{"demo/", '5'}, {"pax", 'x', pax_record("path", std::string("..\0", 3))},
                                     {"x", '5', "", 0777}}),
       Kind::Rejected, rejected + "path contains NUL: ..\\0" + m3, ""},
      {"pax path with a dot component", fx::tgz({{"demo/", '5'}, {"pax", 'x', pax_record("path", "demo/./x")},
                                                 {"x", '5', "", 0777}}),
       Kind::Rejected, rejected + "path contains `.`: demo/./x" + m3, ""},
      {"long name with a dot component",
       fx::tgz({{"demo/", '5'}, {"././@LongLink", 'L', long_dir + "/./x" + std::string(1, '\0')}, {"x", '5', "", 0777}}),
       Kind::Rejected, rejected + "path contains `.`: " + long_dir + "/./x" + m3, ""},
      {"dot component", fx::tgz({{"demo/", '5'}, {"demo/./x", '5', "", 0777}}), Kind::Rejected,
       rejected + "path contains `.`: demo/./x" + m3, ""},
      {"leading dot", fx::tgz({{"./demo/", '5', "", 0777}}), Kind::Rejected,
       rejected + "path contains `.`: ./demo/" + m3, ""},
      {"second top-level entry", fx::tgz({{"demo/", '5'}, {"demo/SKILL.md", '0', "x"}, {"README.md", '0', "x"}}),
       Kind::Malformed, "malformed tarball: expected exactly one top-level dir, found 2", ""},
      {"no entry", fx::gzip_bytes(std::string(1024, '\0')), Kind::Malformed,
       "malformed tarball: expected exactly one top-level dir, found 0", ""},
      {"parent escape", fx::tgz({{"demo/", '5'}, {"../evil", '0', "x"}}), Kind::Rejected,
       rejected + "path contains `..`: ../evil" + m3, ""},
      {"inner escape", fx::tgz({{"demo/", '5'}, {"demo/../../evil", '0', "x"}}), Kind::Rejected,
       rejected + "path contains `..`: demo/../../evil" + m3, ""},
      {"absolute", fx::tgz({{"/etc/passwd", '0', "x"}}), Kind::Rejected,
       rejected + "absolute path in tarball: /etc/passwd" + m3, ""},
      {"symlink inside", fx::tgz({{"demo/", '5'}, {"demo/SKILL.md", '0', "x"}, {"demo/l", '2', "", 0777, true, "SKILL.md"}}),
       Kind::Rejected, rejected + "symlink entry rejected: demo/l" + m3, ""},
      {"hardlink", fx::tgz({{"demo/", '5'}, {"demo/SKILL.md", '0', "x"}, {"demo/h", '1', "", 0644, true, "demo/SKILL.md"}}),
       Kind::Rejected, rejected + "hardlink entry rejected: demo/h" + m3, ""},
      {"char device", fx::tgz({{"demo/", '5'}, {"demo/tty", '3'}}), Kind::Rejected,
       rejected + "unsupported tar entry type Char in demo/tty" + m3, ""},
      {"fifo", fx::tgz({{"demo/", '5'}, {"demo/p", '6'}}), Kind::Rejected,
       rejected + "unsupported tar entry type Fifo in demo/p" + m3, ""},
      {"continuous", fx::tgz({{"demo/", '5'}, {"demo/c", '7', "x"}}), Kind::Rejected,
       rejected + "unsupported tar entry type Continuous in demo/c" + m3, ""},
      {"sparse", fx::tgz({{"demo/", '5'}, {"demo/s", 'S', "x"}}), Kind::Rejected,
       rejected + "unsupported tar entry type GNUSparse in demo/s" + m3, ""},
      {"unknown type", fx::tgz({{"demo/", '5'}, {"demo/u", 'Z', "x"}}), Kind::Rejected,
       rejected + "unsupported tar entry type __Nonexhaustive(90) in demo/u" + m3, ""},
      {"long name without magic", fx::tgz({{"demo/", '5'}, {"././@LongLink", 'L', "demo/x", 0644, false}}),
       Kind::Rejected, rejected + "unsupported tar entry type GNULongName in ././@LongLink" + m3, ""},
      {"global header", fx::tgz({{"demo/", '5'}, {"pax_global_header", 'g', "9 a=bcd\n"}}), Kind::Rejected,
       rejected + "unsupported tar entry type XGlobalHeader in pax_global_header" + m3, ""},
      {"file written twice", fx::tgz({{"demo/", '5'}, {"demo/a", '0', "one"}, {"demo/a", '0', "two"}}), Kind::Unpack,
       "tgz unpack failed: unpack " + root().string() + "/.tavrel-unpack-", "/demo/a: File exists (os error 17)"},
      {"content shorter than its header says", [] {
         // The header of demo/a announces 4096 bytes, but a single block of 512 follows and then
         // the data stops, without end blocks.
         auto tar = fx::raw_header({"demo/", '5'}) + fx::raw_header({"demo/a", '0', std::string(4096, 'a')});
         return fx::gzip_bytes(tar + std::string(512, 'a'));
       }(),
       Kind::Unpack, "tgz unpack failed: unpack " + root().string() + "/.tavrel-unpack-",
       "/demo/a: unexpected end of archive"},
      {"top-level file", fx::tgz({{"demo", '0', "x"}}), Kind::Io, "I/O: Not a directory (os error 20)", ""},
      {"not gzip", "plain bytes", Kind::Unpack, "tgz unpack failed: entry iter: incorrect header check", ""},
      {"damaged header", [] {
         auto tar = fx::raw_tar({{"demo/", '5'}, {"demo/a", '0', "x"}});
         // Flips one bit in the name of the second header and leaves the stored checksum, so the
         // two no longer agree.
         tar[512 + 2] ^= 1;
         return fx::gzip_bytes(tar);
       }(),
       Kind::Unpack, "tgz unpack failed: entry iter: archive header checksum mismatch", "..."},
  };
  // Directories that were there before: no archive changes their mode.
  fs::create_directories(root());
  // 0751 differs from both the usual 0755 and the 0777 that several of the hostile directory
  // entries ask for, so a mode applied outside the staging directory would be noticed.
  for (const auto& dir : {dir_.path(), dir_ / "ws", root()}) fs::permissions(dir, fs::perms(0751));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = install(c.archive);
    // Checked before the fatal assertion, so changed modes are reported even if an archive was
    // wrongly accepted.
    for (const auto& dir : {dir_.path(), dir_ / "ws", root()}) EXPECT_EQ(mode_of(dir), 0751u) << dir;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    const auto display = result.error().display();
    if (c.suffix.empty()) {
      EXPECT_EQ(display, c.display);
    } else {
      // The staging directory's name varies, so the text is compared before and after it and not
      // as a whole.
      EXPECT_EQ(display.rfind(c.display, 0), 0u) << display;
      if (c.suffix != "...") {
        EXPECT_TRUE(display.size() >= c.suffix.size() && display.substr(display.size() - c.suffix.size()) == c.suffix)
            << display;
      }
    }
    EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
    // Refusal means no partly installed skill either: demo must not appear even though many
    // archives begin with a valid entry for it.
    EXPECT_FALSE(fs::exists(root() / "demo"));
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
    EXPECT_FALSE(fs::exists(dir_ / "ws" / "evil"));
  }
}

TEST_F(SkillUnpack, PackedSkillRoundTripsWithLongNames) {
  // 150 bytes, past the name field on its own, so the packer has to write a long name and the
  // installer has to follow it.
  const std::string long_leaf(150, 'n');
  fx::write_file(dir_ / "src" / "SKILL.md", "# demo\n");
  fx::write_file(dir_ / "src" / "deep" / long_leaf, "long");
  // The source directory is called src; the name passed here becomes the archive's top-level
  // directory, which must match the name given to unpack_skill.
  auto packed = pack_skill_dir(dir_ / "src", "demo");
  ASSERT_TRUE(packed) << packed.error().display();
  // A default ScanOutcome is the result for an archive without objections, so the packer's own
  // output has to pass the scan that hostile archives fail.
  EXPECT_EQ(scan_skill_archive(packed->archive), ScanOutcome{});
  auto installed = unpack_skill(packed->archive, packed->sha256, "demo", workspace(), kSidecar);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(fx::read_file(root() / "demo" / "deep" / long_leaf), "long");
  EXPECT_EQ(fx::read_file(root() / "demo" / "SKILL.md"), "# demo\n");
}

TEST_F(SkillUnpack, ArchivesFromGnuTarInstallInEveryFormat) {
  // A path past 100 bytes that the ustar prefix field can still hold.
  const auto deep = fs::path(std::string(60, 'd')) / std::string(90, 'n');
  fx::write_file(dir_ / "src" / "demo" / "SKILL.md", "# demo\n");
  fx::write_file(dir_ / "src" / "demo" / deep, "deep");
  // Each format carries the 156-byte path differently: gnu in a long-name entry, posix in a pax
  // record, and ustar split at a slash into the prefix and name fields. All three must give the
  // same installed file.
  for (const std::string format : {"gnu", "posix", "ustar"}) {
    SCOPED_TRACE(format);
    const auto archive_path = dir_ / (format + ".tgz");
    // With -C the names in the archive begin at demo, which is then the single top-level
    // directory.
    const auto made = tavrel::testing::run_child({"/usr/bin/tar", "--format=" + format, "-czf", archive_path.string(),
                                                  "-C", (dir_ / "src").string(), "demo"});
    ASSERT_EQ(made.status, 0) << made.err;
    const auto archive = fx::read_file(archive_path);
    EXPECT_EQ(scan_skill_archive(archive), ScanOutcome{});
    // A workspace for each format; in a shared one the second round would fail because demo is
    // already installed.
    const auto target = SkillInstallTarget::workspace(dir_ / ("ws-" + format));
    auto installed = unpack_skill(archive, sha256_hex(archive), "demo", target, kSidecar);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(fx::read_file(*installed / deep), "deep");
    EXPECT_EQ(fx::read_file(*installed / "SKILL.md"), "# demo\n");
  }
}

// Runs `body` in a child that dropped to the unprivileged user nobody (root ignores permission
// bits), and returns what it wrote. The child gets 30 s.
std::string as_nobody(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  // The child works on a copy of the parent's memory, so what body changes in variables is lost.
  // Its text comes back through the pipe alone, while its changes on disk remain.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group has to go first: once the user is dropped, the process may no longer change its
    // group. The child then leaves through _exit, which runs no destructors or exit handlers, so
    // it does not tear down the fixture that the parent still uses.
    std::string text = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? body() : "setuid failed";
    // The text has to fit into the pipe's buffer, because the parent starts reading after the
    // child has ended. A longer one would block here until the deadline.
    const auto ignored = ::write(pipe_fds[1], text.data(), text.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  // Polls with WNOHANG, since a plain waitpid would wait for ever on a child that hangs.
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      // A late child fails the test but does not end it here: this function returns a string, so a
      // fatal assertion is not possible. Whatever was written before the kill is still returned.
      ADD_FAILURE() << "child did not finish within 30 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char chunk[4096];
  // Reading stops at 0, the end of the pipe. It is reached because the child is gone and the
  // parent has closed its own writing end; left open, that end would keep this read waiting.
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  return out;
}

TEST_F(SkillUnpack, UnwritableRootExplainsTheUserTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  fs::create_directories(root());
  // 0755 lets the other user pass through the directories without writing to them. The failure
  // then comes from writing to the skills root, not from being unable to reach it.
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(dir_ / "ws", fs::perms(0755));
  fs::permissions(root(), fs::perms(0755));
  const auto archive = fx::tgz({{"demo/", '5'}});
  const auto text = as_nobody([&] {
    auto result = unpack_skill(archive, sha256_hex(archive), "demo", workspace(), kSidecar);
    return result ? std::string("installed") : result.error().display();
  });
  // The text must name the directory, the system error and the way out. Its wording is compared in
  // full, hint included.
  EXPECT_EQ(text, "I/O: skill install dir " + root().string() +
                      " exists but is not writable by the daemon: Permission denied (os error 13) (hint: daemon "
                      "typically runs with a different identity than your chat session. If "
                      "install_path=\"workspace\", try install_path=\"user\" instead — that writes to "
                      "~/.openclaw/skills, owned by daemon user)");
  EXPECT_EQ(fx::listing(root()), std::vector<std::string>{});
}

TEST_F(SkillUnpack, RecordedDirectoryModesApplyOnceTheSkillIsComplete) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  fs::create_directories(root());
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::permissions(dir_ / "ws", fs::perms(0755));
  // The root now belongs to user 65534, the one as_nobody switches to, so the installs can write
  // there without root's privileges.
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  // Read-only directories holding files, one of them declared twice.
  const auto read_only = [](const std::string& name) {
    // Applying 0555 to sub as soon as it is declared would stop run.sh from being created in it.
    // The second sub/ entry comes after that file, and SKILL.md follows in the already declared
    // top directory. Directory modes therefore have to wait until all files are written.
    return fx::tgz({{name + "/", '5', "", 0555},
                    {name + "/sub/", '5', "", 0555},
                    {name + "/sub/run.sh", '0', "#!/bin/sh\n", 0555},
                    {name + "/sub/", '5', "", 0555},
                    {name + "/SKILL.md", '0', "# demo\n", 0444}});
  };
  const auto demo = read_only("demo");
  const auto late = read_only("late");
  // A dangling link where the second skill goes: its final rename fails after the modes are set.
  fs::create_symlink("nowhere", root() / "late");
  // Both installs run in one child and their results are joined with "; ", so a single string
  // shows the success and the failure.
  const auto text = as_nobody([&] {
    auto installed = unpack_skill(demo, sha256_hex(demo), "demo", workspace(), kSidecar);
    auto failed = unpack_skill(late, sha256_hex(late), "late", workspace(), kSidecar);
    return (installed ? std::string("installed") : installed.error().display()) + "; " +
           (failed ? std::string("installed") : failed.error().display());
  });
  // The second error comes from the rename and not from the "already installed" check, so the
  // dangling link was not taken for an installed skill.
  EXPECT_EQ(text, "installed; tgz unpack failed: rename: File exists (os error 17)");
  // The record sits in a directory that ends up as 0555, so it must have been written before that
  // mode was applied.
  EXPECT_EQ(fx::listing(root() / "demo"), (std::vector<std::string>{".tavrel-origin", "SKILL.md", "sub"}));
  EXPECT_EQ(mode_of(root() / "demo"), 0555u);
  EXPECT_EQ(mode_of(root() / "demo" / "sub"), 0555u);
  EXPECT_EQ(mode_of(root() / "demo" / "sub" / "run.sh"), 0555u);
  EXPECT_EQ(mode_of(root() / "demo" / "SKILL.md"), 0444u);
  // The failed install had already made its staging directories read-only. An unprivileged user
  // cannot delete files from such directories, so cleaning up has to make them writable again
  // first.
  EXPECT_EQ(leftovers(root()), std::vector<std::string>{});
}

TEST_F(SkillUnpack, OnlyTheConfirmedNameIsInstalled) {
  // What a package named after the old fixed probe name left behind.
  fs::create_directories(root() / ".tavrel-writable-probe");
  const std::string rejected = "rejected malformed SkillPackage: ";
  const std::string m3 = " (v0.1.6 M3)";
  // top is the directory inside the archive, confirmed the name the caller agreed to. Demo against
  // demo shows that letter case counts. In the reserved cases the two names agree, so the refusal
  // can come from the reserved name alone.
  const struct {
    std::string top;
    std::string confirmed;
    std::string display;
  } cases[] = {
      {"claude-hooks", "name_mismatch", rejected + "top-level directory claude-hooks is not the skill name_mismatch" + m3},
      {"Demo", "demo", rejected + "top-level directory Demo is not the skill demo" + m3},
      {".tavrel-writable-probe", ".tavrel-writable-probe", rejected + "reserved skill name: .tavrel-writable-probe" + m3},
      {".tavrel-unpack-1-2", ".tavrel-unpack-1-2", rejected + "reserved skill name: .tavrel-unpack-1-2" + m3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.top);
    const auto archive = fx::tgz({{c.top + "/", '5'}, {c.top + "/SKILL.md", '0', "# demo\n"}});
    auto result = unpack_skill(archive, sha256_hex(archive), c.confirmed, workspace(), kSidecar);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.display);
    // Compares the whole listing and not just the leftovers, because the directory planted above
    // starts with .tavrel- itself and has to remain.
    EXPECT_EQ(fx::listing(root()), std::vector<std::string>{".tavrel-writable-probe"});
  }
  // The probe takes a fresh name of its own, so what sits under the old one does not matter.
  auto installed = install(fx::tgz({{"demo/", '5'}, {"demo/SKILL.md", '0', "# demo\n"}}));
  ASSERT_TRUE(installed) << installed.error().display();
  // The old directory is neither used nor removed by a successful install.
  EXPECT_EQ(fx::listing(root()), (std::vector<std::string>{".tavrel-writable-probe", "demo"}));
}

TEST_F(SkillUnpack, PackagesPastTheLimitsAreRefusedWithoutStaging) {
  constexpr std::size_t kMiB = 1024 * 1024;
  std::vector<fx::RawEntry> many{{"demo/", '5'}};
  // 10,000 files and the entry for demo/ make 10,001. Their headers take about 5 MB, far below 64
  // MiB, so the entry limit is the one that is passed.
  for (int i = 0; i < 10'000; ++i) many.emplace_back("demo/f" + std::to_string(i));
  const struct {
    std::string label;
    std::string archive;
    std::string error;
  } cases[] = {
      {"65 MiB of zeros", fx::tgz({{"demo/", '5'}, {"demo/big", '0', std::string(65 * kMiB, '\0')}}),
       "skill package unpacks to more than 64 MiB"},
      {"10,001 entries", fx::tgz(many), "skill package holds more than 10000 entries"},
  };
  // The zeros compress to a small archive, so the limit has to be held against the unpacked bytes
  // and not the size of the input.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The scan stops at the same limit with the same text as the install; the install puts "tgz
    // unpack failed: " in front of it.
    EXPECT_EQ(scan_skill_archive(c.archive), (ScanOutcome{ScanOutcome::Kind::Failed, "entry iter: " + c.error}));
    auto result = install(c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "tgz unpack failed: entry iter: " + c.error);
    EXPECT_EQ(fx::listing(root()), std::vector<std::string>{});
  }
}

TEST(SkillInstallPath, Targets) {
  tavrel::test::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  using Kind = InstallPathError::Kind;
  // Each case sets either target or error, never both. The loop picks its branch by target.
  struct Case {
    std::string install_path;
    std::optional<std::string> root;
    std::optional<SkillInstallTarget> target;
    std::optional<InstallPathError> error;
  };
  // The path that the case with the link has to arrive at. It is made canonical because the
  // temporary directory may itself lie behind a link.
  const auto canonical_real = fs::canonical(dir / "real");
  // For "user" the root is ignored, even a relative one. For "workspace" an empty root counts as
  // missing, and a drive-letter path is not absolute here. A root that does not exist yet is kept
  // as given, while an existing link is resolved to its target.
  const std::vector<Case> cases = {
      {"user", std::nullopt, SkillInstallTarget::user(), std::nullopt},
      {"user", "relative/ignored", SkillInstallTarget::user(), std::nullopt},
      {"User", "/tmp", std::nullopt, InstallPathError{Kind::InvalidInstallPath, "User"}},
      {"", std::nullopt, std::nullopt, InstallPathError{Kind::InvalidInstallPath, ""}},
      {"workspace", std::nullopt, std::nullopt, InstallPathError{Kind::WorkspaceRootMissing, ""}},
      {"workspace", "", std::nullopt, InstallPathError{Kind::WorkspaceRootMissing, ""}},
      {"workspace", "rel/dir", std::nullopt, InstallPathError{Kind::WorkspaceRootNotAbsolute, "rel/dir"}},
      {"workspace", "C:\\work", std::nullopt, InstallPathError{Kind::WorkspaceRootNotAbsolute, "C:\\work"}},
      {"workspace", "/no/such/dir/yet", SkillInstallTarget::workspace("/no/such/dir/yet"), std::nullopt},
      {"workspace", (dir / "link").string(), SkillInstallTarget::workspace(canonical_real), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_path + " / " + c.root.value_or("(none)"));
    // The view points into c.root, which outlives the call. An absent root is passed on as absent,
    // not as an empty string.
    auto parsed = parse_install_path(c.install_path, c.root ? std::optional<std::string_view>(*c.root) : std::nullopt);
    if (c.target) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *c.target);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), *c.error);
    }
  }
}

}  // namespace unpack_test
