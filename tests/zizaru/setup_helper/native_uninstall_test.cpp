// The native uninstall with its programs faked: what it removes and keeps, the OpenClaw entries
// taken out in place, the environment file through its seam, and the stale MCP servers it ends
// without ending itself.
#include "zizaru/setup_helper/native_uninstall.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/zizaru/setup_helper/native_ops_fixture.hpp"
#include "zizaru/setup_helper/install_context.hpp"
#include "zizaru/setup_helper/openclaw_entry.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testing_fakes::NativeOpsFixture;

// GoogleTest builds a new object for each test, so each starts with its own temporary root and an
// empty line list.
class NativeUninstall : public ::testing::Test {
 protected:
  // Runs the uninstall inside the test process. Lines are appended to the fixture's list, so a
  // second call adds to those of the first.
  NativeOutcome uninstall() {
    NativeUninstallOptions options;
    options.err_line = fixture_.line_sink();
    return native_uninstall(fixture_.paths(), options);
  }

  // Replaces existing text. The temporary stream closes at the end of the statement, so the text
  // is in the file before the next step looks at it.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // An installation as the native install leaves it, with the plugin's folders beside it.
  void lay_out_installation() {
    write(fixture_.plist(), "<plist/>");
    write(fixture_.data_dir() / "agent.db", "db");
    write(extensions() / "tavrel" / "index.js", "plugin");
    // Only the folder with a part between "tavrel." and ".bak" is expected to go as a backup.
    // "tavrel-old.bak" and "tavrel.bak.tmp" are near misses that guard against too wide a match.
    fs::create_directories(extensions() / "tavrel.1700000000.bak" / "old");
    fs::create_directories(extensions() / "tavrel-old.bak");
    write(extensions() / "tavrel.bak.tmp", "keep");
    write(fixture_.exe().parent_path() / "tavrel-relay", "relay");
    write(fixture_.exe().parent_path() / "install.sh", "#!/bin/bash");
    write(fixture_.exe().parent_path() / "other-tool", "kept");
    InstallContext context;
    context.data_dir = fixture_.data_dir();
    context.zizaru_path = fixture_.exe();
    context.config_targets = {{fixture_.home(), "tester", ConfigTargetReason::kPluginOwner}};
    // A fatal assertion leaves only this function, so the calling test would still go on to its
    // uninstall.
    ASSERT_TRUE(save_install_context(context, fixture_.paths().env));
  }

  fs::path extensions() const { return fixture_.home() / ".openclaw" / "extensions"; }

  NativeOpsFixture fixture_;
};

TEST_F(NativeUninstall, RemovesWhatTheInstallMadeAndKeepsTheRest) {
  lay_out_installation();
  const auto outcome = uninstall();
  EXPECT_TRUE(std::holds_alternative<NativeUninstalled>(outcome));

  struct PathCase {
    fs::path path;
    bool exists;
  };
  // Pairs each removed path with a neighbour that has to survive, such as "other-tool" beside the
  // executable, so that deleting a whole folder would fail here.
  const PathCase cases[] = {
      {fixture_.plist(), false},
      {fixture_.data_dir(), false},
      {extensions() / "tavrel", false},
      {extensions() / "tavrel.1700000000.bak", false},
      {extensions() / "tavrel-old.bak", true},
      {extensions() / "tavrel.bak.tmp", true},
      {fixture_.exe(), false},
      {fixture_.exe().parent_path() / "tavrel-relay", false},
      {fixture_.exe().parent_path() / "install.sh", false},
      {fixture_.exe().parent_path() / "other-tool", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.exists) << c.path;

  // Compares the complete call log, so an additional program call or a different order fails. The
  // service is unloaded before the stale servers are looked up.
  EXPECT_EQ(fixture_.fakes().calls(),
            "launchctl unload " + fixture_.plist().string() + "\npgrep -f tavrel-zizaru mcp-server\n");
  // The order is part of the check. "install.sh" is removed as well, but no line reports it.
  const std::vector<std::string> expected_lines = {
      "[setup-helper] removed launchd service",
      "[setup-helper] killed any stale MCP stdio subprocesses",
      "[setup-helper] removed plugin dir: " + (extensions() / "tavrel").string(),
      "[setup-helper] removed plugin backup: " + (extensions() / "tavrel.1700000000.bak").string(),
      "[setup-helper] removed data directory: " + fixture_.data_dir().string(),
      "[setup-helper] removed binary: " + fixture_.exe().string(),
      "[setup-helper] removed binary: " + (fixture_.exe().parent_path() / "tavrel-relay").string(),
  };
  EXPECT_EQ(fixture_.err_lines(), expected_lines);
}

TEST_F(NativeUninstall, OpenclawFilesAreCleanedInPlaceOrLeftUntouched) {
  lay_out_installation();
  const fs::path nested = fixture_.home() / ".openclaw" / "openclaw.json";
  const fs::path flat = fixture_.home() / ".openclaw" / "config.json";
  const fs::path untouched = fixture_.home() / ".config" / "openclaw" / "config.json";
  // openclaw.json is cleaned in the nested layout: "tavrel" leaves mcp.servers, while the same key
  // under mcpServers stays. Both "tavrel" elements leave the allow list, and the spacing around
  // them is kept.
  write(nested,
        "{\n  \"token\": \"t\",\n  \"mcp\": {\"servers\": {\"tavrel\": {}}},\n  \"mcpServers\": {\"tavrel\": {}},\n"
        "  \"plugins\": {\"allow\": [\"tavrel\", \"x\", \"tavrel\"]}\n}\n");
  // Set to 0600 explicitly, so that a rewrite which loses the file's mode shows up in the check
  // below.
  fs::permissions(nested, fs::perms::owner_read | fs::perms::owner_write);
  // Text that does not parse must give a warning and leave the bytes as they were, without keeping
  // the nested file from being cleaned.
  write(flat, "not json");
  write(untouched, "{\"mcpServers\": {\"other\": {}}}");
  // Backdated by a day, so that even a rewrite with identical bytes would show as a newer
  // modification time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(untouched, old_time);

  uninstall();
  EXPECT_EQ(testing::read_file(nested),
            "{\n  \"token\": \"t\",\n  \"mcp\": {\"servers\": {}},\n  \"mcpServers\": {\"tavrel\": {}},\n"
            "  \"plugins\": {\"allow\": [\"x\"]}\n}\n");
  EXPECT_EQ(testing_fakes::file_mode(nested), 0600u);
  EXPECT_EQ(testing::read_file(flat), "not json");
  // Only the start is compared, because the parser's own message follows it.
  EXPECT_TRUE(fixture_.has_line_starting("[setup-helper] WARNING: failed to remove MCP entry from " + flat.string() +
                                         ": failed to parse config: "));
  EXPECT_EQ(fs::last_write_time(untouched), old_time);
  // A file with nothing to remove gets no backup either.
  EXPECT_FALSE(fs::exists(untouched.string() + ".tavrel-backup"));
}

TEST_F(NativeUninstall, EnvironmentFolderGoesOnlyWhenEmptied) {
  const fs::path env_file = fixture_.paths().env_file;
  // With false the folder holds just zizaru.env and goes with it; with true "other.env" keeps the
  // folder in place.
  for (const bool other_entry : {false, true}) {
    SCOPED_TRACE(other_entry);
    fs::remove_all(env_file.parent_path());
    write(env_file, "TAVREL_DATA_DIR=/x\n");
    if (other_entry) write(env_file.parent_path() / "other.env", "");
    // Without this, the line left by the first pass would satisfy the check of the second.
    fixture_.err_lines().clear();
    uninstall();
    EXPECT_FALSE(fs::exists(env_file));
    EXPECT_EQ(fs::exists(env_file.parent_path()), other_entry);
    EXPECT_TRUE(fixture_.has_line("[setup-helper] removed credentials file"));
  }
}

TEST_F(NativeUninstall, WithoutContextTheOwnerAndTheRunningExecutableAreTaken) {
  // No install context is saved in this test, so the home to clean and the binary to remove have
  // to come from the fixture's environment and current_exe.
  write(fixture_.data_dir() / "auto-passphrase", "p");
  const fs::path config = fixture_.home() / ".openclaw" / "openclaw.json";
  write(config, R"({"mcp":{"servers":{"tavrel":{},"keep":{}}}})");
  const auto outcome = uninstall();
  EXPECT_TRUE(std::holds_alternative<NativeUninstalled>(outcome));
  // Only the "tavrel" key goes; its sibling "keep" and the containers around it stay. Comparing
  // parsed trees leaves whitespace out of this check.
  EXPECT_EQ(ordered_json::parse(testing::read_file(config)), ordered_json::parse(R"({"mcp":{"servers":{"keep":{}}}})"));
  EXPECT_FALSE(fs::exists(fixture_.data_dir()));
  EXPECT_FALSE(fs::exists(fixture_.exe()));
  // No plist and no plugin folders were laid out, so no lines about them may appear.
  const std::vector<std::string> expected_lines = {
      "[setup-helper] killed any stale MCP stdio subprocesses",
      "[setup-helper] removed data directory: " + fixture_.data_dir().string(),
      "[setup-helper] removed binary: " + fixture_.exe().string(),
  };
  EXPECT_EQ(fixture_.err_lines(), expected_lines);
}

// The helper's own process is spared, and so are lines that would signal groups; a listed decoy is ended.
TEST_F(NativeUninstall, StaleServersAreEndedButNeverTheHelperOrItsParent) {
  // The shell writes its pid to a ".tmp" file and renames it, so once decoy.pid exists its text is
  // complete. `exec` keeps the pid, so the recorded number belongs to the sleep itself.
  const fs::path pid_file = fixture_.root() / "decoy.pid";
  testing::BackgroundChild decoy(fixture_.root(),
                                 {"/bin/sh", "-c",
                                  "echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
                                      pid_file.string() + "'; exec sleep 30"});
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }, std::chrono::seconds(5)));
  // The newline from `echo` has to go before the pid is placed in a table line.
  std::string decoy_pid = testing::read_file(pid_file);
  while (!decoy_pid.empty() && decoy_pid.back() == '\n') decoy_pid.pop_back();
  // The 0 and -1 lines matter because kill() reads 0 as the caller's process group and -1 as every
  // process it may signal. "junk" stands for a line with no number.
  const std::string pattern(kStaleServerPattern);
  // This process stands for the helper (the integration case lists the helper's parent too).
  fixture_.fakes().set("pgrep.tsv", pattern + "\t" + std::to_string(::getpid()) + "\n" + pattern + "\t0\n" + pattern +
                                        "\t-1\n" + pattern + "\tjunk\n");
  // The decoy's pid is added last, so that each line before it had to be passed over.
  std::ofstream(fixture_.fakes().dir() / "pgrep.tsv", std::ios::app) << pattern << "\t" << decoy_pid << "\n";
  uninstall();
  // 143 (128 + 15) shows that SIGTERM ended the decoy. The 5 s wait is shorter than its 30 s
  // sleep, so a natural end cannot pass for it.
  EXPECT_EQ(decoy.wait(std::chrono::seconds(5)), 128 + SIGTERM);
}

TEST_F(NativeUninstall, PgrepOutputIsReadStrictly) {
  // " 12 " is trimmed to 12; "13\r" loses its carriage return and is dropped as a spared pid; 0
  // and -4 are not positive; "1x" is not wholly a number; the blank line is skipped. That leaves
  // 12 and 7, in input order.
  EXPECT_EQ(stale_server_pids(" 12 \n13\r\n0\n-4\n1x\n\n7\n", {13}), (std::vector<pid_t>{12, 7}));
  EXPECT_TRUE(stale_server_pids("", {}).empty());
}

// One text to clean: the layout chooses which of the two server maps may lose its "tavrel" key.
struct RemoveEntriesCase {
  const char* name;
  const char* before;
  McpLayout layout;
  const char* after;  // nullptr: nothing removed
};

TEST_F(NativeUninstall, EntriesAreRemovedInPlace) {
  // Containers emptied by the removal stay, as in "allow":[] and "installs":{}. Names match by
  // exact case, so "Tavrel" is no hit, and a string where an object is expected is passed over
  // without an error.
  const RemoveEntriesCase cases[] = {
      {"nested file keeps its flat map", R"({"mcp":{"servers":{"a":1,"tavrel":{}}},"mcpServers":{"tavrel":{}}})",
       McpLayout::kNested, R"({"mcp":{"servers":{"a":1}},"mcpServers":{"tavrel":{}}})"},
      {"flat file keeps its nested map", R"({"mcp":{"servers":{"tavrel":{}}},"mcpServers":{"tavrel":{},"b":2}})",
       McpLayout::kFlat, R"({"mcp":{"servers":{"tavrel":{}}},"mcpServers":{"b":2}})"},
      {"plugin members and every allow element",
       R"({"plugins":{"allow":["tavrel","other","tavrel"],"entries":{"tavrel":{},"x":{}},"installs":{"tavrel":1}}})",
       McpLayout::kNested, R"({"plugins":{"allow":["other"],"entries":{"x":{}},"installs":{}}})"},
      {"a container of another type is skipped", R"({"mcp":"off","plugins":{"allow":["tavrel"]}})", McpLayout::kNested,
       R"({"mcp":"off","plugins":{"allow":[]}})"},
      {"nothing to remove", R"({"mcp":{"servers":{"a":1}},"plugins":{"allow":["Tavrel"]}})", McpLayout::kNested,
       nullptr},
      {"top level no object", R"(["tavrel"])", McpLayout::kNested, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result has two layers: the outer one fails on unreadable text, and the inner one is
    // empty when nothing had to be removed. The new text is therefore read with two dereferences.
    const auto cleaned = remove_tavrel_entries(c.before, c.layout);
    ASSERT_TRUE(cleaned) << cleaned.error();
    if (c.after == nullptr) {
      EXPECT_FALSE(*cleaned);
      continue;
    }
    ASSERT_TRUE(*cleaned);
    // ordered_json keeps member order and compares by it, so a reordered object fails while
    // different whitespace does not.
    EXPECT_EQ(ordered_json::parse(**cleaned), ordered_json::parse(c.after));
  }
}

TEST_F(NativeUninstall, RemovalKeepsTheLayoutAndRefusesBadText) {
  const std::string before = "{\n  \"plugins\": {\n    \"allow\": [\"a\", \"tavrel\", \"b\"]\n  }\n}\n";
  const auto cleaned = remove_tavrel_entries(before, McpLayout::kNested);
  ASSERT_TRUE(cleaned && *cleaned);
  // Compared byte for byte: the middle element takes one comma and one space with it, and the
  // indentation and final newline stay.
  EXPECT_EQ(**cleaned, "{\n  \"plugins\": {\n    \"allow\": [\"a\", \"b\"]\n  }\n}\n");

  // Cut off after the colon, so the parse fails. This has to come back as an error and not as
  // "nothing removed".
  const auto not_json = remove_tavrel_entries("{\"plugins\":", McpLayout::kNested);
  ASSERT_FALSE(not_json);
  EXPECT_TRUE(not_json.error().starts_with("failed to parse config: ")) << not_json.error();
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
