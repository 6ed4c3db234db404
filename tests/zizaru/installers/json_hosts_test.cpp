// The JSON hosts (Claude Code, Claude Desktop, Cursor) and the Claude Code hook on real files in a
// temporary home: goldens for install and uninstall, refusals that leave bytes and mtime alone,
// repeated runs, dry runs, the hook's quoting and the settings file as a directory.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/host_adapters/host_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/installers/claude_code.hpp"
#include "zizaru/installers/json_hosts.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;

// Binary mode keeps the "\r\n" in the Cursor case as written on any platform. The stream is a
// temporary, so it is flushed and closed when the statement ends, before an installer reads the
// file.
void jsonhost_put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that can't be read comes back as "<missing>", so a golden comparison fails with readable
// text instead of dereferencing an empty result.
std::string jsonhost_get(const fs::path& path) {
  auto text = agent::host_adapters::read_host_file(path);
  return text ? *text : "<missing>";
}

struct JsonHostFixture {
  test::TempDir home;
  std::ostringstream out;
  std::ostringstream err;
  // Must stay declared after out and err: members are initialised in declaration order, and the
  // installers write through io into those two streams.
  HostIo io{out, err};

  // Answers HOME with the temporary directory and reports every other variable as unset, so
  // nothing from the developer's own environment comes in through this reader. The path is
  // captured by value, so the returned reader doesn't depend on the fixture's address.
  base::EnvReader env() const {
    return [home = home.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
  }
  // With shared set, server_env stays unset: the server entry then has no "env" object and the
  // hook command no leading assignments. The apostrophe in the data directory is deliberate test
  // data, since JSON stores it as it is while the hook's shell command has to quote it.
  static HostStepInput input(bool uninstall = false, bool shared = false) {
    HostStepInput in;
    in.executable = "/opt/tavrel/tavrel-zizaru";
    if (!shared) in.server_env = ServerEnv{{"TAVREL_DATA_DIR", "/d/it's"}, {"TAVREL_PROFILE_ID", "claude-code"}};
    in.uninstall = uninstall;
    return in;
  }
  // Empties the stream as it reads it, so each check sees only the messages written since the
  // previous call.
  std::string take_err() {
    std::string text = err.str();
    err.str("");
    return text;
  }
};

// The command as it appears inside the JSON file, so it is escaped twice over. The value /d/it's
// becomes '/d/it'\''s' for the shell, then JSON doubles the backslash, and the C++ literal doubles
// both again. Assignments can prefix a simple command but not a parenthesised group, hence the sh
// -c around it; the form without an environment uses the bare group. The closing "|| true" gives
// status 0 even when the program is absent or fails.
constexpr const char* kHookCommandWithEnv =
    "TAVREL_DATA_DIR='/d/it'\\\\''s' TAVREL_PROFILE_ID='claude-code' sh -c '(command -v tavrel-zizaru >/dev/null 2>&1 "
    "&& tavrel-zizaru claude-code-hook 2>/dev/null) || true'";

TEST(ClaudeCodeInstaller, FreshInstallThenRepeatThenUninstall) {
  JsonHostFixture f;
  const fs::path config = f.home / ".claude.json";
  const fs::path settings = f.home.path() / ".claude" / "settings.json";
  ASSERT_TRUE(install_claude_code(f.env(), f.input(), f.io));
  EXPECT_EQ(jsonhost_get(config),
            "{\n  \"mcpServers\": {\n    \"tavrel\": {\n      \"command\": \"/opt/tavrel/tavrel-zizaru\",\n"
            "      \"args\": [\n        \"mcp-server\"\n      ],\n      \"env\": {\n"
            "        \"TAVREL_DATA_DIR\": \"/d/it's\",\n        \"TAVREL_PROFILE_ID\": \"claude-code\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(jsonhost_get(settings),
            std::string("{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"matcher\": \"\",\n"
                        "        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
                        "            \"command\": \"") +
                kHookCommandWithEnv + "\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");
  EXPECT_EQ(f.take_err(), "[claude-code] registered Tavrel MCP server entry at " + config.string() +
                              "\n[claude-code] registered Tavrel UserPromptSubmit hook at " + settings.string() + "\n");
  // Progress messages go to err alone; in these cases out receives text only from a dry run.
  EXPECT_EQ(f.out.str(), "");

  ASSERT_TRUE(install_claude_code(f.env(), f.input(), f.io));
  EXPECT_EQ(f.take_err(), "[claude-code] no changes needed for " + config.string() +
                              " (already registered)\n[claude-code] no changes needed for UserPromptSubmit hook at " +
                              settings.string() + "\n");

  // Taken before the uninstall, because the backup must hold the bytes the uninstall replaced.
  const std::string installed = jsonhost_get(config);
  ASSERT_TRUE(install_claude_code(f.env(), f.input(true), f.io));
  // Removing the sole server also removes the "mcpServers" object it leaves empty, and the same
  // goes for "hooks" in the settings below.
  EXPECT_EQ(jsonhost_get(config), "{}\n");
  EXPECT_EQ(jsonhost_get(agent::host_adapters::backup_path_for(config)), installed);
  EXPECT_EQ(jsonhost_get(settings), "{}\n");
}

TEST(ClaudeCodeInstaller, OldTavrelHooksGiveWayToOneFreshHookLast) {
  JsonHostFixture f;
  const fs::path settings = f.home.path() / ".claude" / "settings.json";
  // The two old entries differ in shape: the first nests its command under "hooks" and has no
  // "type", the last holds it directly, behind an assignment and with an extra flag. Both must go,
  // while the user's group between them keeps its one-line layout.
  jsonhost_put(settings,
               "{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n"
               "      {\"hooks\": [{\"command\": \"tavrel-zizaru claude-code-hook\"}]},\n"
               "      {\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", \"command\": \"echo mine\"}]},\n"
               "      {\"command\": \"X=1 tavrel-zizaru claude-code-hook --old\"}\n    ]\n  }\n}\n");
  HostStepInput shared = f.input(false, true);
  ASSERT_TRUE(install_claude_code_hook(f.env(), shared, f.io));
  EXPECT_EQ(jsonhost_get(settings),
            "{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n"
            "      {\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", \"command\": \"echo mine\"}]},\n"
            "      {\n        \"matcher\": \"\",\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
            "            \"command\": \"(command -v tavrel-zizaru >/dev/null 2>&1 && tavrel-zizaru claude-code-hook "
            "2>/dev/null) || true\"\n          }\n        ]\n      }\n    ]\n  }\n}\n");

  // This input carries a server environment although the hook was installed without one. The
  // removal still finds it, so it can't depend on rebuilding the exact command text. "hooks"
  // survives here because the user's group is still in it.
  ASSERT_TRUE(install_claude_code_hook(f.env(), f.input(true), f.io));
  EXPECT_EQ(jsonhost_get(settings),
            "{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n"
            "      {\"matcher\": \"\", \"hooks\": [{\"type\": \"command\", \"command\": \"echo mine\"}]}\n    ]\n  }\n}\n");
}

// A user's hook in the same group as an old Tavrel hook: only our hook object goes, the group and
// the user's hook stay byte for byte through install, a repeated install and the uninstall; our
// group is appended last and dropped whole. An uninstall finding none of ours writes nothing.
TEST(ClaudeCodeInstaller, ForeignHookSharingTheGroupIsKept) {
  JsonHostFixture f;
  const fs::path settings = f.home.path() / ".claude" / "settings.json";
  // The two spaces after "command": would be lost if the file were parsed and printed again, so
  // they show that the user's bytes are spliced through untouched.
  const std::string mine = "{\"type\": \"command\", \"command\":  \"echo mine\"}";
  const std::string head = "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\"matcher\": \"x\", \"hooks\": [";
  jsonhost_put(settings, head + mine + ", {\"type\": \"command\", \"command\": \"tavrel-zizaru claude-code-hook\"}]}\n" +
                             "    ]\n  }\n}\n");
  // The old hook leaves together with the comma and space before it, so the array closes right
  // after the user's hook.
  const std::string kept = head + mine + "]}";
  // Starts with the comma that separates it from the kept group; the uninstall has to take that
  // comma away as well.
  const std::string fresh_group =
      ",\n      {\n        \"matcher\": \"\",\n        \"hooks\": [\n          {\n            \"type\": \"command\",\n"
      "            \"command\": \"(command -v tavrel-zizaru >/dev/null 2>&1 && tavrel-zizaru claude-code-hook "
      "2>/dev/null) || true\"\n          }\n        ]\n      }";
  const std::string tail = "\n    ]\n  }\n}\n";
  const HostStepInput shared = f.input(false, true);

  ASSERT_TRUE(install_claude_code_hook(f.env(), shared, f.io));
  EXPECT_EQ(jsonhost_get(settings), kept + fresh_group + tail);
  f.take_err();
  ASSERT_TRUE(install_claude_code_hook(f.env(), shared, f.io));
  EXPECT_EQ(f.take_err(), "[claude-code] no changes needed for UserPromptSubmit hook at " + settings.string() + "\n");
  ASSERT_TRUE(install_claude_code_hook(f.env(), f.input(true), f.io));
  EXPECT_EQ(jsonhost_get(settings), kept + tail);

  // The backup now holds the file as it was before the last uninstall. None of the three texts
  // below equals that, so a backup made of any of them would show up in the final comparison.
  const std::string before = jsonhost_get(agent::host_adapters::backup_path_for(settings));
  // Containers that were already empty stay: the uninstall prunes an empty "hooks" or
  // "UserPromptSubmit" only after removing something of ours from it.
  for (const std::string& untouched : {kept + tail, std::string("{\"hooks\": {}}"),
                                       std::string("{\"hooks\": {\"UserPromptSubmit\": []}}")}) {
    SCOPED_TRACE(untouched);
    jsonhost_put(settings, untouched);
    f.take_err();
    ASSERT_TRUE(install_claude_code_hook(f.env(), f.input(true), f.io));
    EXPECT_EQ(jsonhost_get(settings), untouched);
    EXPECT_EQ(f.take_err(), "[claude-code] no changes needed for UserPromptSubmit hook at " + settings.string() + "\n");
  }
  EXPECT_EQ(jsonhost_get(agent::host_adapters::backup_path_for(settings)), before);
}

TEST(ClaudeCodeInstaller, SettingsDirectoryStopsInstallBeforeConfigAndUninstallSkips) {
  JsonHostFixture f;
  const fs::path config = f.home / ".claude.json";
  const fs::path settings = f.home.path() / ".claude" / "settings.json";
  // Creates settings.json itself as a directory, so the path exists but can't be written as a
  // file.
  fs::create_directories(settings);
  auto refused = install_claude_code(f.env(), f.input(), f.io);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Claude Code UserPromptSubmit hook install failed: " + settings.string() +
                                 " is not writable. Create or fix ~/.claude/settings.json, then retry.");
  // The settings path is checked before the server entry is written, so a refused install leaves
  // no half-registered host behind.
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(f.take_err(), "");

  // Compact and without a final newline; the uninstall must keep that, which is why the result is
  // "{}" and not "{}\n".
  jsonhost_put(config, "{\"mcpServers\":{\"tavrel\":{}}}");
  // An uninstall treats the same obstacle as a skip: it removes the server entry, reports the hook
  // and still succeeds.
  ASSERT_TRUE(install_claude_code(f.env(), f.input(true), f.io));
  EXPECT_EQ(f.take_err(), "[claude-code] removed Tavrel MCP server entry at " + config.string() +
                              "\n[claude-code] UserPromptSubmit hook uninstall skipped: " + settings.string() +
                              " is not writable\n");
  EXPECT_EQ(jsonhost_get(config), "{}");
}

TEST(ClaudeCodeInstaller, RefusalsLeaveBytesAndTimeAlone) {
  struct Row {
    const char* file;
    const char* text;
    const char* expected;
  };
  // Positions count from 1 on the line. The truncated text ends at its fifth character, the
  // duplicate is reported at the closing quote of the second key, column 31, and "{,}" fails at
  // the comma in column 2.
  const Row rows[] = {
      {".claude.json", "{\"a\":", "parse existing JSON: EOF while parsing a value at line 1 column 5. Refusing to overwrite "
                                  "potentially hand-edited non-JSON content."},
      {".claude.json", "[]", "top-level JSON must be an object"},
      {".claude.json", "{\"mcpServers\": 3}", "mcpServers: expected an object; refusing to overwrite"},
      {".claude.json", "{\"mcpServers\": {}, \"mcpServers\": {}}",
       "parse existing JSON: duplicate field `mcpServers` at line 1 column 31. Refusing to overwrite potentially "
       "hand-edited non-JSON content."},
      {".claude/settings.json", "{\"hooks\": []}", "hooks: expected an object; refusing to overwrite"},
      {".claude/settings.json", "{\"hooks\": {\"UserPromptSubmit\": {}}}",
       "hooks.UserPromptSubmit: expected an array; refusing to overwrite"},
      {".claude/settings.json", "7", "top-level Claude Code settings JSON must be an object"},
      {".claude/settings.json", "{,}",
       "parse existing Claude Code settings JSON: key must be a string at line 1 column 2. Refusing to overwrite "
       "hand-edited content."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A new home for each row, so no file or backup from an earlier row can affect the next.
    JsonHostFixture f;
    const fs::path path = f.home / row.file;
    jsonhost_put(path, row.text);
    // Comparing bytes alone would miss a rewrite with identical content; the modification time
    // catches it.
    const auto before = fs::last_write_time(path);
    auto result = install_claude_code(f.env(), f.input(), f.io);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.expected);
    EXPECT_EQ(jsonhost_get(path), row.text);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_FALSE(fs::exists(agent::host_adapters::backup_path_for(path)));
  }
}

TEST(ClaudeCodeInstaller, ProjectScopeWritesOnlyTheProjectFile) {
  JsonHostFixture f;
  const fs::path project = f.home / "project";
  fs::create_directory(project);
  // The working directory belongs to the whole process and project scope resolves against it. It
  // is put back before the first assertion, since a failing ASSERT would return early and leave
  // later tests inside a deleted directory.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(project);
  HostStepInput in = f.input();
  in.project = true;
  auto result = install_claude_code(f.env(), in, f.io);
  fs::current_path(old_cwd);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(fs::exists(project / ".claude" / "mcp.json"));
  EXPECT_FALSE(fs::exists(f.home / ".claude.json"));
  EXPECT_FALSE(fs::exists(f.home.path() / ".claude" / "settings.json"));
}

TEST(JsonHostInstallers, DesktopAndCursorKeepOtherServersAndDryRunWritesNothing) {
  JsonHostFixture f;
  const fs::path desktop = f.home.path() / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
  const fs::path cursor = f.home.path() / ".cursor" / "mcp.json";
  HostStepInput dry = f.input(false, true);
  dry.dry_run = true;
  ASSERT_TRUE(install_claude_desktop(f.env(), dry, f.io));
  // A dry run doesn't even create the parent directory.
  EXPECT_FALSE(fs::exists(desktop.parent_path()));
  EXPECT_EQ(f.out.str(), "--- " + desktop.string() +
                             "\n+++ (proposed)\n+{\n+  \"mcpServers\": {\n+    \"tavrel\": {\n+      \"command\": "
                             "\"/opt/tavrel/tavrel-zizaru\",\n+      \"args\": [\n+        \"mcp-server\"\n+      ]\n+    "
                             "}\n+  }\n+}\n");
  EXPECT_EQ(f.take_err(), "");

  ASSERT_TRUE(install_claude_desktop(f.env(), f.input(false, true), f.io));
  EXPECT_TRUE(fs::exists(desktop));

  // CRLF line ends and four-space indentation: the inserted entry has to adopt both, and the
  // uninstall must return to exactly these bytes, including the comma after "other".
  const std::string cursor_text = "{\r\n    \"mcpServers\": {\r\n        \"other\": {\"command\": \"o\"}\r\n    }\r\n}\r\n";
  jsonhost_put(cursor, cursor_text);
  ASSERT_TRUE(install_cursor(f.env(), f.input(false, true), f.io));
  EXPECT_EQ(jsonhost_get(cursor),
            "{\r\n    \"mcpServers\": {\r\n        \"other\": {\"command\": \"o\"},\r\n        \"tavrel\": {\r\n"
            "            \"command\": \"/opt/tavrel/tavrel-zizaru\",\r\n            \"args\": [\r\n"
            "                \"mcp-server\"\r\n            ]\r\n        }\r\n    }\r\n}\r\n");
  ASSERT_TRUE(install_cursor(f.env(), f.input(true), f.io));
  EXPECT_EQ(jsonhost_get(cursor), cursor_text);

  f.take_err();
  // Uninstalling from a file that doesn't exist succeeds, says so and doesn't create it.
  const fs::path absent = f.home.path() / "nowhere";
  ASSERT_TRUE(write_mcp_json_entry(absent, "cursor", f.input(true), f.io));
  EXPECT_EQ(f.take_err(), "[cursor] no changes needed for " + absent.string() + " (already absent)\n");
  EXPECT_FALSE(fs::exists(absent));
}

TEST(JsonHostInstallers, TavrelHookRecognisedAtAnyDepth) {
  using nlohmann::ordered_json;
  // The search goes through arrays and nested objects and accepts text before the command, but it
  // needs a string under the key "command". Another key or an array value doesn't count.
  EXPECT_TRUE(is_tavrel_hook(ordered_json::parse(R"([{"a":{"command":"x tavrel-zizaru claude-code-hook"}}])")));
  EXPECT_FALSE(is_tavrel_hook(ordered_json::parse(R"({"cmd":"tavrel-zizaru claude-code-hook"})")));
  EXPECT_FALSE(is_tavrel_hook(ordered_json::parse(R"({"command":["tavrel-zizaru claude-code-hook"]})")));
  // The quote is closed, an escaped apostrophe added and the quote reopened: a'b gives 'a'\''b'.
  EXPECT_EQ(shell_single_quote("a'b"), "'a'\\''b'");
}

}  // namespace
}  // namespace tavrel::zizaru::installers
