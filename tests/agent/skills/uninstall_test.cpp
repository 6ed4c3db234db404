// Host names and uninstalling: one skill directory strictly below a known root is removed, and no
// name, category or link ever leads to the removal of anything else.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "agent/skills/unpack.hpp"
#include "tests/agent/skills/skill_archive_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace uninstall_test {
using namespace tavrel::agent::skills;
namespace fs = std::filesystem;
namespace fx = tavrel::test::skill_archive;
using Kind = SkillHost::Kind;

// Gives each test a home inside its own temporary directory, so removals are tried on real
// directories without touching the home of the user running the tests.
class SkillUninstall : public ::testing::Test {
 protected:
  fs::path home() const { return dir_ / "home"; }
  // Two lookups make up a source: one by variable name, which answers HOME and nothing else, and a
  // second that offers no path. Host folders can therefore come from home() alone.
  SkillHomeSource source() const {
    // Copied into the lambda, so the source does not refer back to the fixture.
    const auto at = home();
    return {[at](const char* name) -> std::optional<std::string> {
              // Wrapped in a string_view to compare text; comparing the const char* directly would
              // compare addresses.
              if (std::string_view(name) == "HOME") return at.string();
              return std::nullopt;
            },
            [] { return std::optional<fs::path>(); }};
  }
  // Makes the smallest thing that counts as an installed skill here. It relies on write_file
  // creating the parent directories.
  void plant(const fs::path& skill_dir) { fx::write_file(skill_dir / "SKILL.md", "# skill\n"); }
  tavrel::test::TempDir dir_;
};

TEST_F(SkillUninstall, HostNames) {
  // "hermes:" carries an empty category, which is not the same as none: the empty one means
  // .hermes/skills, none means .hermes/skills/mcp. Names match exactly, so a capital, an
  // underscore or a trailing blank gives no host.
  const std::vector<std::pair<std::string, std::optional<SkillHost>>> cases = {
      {"hermes", SkillHost{Kind::Hermes, std::nullopt}},
      {"hermes:", SkillHost{Kind::Hermes, ""}},
      {"hermes:research", SkillHost{Kind::Hermes, "research"}},
      {"openclaw", SkillHost{Kind::Openclaw, std::nullopt}},
      {"claude-code", SkillHost{Kind::ClaudeCode, std::nullopt}},
      {"claude-desktop", SkillHost{Kind::ClaudeDesktop, std::nullopt}},
      {"cursor", SkillHost{Kind::Cursor, std::nullopt}},
      {"codex", SkillHost{Kind::Codex, std::nullopt}},
      {"Hermes", std::nullopt},
      {"claude_code", std::nullopt},
      {"hermes ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(parse_skill_host(text), host) << text;
}

TEST_F(SkillUninstall, RemovesOneSkillFromEachHostFolder) {
  struct Case {
    Kind kind;
    std::optional<std::string> category;
    std::string folder;
  };
  // The folder is written out here and not taken from skill_host_folder, so the test fixes the
  // real locations.
  const std::vector<Case> cases = {
      {Kind::Hermes, std::nullopt, ".hermes/skills/mcp"},
      {Kind::Hermes, "", ".hermes/skills"},
      {Kind::Hermes, "research", ".hermes/skills/research"},
      {Kind::Openclaw, std::nullopt, ".openclaw/skills"},
      {Kind::ClaudeCode, std::nullopt, ".claude/skills"},
      {Kind::ClaudeDesktop, std::nullopt, "Library/Application Support/Claude/skills"},
      {Kind::Cursor, std::nullopt, ".cursor/skills"},
      {Kind::Codex, std::nullopt, ".codex/skills"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto folder = home() / c.folder;
    plant(folder / "demo");
    // A neighbour in the same folder, which must survive the removal of demo.
    plant(folder / "other");
    auto removed = uninstall_skill(c.kind, c.category, "demo", source());
    ASSERT_TRUE(removed) << removed.error().display();
    // The returned path is canonical. demo is gone by now and can no longer be resolved, so its
    // folder is resolved and the name added.
    EXPECT_EQ(*removed, fs::canonical(folder) / "demo");
    EXPECT_FALSE(fs::exists(folder / "demo"));
    EXPECT_TRUE(fs::exists(folder / "other" / "SKILL.md"));
  }
}

TEST_F(SkillUninstall, NamesAndCategoriesThatReachBeyondOneSkillRemoveNothing) {
  const std::vector<std::pair<Kind, std::optional<std::string>>> hosts = {
      {Kind::Hermes, std::nullopt}, {Kind::Hermes, ""},        {Kind::Openclaw, std::nullopt},
      {Kind::ClaudeCode, std::nullopt}, {Kind::ClaudeDesktop, std::nullopt}, {Kind::Cursor, std::nullopt},
      {Kind::Codex, std::nullopt}};
  // demo is planted under every listed host before any call, so a removal that strays from one
  // host into another shows up in the check at the end.
  for (const auto& [kind, category] : hosts) plant(home() / skill_host_folder(kind, category) / "demo");
  for (const auto& [kind, category] : hosts) {
    // "." and the empty name would mean the skills folder itself, and ".." its parent. The
    // third-last and last hold a separator or a NUL; the explicit length of 3 keeps the NUL, which
    // would otherwise cut the string to "a".
    for (const auto& name : std::vector<std::string>{".", "..", "a/b", "", std::string("a\0b", 3)}) {
      auto removed = uninstall_skill(kind, category, name, source());
      ASSERT_FALSE(removed) << name;
      EXPECT_EQ(removed.error().kind(), SkillPackageError::Kind::Rejected);
      // rfind with position 0 tests for a prefix; the rest of the text is the name and is not
      // compared.
      EXPECT_EQ(removed.error().display().rfind("rejected malformed SkillPackage: invalid skill name: ", 0), 0u);
    }
  }
  // Joined to .hermes/skills, the first category would lead to .claude/skills, where demo is
  // planted, and the third to the home directory itself.
  for (const std::string category : {"../../.claude/skills", "/abs", "x/../../.."}) {
    auto removed = uninstall_skill(Kind::Hermes, category, "demo", source());
    ASSERT_FALSE(removed) << category;
    EXPECT_EQ(removed.error().display(),
              "rejected malformed SkillPackage: invalid hermes category: " + category + " (v0.1.6 M3)");
  }
  for (const auto& [kind, category] : hosts) {
    EXPECT_TRUE(fs::exists(home() / skill_host_folder(kind, category) / "demo" / "SKILL.md"));
  }
}

TEST_F(SkillUninstall, LinksAndForeignTargetsAreRefused) {
  // A skill entry that is a link to a directory: a tampered install.
  plant(dir_ / "elsewhere" / "demo");
  fs::create_directories(home() / ".openclaw" / "skills");
  // The skill entry itself is the link here. Its message names the link and not the target, and
  // the target must stay.
  fs::create_directory_symlink(dir_ / "elsewhere" / "demo", home() / ".openclaw" / "skills" / "demo");
  auto linked = uninstall_skill(Kind::Openclaw, std::nullopt, "demo", source());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(), "rejected malformed SkillPackage: refusing to uninstall a symlink at " +
                                          (home() / ".openclaw/skills/demo").string() + " — tampered install (v0.1.6 M3)");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "demo" / "SKILL.md"));

  // A host folder that leads outside every known root.
  fs::create_directories(home() / ".hermes" / "skills");
  // Here the folder is the link and demo behind it is a real directory, so a look at the last
  // component finds nothing odd. The refusal has to come from the resolved path, which is why the
  // message shows the canonical one.
  fs::create_directory_symlink(dir_ / "elsewhere", home() / ".hermes" / "skills" / "mcp");
  auto foreign = uninstall_skill(Kind::Hermes, std::nullopt, "demo", source());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "rejected malformed SkillPackage: refusing to uninstall " +
                                           fs::canonical(dir_ / "elsewhere" / "demo").string() +
                                           " — not under any known skills root (v0.1.6 M3)");
  EXPECT_TRUE(fs::exists(dir_ / "elsewhere" / "demo" / "SKILL.md"));

  // A name that resolves to a known root itself, through a linked category folder:
  // .hermes/skills/root -> .claude, and the name "skills".
  fs::create_directories(home() / ".claude");
  // The path .hermes/skills/root/skills resolves to .claude/skills, the folder of another host.
  // Removing it would take every skill in it, "kept" included.
  fs::create_directory_symlink(home() / ".claude", home() / ".hermes" / "skills" / "root");
  plant(home() / ".claude" / "skills" / "kept");
  // path_within counts a root as within itself, so uninstalling needs more than that test: the
  // target must lie strictly below a root.
  auto at_root = uninstall_skill(Kind::Hermes, "root", "skills", source());
  ASSERT_FALSE(at_root);
  EXPECT_EQ(at_root.error().display(), "rejected malformed SkillPackage: refusing to uninstall " +
                                           fs::canonical(home() / ".claude" / "skills").string() +
                                           " — not under any known skills root (v0.1.6 M3)");
  EXPECT_TRUE(fs::exists(home() / ".claude" / "skills" / "kept" / "SKILL.md"));
}

TEST_F(SkillUninstall, ContainmentComparesComponentsNotPrefixes) {
  // skills-evil starts with the same text as skills but is another component, so a plain string
  // prefix test would wrongly accept it. A trailing slash on the outer path makes no difference,
  // and equal paths count as within.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"/h/.claude/skills", "/h/.claude/skills/demo", true},
      {"/h/.claude/skills", "/h/.claude/skills", true},
      {"/h/.claude/skills/", "/h/.claude/skills/demo", true},
      {"/h/.claude/skills", "/h/.claude/skills-evil/demo", false},
      {"/h/.claude/skills", "/h/.claude", false},
      {"/h/.claude/skills", "/other/.claude/skills/demo", false},
  };
  for (const auto& [outer, inner, expected] : cases) EXPECT_EQ(path_within(outer, inner), expected) << outer << " " << inner;
}

TEST_F(SkillUninstall, MissingSkillAndMissingHome) {
  // Not even the host folder exists here. The result is still "not installed" with the full path,
  // and not a plain I/O error.
  auto missing = uninstall_skill(Kind::Openclaw, std::nullopt, "x", source());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), SkillPackageError::Kind::DirNotFound);
  EXPECT_EQ(missing.error().display(),
            "skill directory not found: skill 'x' not installed at " + (home() / ".openclaw/skills/x").string());
  // Both lookups come back empty, so there is no folder to search and the error speaks of the home
  // and not of the skill.
  const SkillHomeSource nowhere{[](const char*) { return std::optional<std::string>(); },
                                [] { return std::optional<fs::path>(); }};
  auto homeless = uninstall_skill(Kind::Openclaw, std::nullopt, "x", nowhere);
  ASSERT_FALSE(homeless);
  EXPECT_EQ(homeless.error().display(), "no home dir for User install_path");
}

}  // namespace uninstall_test
