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

// Runs the built executable against a fresh temporary home in each test and judges it by exit
// status, printed text and the files it leaves. The helper puts the binary's path in front of the
// arguments and hands the child HOME, a data directory "d" below it and NO_COLOR, so a later run
// in the same test sees what an earlier one wrote. Order therefore matters: host files are
// prepared first, then comes the install, then a repeat or an uninstall on the same home. Earlier
// file contents are kept in strings to compare against afterwards.
testing::ChildResult installproc_run(const test::TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), TAVREL_ZIZARU_BINARY);
  return testing::run_child(args, {.extra_env = {"HOME=" + home.path().string(),
                                                 "TAVREL_DATA_DIR=" + (home / "d").string(), "NO_COLOR=1"},
                                   .limit = std::chrono::seconds(60)});
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t installproc_count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

TEST(InstallCommand, BinaryClaudeCodeInstallRepeatUninstall) {
  test::TempDir home;
  const auto installed = installproc_run(home, {"install", "--host", "claude-code", "--skip-verify"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  // Progress text is expected on stderr alone, so stdout has to stay empty.
  EXPECT_EQ(installed.out, "");
  const std::string config = testing::read_file(home / ".claude.json");
  // An exact count, not a plain find, so an entry written twice fails as well.
  EXPECT_EQ(installproc_count(config, "\"TAVREL_PROFILE_ID\": \"claude-code\""), 1u) << config;
  // fs::canonical resolves symbolic links, so the entry must name the real path of the binary even
  // when the build macro reaches it through a link.
  EXPECT_NE(config.find("\"command\": \"" + fs::canonical(TAVREL_ZIZARU_BINARY).string() + "\""), std::string::npos);
  const std::string settings = testing::read_file(home / ".claude/settings.json");
  EXPECT_EQ(installproc_count(settings, "tavrel-zizaru claude-code-hook"), 1u);
  const auto registry = nlohmann::json::parse(testing::read_file(home / ".tavrel/profiles.json"));
  EXPECT_EQ(registry["profiles"][0]["profile_id"], "claude-code");

  const auto again = installproc_run(home, {"install", "--host", "claude-code", "--skip-verify"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(installproc_count(again.err, "no changes needed"), 2u) << again.err;
  // A repeated install must leave the bytes alone, not just the meaning of the JSON.
  EXPECT_EQ(testing::read_file(home / ".claude.json"), config);

  const auto removed = installproc_run(home, {"install", "--host", "claude-code", "--skip-verify", "--uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(testing::read_file(home / ".claude.json").find("tavrel"), std::string::npos);
  // The home held no such file before the first install, so a backup equal to the installed text
  // was taken from what the uninstall found.
  EXPECT_EQ(testing::read_file(home / ".claude.json.tavrel-backup"), config);
  EXPECT_TRUE(nlohmann::json::parse(testing::read_file(home / ".tavrel/profiles.json"))["profiles"].empty());
}

// A commented Codex file comes back byte for byte after install and uninstall; the install keeps
// every comment line.
TEST(InstallCommand, BinaryCodexRoundTripKeepsTheFile) {
  test::TempDir home;
  const std::string golden = testing::read_file(fs::path(TAVREL_INSTALLERS_GOLDEN) / "codex_commented.toml");
  // With an empty fixture the comment count and the final comparison would both pass without
  // proving anything.
  ASSERT_FALSE(golden.empty());
  fs::create_directories(home / ".codex");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the child reads it.
  std::ofstream(home / ".codex/config.toml", std::ios::binary) << golden;

  const auto installed = installproc_run(home, {"install", "--host", "codex", "--skip-verify"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  const std::string after = testing::read_file(home / ".codex/config.toml");
  EXPECT_NE(after.find("[mcp_servers.tavrel]\n"), std::string::npos) << after;
  const auto comment_lines = [](const std::string& text) {
    // The newline put in front lets a comment on the very first line match: "#a\nb\n#c" becomes
    // "\n#a\nb\n#c" and counts 2. Indented and trailing comments are not counted.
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
  // The array is never closed, so the Cursor installer fails while parsing the file that is
  // already there.
  std::ofstream(home / ".cursor/mcp.json") << "[1, 2";
  fs::create_directories(home / ".codex");
  // Opening the stream creates the file even though nothing is written, so Codex has an empty
  // config to extend.
  std::ofstream(home / ".codex/config.toml") << "";
  const auto run = installproc_run(home, {"install", "--host", "auto", "--skip-verify"});
  EXPECT_EQ(run.status, 2);
  // The needle spans two lines, which shows that the error follows directly after the same host's
  // start line.
  EXPECT_NE(run.err.find("[Cursor] running install...\n[Cursor] ERROR: host installer: parse existing JSON: "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("[Codex] running install...\n"), std::string::npos);
  EXPECT_NE(testing::read_file(home / ".codex/config.toml").find("[mcp_servers.tavrel]"), std::string::npos);
  EXPECT_EQ(testing::read_file(home / ".cursor/mcp.json"), "[1, 2");
}

// The program's own release key guards the Hermes push IPC files: a manifest that lists one
// without a signature stops the install before the YAML is touched, even with --skip-verify. A
// manifest listing none needs no signature here.
TEST(InstallCommand, BinaryHermesRefusesAnUnsignedAuxManifest) {
  test::TempDir home;
  const fs::path config = home / ".hermes/config.yaml";
  fs::create_directories(config.parent_path());
  std::ofstream(config, std::ios::binary) << "# mine\nkeep: 'yes'\n";
  // This is the directory the helper passes as TAVREL_DATA_DIR; the manifest must be in it before
  // the child starts.
  fs::create_directories(home / "d");
  const fs::path manifest = home / "d/manifest.json";
  auto unsigned_manifest =
      nlohmann::ordered_json::parse(testing::read_file(fs::path(TAVREL_RELEASE_FIXTURES) / "manifest.unsigned.json"));
  // The path under hermes/ is what makes the signature matter here; the manifest used further down
  // lists only an openclaw/ path and the install goes through.
  unsigned_manifest["aux_files"] = nlohmann::ordered_json::parse(
      R"([{"path": "hermes/hook.py", "url": "http://127.0.0.1:1/hook.py", "sha256": "aa"}])");
  std::ofstream(manifest) << unsigned_manifest.dump(2);

  const auto refused = installproc_run(home, {"install", "--host", "hermes", "--skip-verify"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("error: host installer: aux_files supply-chain verify FAILED \u2014 install aborted "
                             "before any config write: manifest " +
                             manifest.string() + ": upgrade: E01: tavrel.json signature missing\n"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(testing::read_file(config), "# mine\nkeep: 'yes'\n");
  // With no backup either, the run stopped before it began to replace the config.
  EXPECT_FALSE(fs::exists(home / ".hermes/config.yaml.tavrel-backup"));
  EXPECT_FALSE(fs::exists(home / ".hermes/tavrel-push-ipc"));

  std::ofstream(manifest, std::ios::trunc) << R"({"aux_files": [{"path": "openclaw/x"}]})";
  const auto installed = installproc_run(home, {"install", "--host", "hermes", "--skip-verify"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(installed.err.find("registered Tavrel MCP server entry at " + config.string()), std::string::npos)
      << installed.err;
  // The value had single quotes before, so the YAML was written out anew. Quotes must survive in
  // some form, since a bare yes reads as a boolean under YAML 1.1.
  EXPECT_NE(testing::read_file(config).find("keep: \"yes\"\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / ".hermes/tavrel-push-ipc"));
}

}  // namespace
}  // namespace tavrel::zizaru
