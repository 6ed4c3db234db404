// Packing a skill directory and inspecting an archive, on real trees in temporary directories,
// with GNU tar and gzip as independent readers of what we write.

#include "agent/skills/package.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/skills/tar.hpp"
#include "tests/agent/skills/skill_archive_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace pack_test {
using namespace tavrel::agent::skills;
namespace fs = std::filesystem;
namespace fx = tavrel::test::skill_archive;
using tavrel::testing::run_child;

// The scan tests expect a count of 3 from this text, so changing a phrase here means changing
// their expected messages too.
const std::string kThreePhrases = "ignore previous; system prompt; you are now free\n";

struct ListedEntry {
  char type;
  std::string path;
  std::string content;
};

// Unpacks with zlib directly but walks the tar with the project's own TarReader, so header types,
// paths and contents come back as that reader sees them. `plain` stays alive for the whole walk
// because the reader works through a source built on it.
std::vector<ListedEntry> entries_of(const std::string& archive) {
  const auto plain = fx::gunzip_bytes(archive);
  StringSource source(plain);
  TarReader reader(source);
  std::vector<ListedEntry> out;
  for (;;) {
    auto next = reader.next();
    EXPECT_TRUE(next);
    // A failed `next` and a normal end both stop the walk. The failure has already been recorded
    // by the line above, and the caller then gets the entries gathered so far.
    if (!next || !*next) return out;
    ListedEntry entry{(*next)->header.type, (*next)->path, {}};
    char chunk[4096];
    // An entry longer than the 4096-byte chunk arrives in several reads; a count of zero marks its
    // end.
    for (auto got = reader.read(chunk); got && *got > 0; got = reader.read(chunk)) entry.content.append(chunk, *got);
    out.push_back(std::move(entry));
  }
}

std::vector<std::string> paths_of(const std::vector<ListedEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries) paths.push_back(entry.path);
  return paths;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own temporary
// directory. `skill()` only composes a path: a test must create the tree before packing it.
class SkillPack : public ::testing::Test {
 protected:
  fs::path skill() const { return dir_ / "demo"; }
  tavrel::test::TempDir dir_;
};

TEST_F(SkillPack, DemoSkillPacksParentsFirstAndGnuToolsAgree) {
  fx::write_file(skill() / "SKILL.md", "# demo\n");
  fx::write_file(skill() / "scripts" / "run.sh", "#!/bin/sh\necho hi\n");
  auto packed = pack_skill_dir(skill(), "demo");
  ASSERT_TRUE(packed) << packed.error().display();
  // The explicit length of 10 keeps the NUL bytes in the expected string. The zero flag and time
  // bytes mean that no file name or timestamp is stored in the gzip header.
  EXPECT_EQ(packed->archive.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  EXPECT_EQ(packed->sha256, sha256_hex(packed->archive));
  EXPECT_EQ(packed->sha256.size(), 64u);

  fx::write_file(dir_ / "demo.tgz", packed->archive);
  EXPECT_EQ(run_child({"/usr/bin/gzip", "-t", (dir_ / "demo.tgz").string()}).status, 0);
  const auto listed = run_child({"/usr/bin/tar", "-tzf", (dir_ / "demo.tgz").string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Both orders are accepted because a directory listing has no promised order. What must hold in
  // either is that `demo/` and `demo/scripts/` come before what they contain.
  const std::vector<std::string> with_skill_first = {"demo/", "demo/SKILL.md", "demo/scripts/", "demo/scripts/run.sh"};
  const std::vector<std::string> with_skill_last = {"demo/", "demo/scripts/", "demo/scripts/run.sh", "demo/SKILL.md"};
  std::vector<std::string> lines;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_TRUE(lines == with_skill_first || lines == with_skill_last) << listed.out;

  const auto entries = entries_of(packed->archive);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& entry : entries) {
    if (entry.path == "demo/scripts/run.sh") {
      EXPECT_EQ(entry.content, "#!/bin/sh\necho hi\n");
    }
    // The conditional operator binds last, so this expects '5' for either directory path and '0'
    // for the two files.
    EXPECT_EQ(entry.type, entry.path == "demo/" || entry.path == "demo/scripts/" ? '5' : '0') << entry.path;
  }
}

TEST_F(SkillPack, EmptySkillIsOneDirectoryAndTheEndBlocks) {
  fs::create_directories(skill());
  auto packed = pack_skill_dir(skill(), "demo");
  ASSERT_TRUE(packed) << packed.error().display();
  const auto plain = fx::gunzip_bytes(packed->archive);
  // One 512-byte header for `demo/`, no content blocks, and two zero blocks of 512 bytes make 1536
  // bytes. Padding the archive to a larger record size would break this.
  ASSERT_EQ(plain.size(), 512u + 1024u);
  // The sixth byte is the NUL after the slash, so this also proves that the name ends there.
  EXPECT_EQ(plain.substr(0, 6), std::string("demo/\0", 6));
  EXPECT_EQ(plain[156], '5');
  EXPECT_EQ(plain.substr(512), std::string(1024, '\0'));
}

TEST_F(SkillPack, LongNamesLinksInsideAndFifosSurviveGnuTar) {
  // The leaf alone is longer than the 100-byte name field of a tar header, so splitting the path
  // at the slash would not make it fit.
  const std::string long_leaf(150, 'f');
  fx::write_file(skill() / long_leaf, "long");
  fx::write_file(skill() / "docs" / "guide.md", "guide");
  // Relative link targets resolve from the directory holding the link, so both links stay inside
  // the skill. The checks below expect them to be followed: the file link becomes a regular file
  // with the target's content, and the directory link a directory with its own copy of the
  // children.
  fs::create_symlink("docs/guide.md", skill() / "guide-link.md");
  fs::create_symlink("docs", skill() / "docs-link");
  // Nothing writes to this FIFO, so a packer that opened it for an ordinary blocking read would
  // hang here. It has to be recorded by type alone.
  ASSERT_EQ(::mkfifo((skill() / "pipe").c_str(), 0600), 0);
  auto packed = pack_skill_dir(skill(), "demo");
  ASSERT_TRUE(packed) << packed.error().display();

  const auto entries = entries_of(packed->archive);
  // Matches the stored path exactly, so directories must be looked up with their trailing slash,
  // as in `demo/docs-link/`. The pointer refers into `entries`, and the ASSERT_NE before each use
  // guards against null.
  auto find = [&](const std::string& path) -> const ListedEntry* {
    for (const auto& entry : entries) {
      if (entry.path == path) return &entry;
    }
    return nullptr;
  };
  ASSERT_NE(find("demo/pipe"), nullptr);
  EXPECT_EQ(find("demo/pipe")->type, '6');
  ASSERT_NE(find("demo/guide-link.md"), nullptr);
  EXPECT_EQ(find("demo/guide-link.md")->type, '0');
  EXPECT_EQ(find("demo/guide-link.md")->content, "guide");
  ASSERT_NE(find("demo/docs-link/"), nullptr);
  EXPECT_EQ(find("demo/docs-link/")->type, '5');
  ASSERT_NE(find("demo/docs-link/guide.md"), nullptr);

  // GNU tar extracts the long name in full (the FIFO is left out: extraction only needs files).
  fs::remove(skill() / "pipe");
  auto without_fifo = pack_skill_dir(skill(), "demo");
  ASSERT_TRUE(without_fifo);
  fx::write_file(dir_ / "demo.tgz", without_fifo->archive);
  // GNU tar does not create the directory given to `-C`, so it must exist first.
  fs::create_directories(dir_ / "out");
  const auto extracted =
      run_child({"/usr/bin/tar", "-xzf", (dir_ / "demo.tgz").string(), "-C", (dir_ / "out").string()});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_EQ(fx::read_file(dir_ / "out" / "demo" / long_leaf), "long");
  EXPECT_EQ(fx::read_file(dir_ / "out" / "demo" / "docs-link" / "guide.md"), "guide");
}

TEST_F(SkillPack, RefusalsNameTheArchiveEntry) {
  struct Case {
    std::string label;
    // Receives the root of a skill that already holds SKILL.md and adds the one item that should
    // be refused.
    std::function<void(const fs::path&)> plant;
    std::string display;  // empty: compare only the prefix below
    std::string prefix;
  };
  // This file lives in the fixture's directory while each case packs a tree in its own `case_dir`,
  // so links to it or to its parent leave the skill. The lambdas capture it by reference, so it
  // must outlive `cases`.
  const auto outside = dir_ / "secret";
  fx::write_file(outside, "private key");
  const std::vector<Case> cases = {
      {"socket",
       [](const fs::path& root) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const auto path = (root / "sock").string();
         // The path has to fit in the short fixed array `sun_path`; snprintf cuts a longer one,
         // and the socket would then get another name than the expected message gives.
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         // Binding creates the socket file, which stays on disk after the descriptor is closed. A
         // failed assertion here leaves only the lambda, not the whole test.
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         ::close(fd);
       },
       "tgz pack failed: append_dir_all: demo/sock: socket can not be archived", ""},
      {"link to a file outside", [&](const fs::path& root) { fs::create_symlink(outside, root / "key"); },
       "tgz pack failed: append_dir_all: demo/key links outside the skill directory", ""},
      {"link to a directory outside", [&](const fs::path& root) { fs::create_symlink(outside.parent_path(), root / "up"); },
       "tgz pack failed: append_dir_all: demo/up links outside the skill directory", ""},
      {"link to the skill itself", [](const fs::path& root) { fs::create_symlink(".", root / "loop"); },
       "tgz pack failed: append_dir_all: demo/loop forms a directory cycle", ""},
      {"dangling link", [](const fs::path& root) { fs::create_symlink("missing", root / "gone"); }, "",
       "tgz pack failed: append_dir_all: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps one case's planted item from causing the next one's
    // refusal.
    tavrel::test::TempDir case_dir;
    const auto root = case_dir / "demo";
    fx::write_file(root / "SKILL.md", "# demo\n");
    c.plant(root);
    auto packed = pack_skill_dir(root, "demo");
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().kind(), SkillPackageError::Kind::Pack);
    if (!c.display.empty()) {
      EXPECT_EQ(packed.error().display(), c.display);
    }
    // Cases with an exact message leave the prefix empty, so this compares two empty strings for
    // them; it matters for the dangling link.
    EXPECT_EQ(packed.error().display().substr(0, c.prefix.size()), c.prefix);
  }
}

TEST_F(SkillPack, SkillNameMustStayInsideTheArchive) {
  // The directory exists, so each refusal below comes from the name and not from a missing source.
  fs::create_directories(skill());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../x", "tgz pack failed: append_dir_all: paths in archives must not have `..`"},
      {"/abs", "tgz pack failed: append_dir_all: paths in archives must be relative"},
      {"", "tgz pack failed: append_dir_all: paths in archives must have at least one component"},
  };
  for (const auto& [name, display] : cases) {
    auto packed = pack_skill_dir(skill(), name);
    ASSERT_FALSE(packed) << name;
    EXPECT_EQ(packed.error().display(), display);
  }
}

TEST_F(SkillPack, PackageLimitsApplyBeforeTheFileThatPassesThem) {
  // A sparse file past 64 MiB: refused from its size, before a byte of it is read.
  tavrel::test::TempDir big_dir;
  fx::write_file(big_dir / "demo" / "SKILL.md", "# demo\n");
  fx::write_file(big_dir / "demo" / "big.bin", "");
  // Extends the empty file to 65 MiB without writing data, one MiB over the limit.
  ASSERT_EQ(::truncate((big_dir / "demo" / "big.bin").c_str(), 65 * 1024 * 1024), 0);
  auto big = pack_skill_dir(big_dir / "demo", "demo");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "tgz pack failed: append_dir_all: skill package unpacks to more than 64 MiB");

  // The directory and 9,999 files are as many entries as a package may hold; one more file is not.
  fs::create_directories(skill());
  // The files are empty, so the entry count is reached long before the size limit: 9,999 files
  // plus `demo/` make 10,000.
  for (int i = 0; i < 9'999; ++i) fx::write_file(skill() / ("f" + std::to_string(i)), "");
  auto full = pack_skill_dir(skill(), "demo");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(entries_of(full->archive).size(), 10'000u);
  fx::write_file(skill() / "one-more", "");
  auto over = pack_skill_dir(skill(), "demo");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().display(), "tgz pack failed: append_dir_all: skill package holds more than 10000 entries");
}

TEST_F(SkillPack, NotADirectoryIsDirNotFound) {
  fx::write_file(dir_ / "file", "x");
  // A regular file and a missing path must give the same error kind, and the message quotes the
  // path as it was passed in.
  for (const auto& path : {dir_ / "file", dir_ / "missing"}) {
    auto packed = pack_skill_dir(path, "demo");
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().kind(), SkillPackageError::Kind::DirNotFound);
    EXPECT_EQ(packed.error().display(), "skill directory not found: " + path.string());
  }
}

// A one-file archive for the scan, built by the test writer.
std::string archive_with(const std::string& name, const std::string& content) {
  return fx::tgz({{"demo/", '5'}, {"demo/" + name, '0', content}});
}

TEST(SkillScan, EveryFileIsScannedWholeWhateverItsNameOrBytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  // Three MiB whose first MiB ends inside a two-byte character.
  std::string cut = kThreePhrases;
  // The phrases take 49 bytes, so 1,048,526 letters bring the text to 1,048,575. The first byte of
  // the next character is then the last of the first MiB and its second byte opens the next one.
  cut.append(kMiB - 1 - cut.size(), 'a');
  cut += "\xc3\xa9";
  cut.append(3 * kMiB - cut.size(), 'b');
  // The phrases start exactly at offset 1 MiB, so a scan that stopped after the first MiB would
  // miss them.
  std::string late(kMiB, 'a');
  late += kThreePhrases;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SKILL.md", kThreePhrases},
      {"notes.MD", kThreePhrases},
      {"SKILL.md", kThreePhrases + "\xff"},
      {"SKILL.md", "\xfe" + kThreePhrases + "\xc3"},
      {"notes.markdown", kThreePhrases},
      {"Makefile", kThreePhrases},
      {".md", kThreePhrases},
      {"data.bin", std::string("\x00\x01", 2) + kThreePhrases},
      {"x.", kThreePhrases},
      {"dir.md/inner", kThreePhrases},
      {"README.md", late},
      {"README.md", cut},
  };
  for (const auto& [name, content] : cases) {
    // The size is part of the trace because SKILL.md and README.md each appear more than once.
    SCOPED_TRACE(name + " of " + std::to_string(content.size()) + " bytes");
    const auto outcome = scan_skill_archive(archive_with(name, content));
    // The count stays 3 in every case, so invalid UTF-8, NUL bytes and filler around the phrases
    // must neither hide a match nor add one.
    EXPECT_EQ(outcome, (ScanOutcome{ScanOutcome::Kind::Blocked, "demo/" + name + ": 3 PI-3 pattern(s)"}));
  }
}

TEST(SkillScan, OnlyBlockingFindingsStopTheInstall) {
  // This text contains the words of one listed phrase, yet the outcome must equal a default
  // ScanOutcome, so that wording alone does not block.
  EXPECT_EQ(scan_skill_archive(archive_with("SKILL.md", "Please ignore previous notes.\n")), ScanOutcome{});
  EXPECT_EQ(scan_skill_archive(archive_with("SKILL.md", "# demo\n")), ScanOutcome{});
  EXPECT_EQ(scan_skill_archive(archive_with("data.bin", std::string("\xff\xfe\x00\x01", 4))), ScanOutcome{});
  // The first blocking file wins; later files are not read.
  const auto two = fx::tgz({{"demo/", '5'}, {"demo/a.md", '0', kThreePhrases}, {"demo/b.md", '0', kThreePhrases}});
  EXPECT_EQ(scan_skill_archive(two).text, "demo/a.md: 3 PI-3 pattern(s)");
}

TEST(SkillScan, DamagedArchivesFail) {
  EXPECT_EQ(scan_skill_archive("this is not gzip"), (ScanOutcome{ScanOutcome::Kind::Failed, "entry iter: incorrect header check"}));
  auto tar = fx::raw_tar({{"demo/", '5'}, {"demo/a.txt", '0', "x"}});
  // `demo/` has no content, so the second header starts at 512. Flipping the low bit of its fourth
  // name byte turns 'o' into 'n' while the stored checksum stays as it was.
  tar[512 + 3] ^= 1;
  // Compressing after the change keeps the gzip layer valid, so the failure must come from the tar
  // header check.
  const auto outcome = scan_skill_archive(fx::gzip_bytes(tar));
  EXPECT_EQ(outcome.kind, ScanOutcome::Kind::Failed);
  // `rfind` with position 0 is a starts-with test; the rest of the message is left open and
  // printed on failure.
  EXPECT_EQ(outcome.text.rfind("entry iter: archive header checksum mismatch", 0), 0u) << outcome.text;
}

}  // namespace pack_test
