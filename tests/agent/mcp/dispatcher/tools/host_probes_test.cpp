// The host probes against real children and files: fake hermes programs on a search path of the
// test's own, the time limit killing and reaping a child, the 60 s cache on a manual clock, and the
// Claude Code probe's table under a temporary HOME.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent/host_adapters/claude_code_probe.hpp"
#include "agent/host_adapters/hermes_probe.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::host_adapters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs two host probes against surroundings that each test builds for itself. For hermes,
// program() writes shell scripts into bin_, which config() passes on as the whole search path.
// probe_text() makes a new prober and skips the cache, so cases cannot see each other's results,
// while the cache test keeps one prober and moves clock_. For Claude Code, write() puts files
// under home_, env_ stands for the environment, and summary() folds the result into one line for
// the tables.
class HostProbes : public ::testing::Test {
 protected:
  // A shell script named `name` in the search path, mode 0755 unless said otherwise.
  void program(const std::string& name, const std::string& body, fs::perms mode = fs::perms(0755)) {
    const fs::path path = bin_.path() / name;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before it is run. Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, mode);
  }
  HermesProbeConfig config(std::chrono::nanoseconds limit = 2s) {
    return HermesProbeConfig{bin_.path().string(), limit, &clock_};
  }
  std::string probe_text(std::chrono::nanoseconds limit = 2s) {
    HermesProber prober(config(limit));
    return to_json(test::block_on(runtime_, prober.probe_uncached())).dump();
  }

  // The Claude Code probe under home_, with the environment env_ and clock_.
  ClaudeCodeProbe probe() {
    ClaudeCodeProbeSources sources;
    // Looks names up in env_ at the time of the call, so a test may change env_ between probes. A
    // name that is not in the map counts as unset, which keeps the real environment out.
    sources.env = [this](const char* name) -> std::optional<std::string> {
      const auto found = env_.find(name);
      return found == env_.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    sources.clock = &clock_;
    return probe_claude_code(sources);
  }
  // Creates the parent directory, so .claude does not exist until a test first writes into it.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  std::string summary() {
    const auto p = probe();
    return std::string(p.probe_status) + " detected=" + (p.host_detected ? "1" : "0") +
           " hook=" + (p.hook_installed ? "1" : "0") + " writable=" + (p.jsonl_writable ? "1" : "0") +
           " drain=" + (p.recent_drain_activity ? "1" : "0");
  }

  test::TempDir bin_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
  test::TempDir home_;
  // This and the two paths below are built from home_, and members are initialized in the order
  // they are declared, so home_ has to stay above them.
  std::map<std::string, std::string> env_{{"HOME", home_.path().string()}};
  fs::path settings_ = home_.path() / ".claude" / "settings.json";
  fs::path inbox_ = home_.path() / ".claude" / "tavrel-inbox.jsonl";
};

// The arguments are pasted in as JSON source, so a text brings its own quotes and null is passed
// as the word. Only status is quoted here.
std::string record(const std::string& detected, const std::string& version, const std::string& tag,
                   const std::string& kanban, const std::string& goal, const std::string& available,
                   const std::string& status) {
  return R"({"host_detected":)" + detected + R"(,"host_version":)" + version + R"(,"host_release_tag":)" + tag +
         R"(,"kanban_supported":)" + kanban + R"(,"goal_supported":)" + goal +
         R"(,"workflow_mode":"off","workflow_available_but_disabled":)" + available + R"(,"probe_status":")" + status +
         R"("})";
}

// A hermes that prints `version` and answers the two help commands as given.
std::string hermes_script(const std::string& version, int kanban_exit, const std::string& help) {
  // version is a shell command such as "echo 0.13.0", which lets a case fail or write elsewhere.
  // help sits inside single quotes and must not contain one.
  return "case \"$1\" in\n"
         "  --version) " + version + " ;;\n"
         "  kanban) exit " + std::to_string(kanban_exit) + " ;;\n"
         "  --help) echo '" + help + "' ;;\n"
         "esac";
}

TEST_F(HostProbes, HermesProbeReadsTheCommandLineAsItAnswers) {
  // This script prints its version line for any argument and exits with 0, so asking it for kanban
  // would have given true. The expected false shows that a 0.12 version is settled without the
  // capability commands.
  const std::string baseline = record("true", R"("0.12.4")", R"("v2026.5.7")", "false", "false", "false",
                                      "detected_v012_baseline");
  // Kanban support follows the exit code of its command: 0 is true, 2 is false. Goal support is
  // read from the help text, and a help command that fails gives false, not null. Both together
  // set workflow_available_but_disabled. An unreadable version still counts as a detected host,
  // but a failing version command does not.
  const struct {
    const char* label;
    std::map<std::string, std::string> programs;  // name -> script body
    std::string expected;
  } cases[] = {
      {"nothing on the path", {}, record("false", "null", "null", "null", "null", "false", "binary_missing")},
      {"baseline with a tag", {{"hermes", "echo 'Hermes Agent v2026.5.7 (0.12.4)'"}}, baseline},
      {"hermes-agent answers when hermes is missing",
       {{"hermes-agent", hermes_script("echo hermes 0.13.1", 2, "commands: /goal, /plan")}},
       record("true", R"("0.13.1")", "null", "false", "true", "false", "detected")},
      {"both capabilities", {{"hermes", hermes_script("echo 'hermes v0.14.0-rc1'", 0, "set a goal")}},
       record("true", R"("0.14.0")", "null", "true", "true", "true", "detected")},
      {"help failing", {{"hermes", "[ \"$1\" = --help ] && exit 3\n" + hermes_script("echo 1.2.3.4", 0, "x")}},
       record("true", R"("1.2.3")", "null", "true", "false", "false", "detected")},
      {"version on standard error only", {{"hermes", "echo 'Hermes 0.12.0' >&2"}},
       record("true", R"("0.12.0")", "null", "false", "false", "false", "detected_v012_baseline")},
      {"no dotted number", {{"hermes", "echo 'Hermes 2026.5.7 build'"}},
       record("true", "null", "null", "null", "null", "false", "version_parse_failed")},
      {"version command failing", {{"hermes", "echo 0.13.0; exit 1"}},
       record("false", "null", "null", "null", "null", "false", "version_command_failed")},
      // Root may not run a file without any execute bit either; hermes-agent is then not tried.
      {"hermes not executable", {{"hermes", "echo 0.13.0"}, {"hermes-agent", "echo 0.13.0"}},
       record("false", "null", "null", "null", "null", "false", "version_probe_error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the programs of the case before; a leftover hermes would be picked ahead of
    // hermes-agent.
    for (const auto& entry : fs::directory_iterator(bin_.path())) fs::remove(entry.path());
    for (const auto& [name, body] : c.programs) {
      // The one case that needs mode 0644 is found by its label. Changing the label only in the
      // table would make that script runnable and the case fail.
      const bool blocked = std::string(c.label) == "hermes not executable" && name == "hermes";
      program(name, body, blocked ? fs::perms(0644) : fs::perms(0755));
    }
    EXPECT_EQ(probe_text(), c.expected);
  }
}

TEST_F(HostProbes, ChildPastTheLimitIsKilledAndReaped) {
  const fs::path pid_file = bin_.path() / "pid";
  // exec turns the shell into the sleep, so the id written by $$ is that of the process still
  // running at the limit. Without it, the sleep would be a second process that the file does not
  // name.
  program("hermes", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 30");
  EXPECT_EQ(probe_text(100ms), record("false", "null", "null", "null", "null", "false", "version_probe_error"));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  // Stays 0 when the child wrote no id, and kill with 0 would address the test's own process group
  // instead of the child.
  ASSERT_GT(pid, 0);
  // Reaped, not only killed: no process (zombie included) is left under that id.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Tells "no such process" from a refused permission, for which kill returns -1 as well.
  EXPECT_EQ(errno, ESRCH);

  // The children see only the search path they are given, so the sleeps are named in full.
  // A capability command past the limit leaves that capability undetermined.
  program("hermes", "[ \"$1\" = kanban ] && exec /bin/sleep 30\n" + hermes_script("echo 0.13.0", 0, "goal"));
  // Only kanban is null: help is still asked after the time-out and gives goal as true. The host
  // stays detected, unlike above, where the version command itself ran out of time.
  EXPECT_EQ(probe_text(100ms), record("true", R"("0.13.0")", "null", "null", "true", "false",
                                      "capability_probe_failed_treat_as_v012_baseline"));
}

TEST_F(HostProbes, CacheStartsChildrenOnceWithinSixtySeconds) {
  program("hermes", hermes_script("echo 0.13.0", 0, "goal"));
  HermesProber prober(config());
  const auto first = test::block_on(runtime_, prober.probe());
  // One child each for the version, kanban and help commands.
  EXPECT_EQ(prober.children_started(), 3u);
  program("hermes", "echo 0.12.0");  // a new answer the cache must not see yet
  clock_.advance(10s);
  EXPECT_EQ(test::block_on(runtime_, prober.probe()), first);
  // Now 10 + 49 = 59 s after the first probe, just inside the limit.
  clock_.advance(49s);
  EXPECT_EQ(test::block_on(runtime_, prober.probe()), first);
  EXPECT_EQ(prober.children_started(), 3u);
  // At 61 s the entry has expired. Its age counts from the first probe: had the read at 59 s
  // renewed it, the old answer would still be returned here.
  clock_.advance(2s);
  EXPECT_EQ(test::block_on(runtime_, prober.probe()).probe_status, "detected_v012_baseline");
  // Just one more child, because the new script answers 0.12.0 and the capability commands are
  // then skipped.
  EXPECT_EQ(prober.children_started(), 4u);
}

TEST_F(HostProbes, VersionAndTagRules) {
  const struct {
    const char* text;
    const char* version;  // "" for none
    const char* tag;
  } cases[] = {
      {"Hermes Agent v2026.5.7 (0.12.4)", "0.12.4", "v2026.5.7"},
      {"vv0.13.2-rc1", "0.13.2", ""},
      {"2026.5.7 then 1.2.3.4", "1.2.3", ""},
      {"v2026.5.7-rc1 v2026.5 v26.5.7", "26.5.7", ""},
      {"x v2026..", "", "v2026.."},
      {"0.13", "", ""},
      {"版本0.13.1）", "0.13.1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_hermes_version(c.text).value_or(""), c.version);
    EXPECT_EQ(find_hermes_release_tag(c.text).value_or(""), c.tag);
  }
  // Every 0.12 patch level still counts as v0.12, so 0.12.9 is not newer and 0.13.0 is. A text
  // with a missing part, such as 0..1, answers false.
  const struct {
    const char* version;
    bool newer;
  } newer[] = {{"0.12.9", false}, {"0.13.0", true}, {"1.0.0", true}, {"0.12", false}, {"0..1", false}};
  for (const auto& c : newer) EXPECT_EQ(is_newer_than_v012(c.version), c.newer) << c.version;
}


TEST_F(HostProbes, ClaudeCodeStatusFollowsTheSettingsFileAndTheInbox) {
  // Nothing has been written yet, so even the .claude directory is missing; that is why writable
  // is 0 here and 1 in the table below.
  EXPECT_EQ(summary(), "settings_missing detected=0 hook=0 writable=0 drain=0");
  const auto p = probe();
  EXPECT_EQ(p.settings_path, settings_.string());
  EXPECT_EQ(p.jsonl_path, inbox_.string());

  // The hook counts only in its place under hooks: the same command used as a top-level key does
  // not. Settings that are not valid JSON are treated like settings without the hook. An inbox
  // alone is enough to detect the host, though the status still says settings_missing.
  const struct {
    const char* settings;  // nullptr: no file
    bool inbox;
    const char* expected;
  } cases[] = {
      {R"({"hooks":{"UserPromptSubmit":[{"hooks":[{"type":"command","command":"(command -v tavrel-zizaru >/dev/null 2>&1 && tavrel-zizaru claude-code-hook 2>/dev/null) || true"}]}]}})",
       false, "hook_installed detected=1 hook=1 writable=1 drain=0"},
      {R"({"tavrel-zizaru claude-code-hook":1})", false, "settings_present_hook_missing detected=1 hook=0 writable=1 drain=0"},
      {"{not json", false, "settings_present_hook_missing detected=1 hook=0 writable=1 drain=0"},
      {nullptr, true, "settings_missing detected=1 hook=0 writable=1 drain=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Removing a file that does not exist is no error, so this also works for the first case. The
    // .claude directory stays once it has been made.
    fs::remove(settings_);
    fs::remove(inbox_);
    if (c.settings != nullptr) write(settings_, c.settings);
    if (c.inbox) write(inbox_, "");
    EXPECT_EQ(summary(), c.expected);
  }
}

TEST_F(HostProbes, ClaudeCodeDrainMarkerWithinSevenDaysCountsAsRecent) {
  // Taken from the manual clock, which does not move during the test, so the case of exactly seven
  // days cannot drift over the edge.
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.system_now().time_since_epoch()).count();
  const std::int64_t day = 86'400'000;
  // Exactly seven days old is still recent, and so is a time in the future. Spaces around the
  // number and a leading plus are accepted. A sign alone, letters, or a number too large for 64
  // bits count as no recent drain.
  const struct {
    std::string marker;
    bool recent;
  } cases[] = {
      {std::to_string(now_ms - 6 * day) + "\n", true}, {std::to_string(now_ms - 8 * day), false},
      {" +" + std::to_string(now_ms - 7 * day) + " ", true}, {std::to_string(now_ms + day), true},
      {"+", false}, {"abc", false}, {"-", false}, {"99999999999999999999", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    // No settings or inbox are written in this test, so the marker is judged without them.
    write(home_.path() / ".claude" / "tavrel-inbox.jsonl.last-drain", c.marker);
    EXPECT_EQ(probe().recent_drain_activity, c.recent);
  }
}

TEST_F(HostProbes, ClaudeCodeInboxDirectoryWritabilityIsReadFromItsPermissionBits) {
  const fs::path dir = home_.path() / "elsewhere";
  fs::create_directories(dir);
  env_["TAVREL_CLAUDE_CODE_JSONL"] = (dir / "inbox.jsonl").string();
  // Mode 0555 has no write bit for anyone. As the bits themselves are read, the answer is false
  // even when the test runs as root, who could still write there.
  fs::permissions(dir, fs::perms(0555));
  EXPECT_FALSE(probe().jsonl_writable);
  fs::permissions(dir, fs::perms(0755));
  EXPECT_TRUE(probe().jsonl_writable);
  EXPECT_EQ(probe().jsonl_path, (dir / "inbox.jsonl").string());
  // Set but empty is treated like unset, so the path falls back to the inbox under HOME.
  env_["TAVREL_CLAUDE_CODE_JSONL"] = "";
  EXPECT_EQ(probe().jsonl_path, inbox_.string());
}

}  // namespace
}  // namespace tavrel::agent::host_adapters
