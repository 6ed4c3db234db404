// `install` as a user runs it: the built executable as a child with a private home and data
// directory, its host files written, read back, and taken out again.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;

testing::ChildResult installproc_run(const test::TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), TAVREL_ZIZARU_BINARY);
  return testing::run_child(args, {.extra_env = {"HOME=" + home.path().string(),
                                                 "TAVREL_DATA_DIR=" + (home / "d").string(), "NO_COLOR=1"},
                                   .limit = std::chrono::seconds(60)});
}

size_t installproc_count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(InstallCommand, BinaryClaudeCodeInstallRepeatUninstall) {
  test::TempDir home;
  const auto installed = installproc_run(home, {"install", "--host", "claude-code", "--skip-verify"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "");
  const std::string config = testing::read_file(home / ".claude.json");
  EXPECT_EQ(installproc_count(config, "\"TAVREL_PROFILE_ID\": \"claude-code\""), 1u) << config;
  EXPECT_NE(config.find("\"command\": \"" + fs::canonical(TAVREL_ZIZARU_BINARY).string() + "\""), std::string::npos);
  const std::string settings = testing::read_file(home / ".claude/settings.json");
  EXPECT_EQ(installproc_count(settings, "tavrel-zizaru claude-code-hook"), 1u);
  const auto registry = nlohmann::json::parse(testing::read_file(home / ".tavrel/profiles.json"));
  EXPECT_EQ(registry["profiles"][0]["profile_id"], "claude-code");

  const auto again = installproc_run(home, {"install", "--host", "claude-code", "--skip-verify"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(installproc_count(again.err, "no changes needed"), 2u) << again.err;
  EXPECT_EQ(testing::read_file(home / ".claude.json"), config);

  const auto removed = installproc_run(home, {"install", "--host", "claude-code", "--skip-verify", "--uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(testing::read_file(home / ".claude.json").find("tavrel"), std::string::npos);
  EXPECT_EQ(testing::read_file(home / ".claude.json.tavrel-backup"), config);
  EXPECT_TRUE(nlohmann::json::parse(testing::read_file(home / ".tavrel/profiles.json"))["profiles"].empty());
}

// A commented Codex file comes back byte for byte after install and uninstall; the install keeps
// every comment line.
TEST(InstallCommand, BinaryCodexRoundTripKeepsTheFile) {
  test::TempDir home;
  const std::string golden = testing::read_file(fs::path(TAVREL_INSTALLERS_GOLDEN) / "codex_commented.toml");
  ASSERT_FALSE(golden.empty());
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex/config.toml", std::ios::binary) << golden;

  const auto installed = installproc_run(home, {"install", "--host", "codex", "--skip-verify"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string after = testing::read_file(home / ".codex/config.toml");
  EXPECT_NE(after.find("[mcp_servers.tavrel]\n"), std::string::npos) << after;
  const auto comment_lines = [](const std::string& text) {
    return installproc_count("\n" + text, "\n#");
  };
  EXPECT_EQ(comment_lines(after), comment_lines(golden));

  const auto removed = installproc_run(home, {"install", "--host", "codex", "--skip-verify", "--uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(testing::read_file(home / ".codex/config.toml"), golden);
}

// In auto mode a failing host is named by its variant, the others still run, and the status is 2.
TEST(InstallCommand, BinaryAutoReportsAFailingHostAndGoesOn) {
  test::TempDir home;
  fs::create_directories(home / ".cursor");
  std::ofstream(home / ".cursor/mcp.json") << "[1, 2";
  fs::create_directories(home / ".codex");
  std::ofstream(home / ".codex/config.toml") << "";
  const auto run = installproc_run(home, {"install", "--host", "auto", "--skip-verify"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("[Cursor] running install...\n[Cursor] ERROR: host installer: parse existing JSON: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[Codex] running install...\n"), std::string::npos);
  EXPECT_NE(testing::read_file(home / ".codex/config.toml").find("[mcp_servers.tavrel]"), std::string::npos);
  EXPECT_EQ(testing::read_file(home / ".cursor/mcp.json"), "[1, 2");
}

}  // namespace
}  // namespace tavrel::zizaru
