// The host probes' edges that real hosts meet: a Hermes wrapper whose own child holds the output
// pipes past the limit, the hermes-agent fallback carrying every later command, standard input
// never handed to the children, and the Claude Code probe's home layouts, permission-bit reading
// and read-only behaviour.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/host_adapters/claude_code_probe.hpp"
#include "agent/host_adapters/hermes_probe.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent::host_adapters {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct HermesProbeEdges {
  void script(const std::string& name, const std::string& body) {
    const fs::path path = bin_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
  }
  HermesProbe run(std::chrono::nanoseconds limit = 2s) {
    HermesProber prober(HermesProbeConfig{bin_.path().string(), limit, &clock_});
    return test::block_on(runtime_, prober.probe_uncached());
  }
  std::string read(const fs::path& path) const { return testing::read_file(path); }

  test::TempDir bin_;
  test::TempDir work_;
  base::ManualClock clock_;
  base::Runtime runtime_{2};
};

std::string hermesedge_json(const HermesProbe& probe) { return to_json(probe).dump(); }

// A wrapper that keeps the pipes open through a child of its own is ended with its whole group at
// the 2 s limit: the probe answers within 3 s and no sleep is left behind.
TEST(HermesProbe, WrapperWhoseChildHoldsThePipesIsEndedWithItsGroup) {
  test::TempDir bin;
  test::TempDir work;
  const fs::path pid_file = work / "sleep.pid";
  {
    std::ofstream(bin / "hermes") << "#!/bin/sh\n/bin/sh -c 'echo $$ > \"" << pid_file.string()
                                  << "\"; exec /bin/sleep 10'\necho 0.13.0\n";
  }
  fs::permissions(bin / "hermes", fs::perms(0755));
  base::ManualClock clock;
  base::Runtime runtime{2};
  HermesProber prober(HermesProbeConfig{bin.path().string(), 2s, &clock});
  const auto started = std::chrono::steady_clock::now();
  const HermesProbe probe = test::block_on(runtime, prober.probe_uncached());
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(probe.probe_status, "version_probe_error");
  EXPECT_FALSE(probe.host_detected);
  EXPECT_LT(took, 8s);  // the 2 s limit, not the grandchild's 10 s sleep; room for a loaded machine
  pid_t sleep_pid = 0;
  std::ifstream(pid_file) >> sleep_pid;
  ASSERT_GT(sleep_pid, 0);
  // The grandchild was killed: gone, or a zombie left for whoever inherited it to reap.
  const auto sleep_ended = [&] {
    std::ifstream stat("/proc/" + std::to_string(sleep_pid) + "/stat");
    std::string pid_field, comm, state;
    if (!(stat >> pid_field >> comm >> state)) return true;
    return state == "Z";
  };
  EXPECT_TRUE(testing::eventually(sleep_ended, 1000ms)) << "sleep " << sleep_pid << " is still running";
}

// With hermes missing, hermes-agent answers the version and is the one asked for both help texts.
TEST(HermesProbe, FallbackNameCarriesEveryLaterCommand) {
  HermesProbeEdges f;
  const fs::path calls = f.work_ / "calls";
  f.script("hermes-agent", "echo \"$*\" >> '" + calls.string() +
                             "'\n"
                             "case \"$1\" in --version) echo 'Hermes Agent 0.14.2' ;; kanban) exit 0 ;; --help) echo "
                             "'use /goal' ;; esac");
  EXPECT_EQ(hermesedge_json(f.run()),
            R"({"host_detected":true,"host_version":"0.14.2","host_release_tag":null,"kanban_supported":true,)"
            R"("goal_supported":true,"workflow_mode":"off","workflow_available_but_disabled":true,)"
            R"("probe_status":"detected"})");
  EXPECT_EQ(f.read(calls), "--version\nkanban --help\n--help\n");
}

// The children read /dev/null, never the caller's standard input (inside mcp-server that is the
// JSON-RPC pipe a child could swallow).
TEST(HermesProbe, ChildrenNeverInheritStandardInput) {
  HermesProbeEdges f;
  f.script("hermes", "[ \"$(/usr/bin/readlink /proc/$$/fd/0)\" = /dev/null ] && echo 0.13.0 || echo 0.12.0");
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int saved_stdin = ::dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(::dup2(pipe_fds[0], 0), 0);
  const HermesProbe probe = f.run();
  ::dup2(saved_stdin, 0);
  ::close(saved_stdin);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(probe.host_version.value_or("none"), "0.13.0");
}

TEST(HermesProbe, BinaryMissingRecord) {
  HermesProbeEdges f;
  EXPECT_EQ(hermesedge_json(f.run()),
            R"({"host_detected":false,"host_version":null,"host_release_tag":null,"kanban_supported":null,)"
            R"("goal_supported":null,"workflow_mode":"off","workflow_available_but_disabled":false,)"
            R"("probe_status":"binary_missing"})");
}

// --- Claude Code -------------------------------------------------------------------------------

struct ClaudeCodeProbeEdges {
  test::TempDir root;
  std::map<std::string, std::string> env;
  std::optional<fs::path> account_home;
  base::ManualClock clock;

  ClaudeCodeProbe probe() {
    ClaudeCodeProbeSources sources;
    sources.env = [this](const char* name) -> std::optional<std::string> {
      const auto found = env.find(name);
      return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    sources.account_home = [this] { return account_home; };
    sources.clock = &clock;
    return probe_claude_code(sources);
  }
};

// Where the probe looks: HOME when set and not empty, else the account's home, else "."; the
// inbox may be moved by TAVREL_CLAUDE_CODE_JSONL (when not empty), the settings file never.
TEST(ClaudeCodeProbe, HomeLayoutTable) {
  ClaudeCodeProbeEdges f;
  const std::string home = (f.root / "home").string();
  const std::string account = (f.root / "account").string();
  const struct {
    const char* label;
    std::optional<std::string> home_var;
    std::optional<std::string> account_home;
    std::optional<std::string> jsonl_var;
    std::string settings;
    std::string jsonl;
  } cases[] = {
      {"HOME", home, account, std::nullopt, home + "/.claude/settings.json", home + "/.claude/tavrel-inbox.jsonl"},
      {"empty HOME", "", account, std::nullopt, account + "/.claude/settings.json",
       account + "/.claude/tavrel-inbox.jsonl"},
      {"no home at all", std::nullopt, std::nullopt, std::nullopt, "./.claude/settings.json",
       "./.claude/tavrel-inbox.jsonl"},
      {"inbox moved", home, account, "/var/x/in.jsonl", home + "/.claude/settings.json", "/var/x/in.jsonl"},
      {"empty inbox variable", home, account, "", home + "/.claude/settings.json",
       home + "/.claude/tavrel-inbox.jsonl"},
      {"non-UTF-8 home", std::string("/h\xff"), std::nullopt, std::nullopt, "/h\xef\xbf\xbd/.claude/settings.json",
       "/h\xef\xbf\xbd/.claude/tavrel-inbox.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    f.env.clear();
    if (c.home_var) f.env["HOME"] = *c.home_var;
    if (c.jsonl_var) f.env["TAVREL_CLAUDE_CODE_JSONL"] = *c.jsonl_var;
    f.account_home = c.account_home ? std::optional<fs::path>(*c.account_home) : std::nullopt;
    const ClaudeCodeProbe p = f.probe();
    EXPECT_EQ(p.settings_path, c.settings);
    EXPECT_EQ(p.jsonl_path, c.jsonl);
  }
}

// Only permission bits are read for a missing inbox's directory (root would pass any access
// test); an existing inbox must really open for appending, which a directory in its place does not.
TEST(ClaudeCodeProbe, InboxWritabilityTable) {
  ClaudeCodeProbeEdges f;
  f.env["HOME"] = (f.root / "home").string();
  const fs::path dir = f.root / "elsewhere";
  const fs::path inbox = dir / "in.jsonl";
  f.env["TAVREL_CLAUDE_CODE_JSONL"] = inbox.string();
  fs::create_directories(dir);
  const struct {
    const char* label;
    fs::perms mode;
    bool other_owner;
    int inbox_kind;  // 0 missing, 1 file, 2 directory
    bool writable;
  } cases[] = {
      {"0555 directory, no inbox", fs::perms(0555), false, 0, false},
      {"0755 directory of another user, no inbox", fs::perms(0755), true, 0, true},
      {"0200 directory, no inbox", fs::perms(0200), false, 0, true},
      {"inbox file", fs::perms(0555), false, 1, true},
      {"inbox is a directory", fs::perms(0755), false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::permissions(dir, fs::perms(0755));
    fs::remove_all(inbox);
    if (c.inbox_kind == 1) std::ofstream(inbox) << "";
    if (c.inbox_kind == 2) fs::create_directory(inbox);
    ASSERT_EQ(::chown(dir.c_str(), c.other_owner ? 65534 : ::getuid(), c.other_owner ? 65534 : ::getgid()), 0);
    fs::permissions(dir, c.mode);
    EXPECT_EQ(f.probe().jsonl_writable, c.writable);
  }
  fs::permissions(dir, fs::perms(0755));
}

// The probe only looks: no inbox, directory or marker appears, and a present inbox keeps its bytes
// and time stamp.
TEST(ClaudeCodeProbe, ProbingChangesNothing) {
  ClaudeCodeProbeEdges f;
  const fs::path home = f.root / "home";
  f.env["HOME"] = home.string();
  fs::create_directories(home);
  (void)f.probe();
  EXPECT_TRUE(fs::is_empty(home));

  fs::create_directories(home / ".claude");
  std::ofstream(home / ".claude/tavrel-inbox.jsonl") << "{\"x\":1}\n";
  const auto stamp = fs::last_write_time(home / ".claude/tavrel-inbox.jsonl");
  const ClaudeCodeProbe p = f.probe();
  EXPECT_TRUE(p.host_detected);
  EXPECT_EQ(p.probe_status, "settings_missing");
  EXPECT_EQ(testing::read_file(home / ".claude/tavrel-inbox.jsonl"), "{\"x\":1}\n");
  EXPECT_EQ(fs::last_write_time(home / ".claude/tavrel-inbox.jsonl"), stamp);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(home / ".claude")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tavrel-inbox.jsonl"});
}

}  // namespace
}  // namespace tavrel::agent::host_adapters
