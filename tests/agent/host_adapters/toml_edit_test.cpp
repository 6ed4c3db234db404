// The Codex TOML line editor: comments and other servers kept byte for byte, the Tavrel block
// placed where its old section was or after the last server, header-looking lines inside strings
// ignored, the bare [mcp_servers] header dropped, inline tables refused, and install followed by
// uninstall giving back the original bytes.

#include <string>

#include <gtest/gtest.h>

#include "agent/host_adapters/toml_edit.hpp"

namespace tavrel::agent::host_adapters {
namespace {

// With env the entry holds a key with a space, which can't be a bare TOML key, and a value with a
// quote, a backslash and a line feed, so both sides need quoting. Without it the field stays
// nullopt and no env table is expected.
TomlServerEntry tomledit_entry(bool with_env) {
  TomlServerEntry entry{"/opt/t/tavrel-zizaru", std::nullopt};
  if (with_env) entry.env = std::map<std::string, std::string>{{"TAVREL_PROFILE_ID", "codex"}, {"A B", "q\"\\\n"}};
  return entry;
}

// The section for an entry without env, with no blank lines around it, so the expected texts below
// add their own separators.
constexpr const char* kTomlBlock = "[mcp_servers.tavrel]\ncommand = \"/opt/t/tavrel-zizaru\"\nargs = [\"mcp-server\"]\n";

struct TomlEditRow {
  const char* name;
  const char* before;
  std::string after;
};

TEST(TomlEdit, InstallPlacesTheBlockAndKeepsEverythingElse) {
  // The rows also fix the spacing: one blank line parts the block from what stands before it, and
  // an empty file gets none. A comment above the next table stays with that table, so "# about
  // profiles" ends up below the block. The CRLF row spells the block out because new lines take
  // the file's line ends, which kTomlBlock doesn't have.
  const std::vector<TomlEditRow> rows = {
      {"empty file", "", kTomlBlock},
      {"comments and another server",
       "# top\nmodel = \"o3\"\n\n[mcp_servers.other] # mine\ncommand = \"o\"\n\n# about profiles\n[profiles.x]\na = 1\n",
       std::string("# top\nmodel = \"o3\"\n\n[mcp_servers.other] # mine\ncommand = \"o\"\n\n") + kTomlBlock +
           "\n# about profiles\n[profiles.x]\na = 1\n"},
      {"old block replaced in place, spaced quoted header",
       "a = 1\n\n[ mcp_servers . \"tavrel\" ]\ncommand = \"old\"\n\n[ mcp_servers.tavrel.env ]\nX = \"1\"\n\n[[profiles]]\nn = 1\n",
       std::string("a = 1\n\n") + kTomlBlock + "\n[[profiles]]\nn = 1\n"},
      {"bare header with a trailing comment is dropped, its comment kept",
       "[mcp_servers] # servers below\n# note\n[mcp_servers.other]\ncommand = \"o\"\n",
       std::string("# servers below\n# note\n[mcp_servers.other]\ncommand = \"o\"\n\n") + kTomlBlock},
      {"dotted tavrel keys of [mcp_servers] removed with all their lines",
       "[mcp_servers]\ntavrel.command = \"x\"\ntavrel.args = [\n  \"a\",\n]\nkeep = 1\n",
       std::string("[mcp_servers]\nkeep = 1\n\n") + kTomlBlock},
      {"multi-line array in the last server",
       "[mcp_servers.other]\nargs = [\n  \"a\",\n  \"b\",\n]\n# trailing\n",
       std::string("[mcp_servers.other]\nargs = [\n  \"a\",\n  \"b\",\n]\n\n") + kTomlBlock + "# trailing\n"},
      {"a header-looking line inside a multi-line string",
       "s = \"\"\"\n[mcp_servers.tavrel]\n\"\"\"\n",
       std::string("s = \"\"\"\n[mcp_servers.tavrel]\n\"\"\"\n\n") + kTomlBlock},
      {"no final line end", "a = 1", std::string("a = 1\n\n") + kTomlBlock},
      {"CRLF", "a = 1\r\n", "a = 1\r\n\r\n[mcp_servers.tavrel]\r\ncommand = \"/opt/t/tavrel-zizaru\"\r\nargs = [\"mcp-server\"]\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto edited = toml_install_server(row.before, tomledit_entry(false));
    ASSERT_TRUE(edited) << edited.error().message;
    EXPECT_EQ(*edited, row.after);
  }
}

TEST(TomlEdit, EnvironmentIsEscapedAndSorted) {
  auto edited = toml_install_server("", tomledit_entry(true));
  ASSERT_TRUE(edited) << edited.error().message;
  // The variables get a table of their own after a blank line, in map order: "A B" comes before
  // TAVREL_PROFILE_ID because A sorts before T.
  EXPECT_EQ(*edited, std::string(kTomlBlock) +
                         "\n[mcp_servers.tavrel.env]\n\"A B\" = \"q\\\"\\\\\\n\"\nTAVREL_PROFILE_ID = \"codex\"\n");
  EXPECT_EQ(toml_basic_string("\x01\t\xc3\xa9"), "\"\\u0001\\t\xc3\xa9\"");
}

TEST(TomlEdit, InstallThenUninstallGivesBackTheOriginal) {
  // Uninstall must also take out the separator that install added: the one-line model text gains a
  // blank line before the block and has to lose it again. The third text has no blank line between
  // its servers, and none may be left behind there.
  const char* originals[] = {
      "# Codex settings\nmodel = \"o3\"\n\n# servers\n[mcp_servers.other]\ncommand = \"o\"\nargs = [\n  \"x\",\n]\n\n"
      "# profiles follow\n[[profiles]]\nname = \"a\"\n",
      "model = \"o3\"\n",
      "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.b]\ncommand = \"b\"\n",
      "",
  };
  for (const char* original : originals) {
    SCOPED_TRACE(original);
    for (const bool with_env : {false, true}) {
      auto installed = toml_install_server(original, tomledit_entry(with_env));
      ASSERT_TRUE(installed) << installed.error().message;
      // Installing over an existing block must change nothing, or repeated installs would pile up
      // blank lines.
      auto again = toml_install_server(*installed, tomledit_entry(with_env));
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *installed);
      auto removed = toml_uninstall_server(*installed);
      ASSERT_TRUE(removed) << removed.error().message;
      EXPECT_EQ(*removed, original);
    }
  }
}

TEST(TomlEdit, UninstallDropsAnEmptiedServersHeader) {
  auto removed = toml_uninstall_server("a = 1\n\n[mcp_servers]\n\n[mcp_servers.tavrel]\ncommand = \"x\"\n");
  ASSERT_TRUE(removed) << removed.error().message;
  // Without the tavrel section [mcp_servers] is empty, so its header goes together with the blank
  // line after it; the blank line after a = 1 stays.
  EXPECT_EQ(*removed, "a = 1\n\n");
  const std::string absent = "[mcp_servers]\nx = 1\n";
  EXPECT_EQ(*toml_uninstall_server(absent), absent);
}

TEST(TomlEdit, RefusalsAndTheSelfCheck) {
  const std::string inline_servers = "mcp_servers = { tavrel = { command = \"x\" } }\n";
  auto refused = toml_install_server(inline_servers, tomledit_entry(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TomlEditError::Kind::kNotTable);
  // Uninstall doesn't refuse an inline table: it succeeds and gives the text back untouched,
  // although a tavrel entry is inside.
  EXPECT_EQ(*toml_uninstall_server(inline_servers), inline_servers);
  EXPECT_EQ(toml_install_server("mcp_servers = 3\n", tomledit_entry(false)).error().kind, TomlEditError::Kind::kNotTable);

  auto broken = toml_install_server("a = \n", tomledit_entry(false));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, TomlEditError::Kind::kParse);
  EXPECT_NE(broken.error().message.find("at line 1"), std::string::npos) << broken.error().message;

  // The appended line is still valid TOML, so parsing the result again wouldn't notice it; the
  // self-check has to find that the content differs from the intended edit.
  const TomlEditSeams spoil{[](std::string& text) { text += "extra = 1\n"; }};
  EXPECT_EQ(toml_install_server("a = 1\n", tomledit_entry(false), spoil).error().kind, TomlEditError::Kind::kSelfCheck);
}

}  // namespace
}  // namespace tavrel::agent::host_adapters
