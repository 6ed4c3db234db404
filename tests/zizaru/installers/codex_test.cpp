// The Codex step on a real config.toml: the golden install and the uninstall back to the original
// bytes, a repeated install, the inline-table refusal with bytes and time unchanged, and a dry run.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agent/host_adapters/host_file.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/installers/codex.hpp"

namespace tavrel::zizaru::installers {
namespace {
namespace fs = std::filesystem;

// Runs write_codex_toml_entry on a config.toml in a temporary home and compares the file bytes,
// the returned result and the text on the two streams. CodexFixture supplies the home, the
// environment and the streams, while input() builds the options of the step, so a test differs
// mainly in its starting file and flags. Each test builds its own fixture and shares nothing with
// the others. Inside the golden test the calls depend on their order, because the file and the
// error stream carry over from install to repeat to uninstall.
const fs::path kCodexGolden = fs::path(TAVREL_INSTALLERS_GOLDEN);

std::string codex_read(const fs::path& path) {
  auto text = agent::host_adapters::read_host_file(path);
  return text ? *text : "<missing>";
}

struct CodexFixture {
  test::TempDir home;
  std::ostringstream out;
  std::ostringstream err;
  // Has to stay below both streams: members are initialized in declaration order, and this one is
  // built from them.
  HostIo io{out, err};
  fs::path config = home.path() / ".codex" / "config.toml";

  base::EnvReader env() const {
    // The lambda owns a copy of the home path, and every name but HOME reads as unset, so the
    // developer's real environment cannot affect a result.
    return [home = home.path()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home.string();
      return std::nullopt;
    };
  }
  static HostStepInput input(bool uninstall) {
    HostStepInput in;
    in.executable = "/opt/tavrel/tavrel-zizaru";
    // The apostrophe matters: a TOML string in single quotes cannot contain one, so the golden
    // file also pins how such a value is quoted.
    in.server_env = ServerEnv{{"TAVREL_DATA_DIR", "/d/it's"}, {"TAVREL_PROFILE_ID", "claude-code"}};
    in.uninstall = uninstall;
    return in;
  }
};

TEST(CodexInstaller, GoldenInstallRepeatAndUninstall) {
  CodexFixture f;
  fs::create_directories(f.config.parent_path());
  fs::copy_file(kCodexGolden / "codex_commented.toml", f.config);
  ASSERT_TRUE(write_codex_toml_entry(f.env(), f.input(false), f.io));
  EXPECT_EQ(codex_read(f.config), codex_read(kCodexGolden / "codex_commented.installed.toml"));
  ASSERT_TRUE(write_codex_toml_entry(f.env(), f.input(false), f.io));
  ASSERT_TRUE(write_codex_toml_entry(f.env(), f.input(true), f.io));
  EXPECT_EQ(codex_read(f.config), codex_read(kCodexGolden / "codex_commented.toml"));
  EXPECT_EQ(f.err.str(), "[codex] registered Tavrel MCP server entry at " + f.config.string() +
                             "\n[codex] no changes needed for " + f.config.string() +
                             " (already registered)\n[codex] removed Tavrel MCP server entry at " + f.config.string() +
                             "\n");
  // The backup holds the installed text, not the original, because it keeps what the file
  // contained just before the uninstall changed it.
  EXPECT_EQ(codex_read(agent::host_adapters::backup_path_for(f.config)),
            codex_read(kCodexGolden / "codex_commented.installed.toml"));
}

TEST(CodexInstaller, RefusalsLeaveTheFileAlone) {
  struct Row {
    const char* text;
    bool uninstall;
    const char* error;  // nothing: success with "already absent"
  };
  const Row rows[] = {
      {"mcp_servers = { other = { command = \"o\" } }\n", false, "mcp_servers: expected a TOML table; refusing to overwrite"},
      {"mcp_servers = { other = { command = \"o\" } }\n", true, nullptr},
      {"a = = 1\n", false, "parse existing TOML: "},
      {"a = = 1\n", true, "parse existing TOML: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    CodexFixture f;
    fs::create_directories(f.config.parent_path());
    std::ofstream(f.config) << row.text;
    // Taken after the row's text is written and before the call, so an equal time later rules out
    // a rewrite with identical bytes.
    const auto mtime = fs::last_write_time(f.config);
    auto result = write_codex_toml_entry(f.env(), f.input(row.uninstall), f.io);
    if (row.error == nullptr) {
      ASSERT_TRUE(result);
      EXPECT_EQ(f.err.str(), "[codex] no changes needed for " + f.config.string() + " (already absent)\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().starts_with(row.error)) << result.error();
      // The closing advice belongs to one combination: a parse failure during an install. The
      // third row must end with it; the inline-table refusal and the parse failure on uninstall
      // must not.
      EXPECT_EQ(result.error().ends_with("Refusing to overwrite hand-edited non-TOML content."),
                !row.uninstall && std::string(row.error).starts_with("parse"));
    }
    EXPECT_EQ(codex_read(f.config), row.text);
    EXPECT_EQ(fs::last_write_time(f.config), mtime);
  }
}

TEST(CodexInstaller, DryRunPreviewsAndWritesNothing) {
  CodexFixture f;
  HostStepInput in = f.input(false);
  in.dry_run = true;
  // Without server variables the expected preview has just the table header, command and args.
  in.server_env.reset();
  ASSERT_TRUE(write_codex_toml_entry(f.env(), in, f.io));
  EXPECT_EQ(f.out.str(), "--- " + f.config.string() +
                             "\n+++ (proposed)\n+[mcp_servers.tavrel]\n+command = \"/opt/tavrel/tavrel-zizaru\"\n"
                             "+args = [\"mcp-server\"]\n");
  EXPECT_EQ(f.err.str(), "");
  EXPECT_FALSE(fs::exists(f.config.parent_path()));
}

}  // namespace
}  // namespace tavrel::zizaru::installers
