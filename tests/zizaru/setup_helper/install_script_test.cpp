// The install-script runner: which script it finds, how it runs it, and how the script's result,
// exit and diagnostics become the helper's reply.
#include "zizaru/setup_helper/install_script.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/setup_helper/dispatch.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

// A case's layout: an executable in "<root>/bin", the shared location in "<root>/share".
class ScriptRunnerFixture {
 public:
  // The "share" folder is left uncreated on purpose of the lookup tests: until a test calls
  // write_script, no install.sh exists anywhere under the root. The environment holds just PATH
  // and HOME, so what the script sees does not depend on the shell that runs the tests.
  ScriptRunnerFixture() {
    fs::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "tavrel-zizaru") << "copied binary";
    paths_.install_script = dir_ / "share" / "install.sh";
    paths_.env = test::env_of({{"PATH", "/usr/bin:/bin"}, {"HOME", (dir_ / "home").string()}});
    // The path is captured by value, so the callable does not refer back to the fixture. Tests
    // replace this member with one that returns an error to play an executable whose path is
    // unknown.
    paths_.current_exe = [exe = dir_ / "bin" / "tavrel-zizaru"]() -> base::Expected<fs::path, std::string> {
      return exe;
    };
  }

  // Writes a bash script at `path` (its folders created).
  static void write_script(const fs::path& path, const std::string& body) {
    // The file gets no execute permission, so a script written here runs only because the runner
    // hands it to bash; starting it directly would fail.
    fs::create_directories(path.parent_path());
    std::ofstream(path) << body;
  }

  // Runs the script with the fixture's paths and gathers its diagnostics through err_line. The
  // lines add up over several runs of one fixture, as nothing clears them. The 60 second default
  // keeps a slow machine from reaching the limit in tests that are not about time.
  HelperResponse run(const std::vector<std::string>& args = {}, const std::optional<std::string>& profile = {},
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
    InstallScriptOptions options;
    options.time_limit = limit;
    options.err_line = [this](const std::string& line) { err_lines_.push_back(line); };
    return run_install_script(args, profile, paths_, options);
  }

  const fs::path& root() const { return dir_.path(); }
  SetupPaths& paths() { return paths_; }
  const std::vector<std::string>& err_lines() const { return err_lines_; }

 private:
  test::TempDir dir_;
  SetupPaths paths_;
  std::vector<std::string> err_lines_;
};

// One script and the reply it must give. The reply is written without its closing newline, which
// the comparison adds.
struct ScriptResultCase {
  const char* name;
  const char* body;   // the script after "#!/bin/bash"
  const char* reply;  // the whole reply line
};

// Whole reply lines are compared, so a member that should be left out fails the case as surely as
// a wrong value. The three installed statuses give runtime_ready, uninstalled gives
// runtime_not_installed, and failed and version_info carry no setup_state. Members of the wrong
// type are dropped: version 7 and the string "true" do not reach the reply. Statuses are
// case-sensitive, so "Installed" counts as unknown and becomes failed.
TEST(InstallScript, ScriptResultsBecomeReplies) {
  const ScriptResultCase cases[] = {
      {"installed with its version", R"(echo '{"status":"installed","installed_version":"0.1.22"}')",
       R"({"status":"installed","setup_state":"runtime_ready","current_version":"0.1.22"})"},
      {"version only", R"(echo '{"status":"already_installed","version":"0.2.0"}')",
       R"({"status":"already_installed","setup_state":"runtime_ready","current_version":"0.2.0"})"},
      {"installed_version wins", R"(echo '{"status":"installed","version":"0.2.0","installed_version":"0.3.0"}')",
       R"({"status":"installed","setup_state":"runtime_ready","current_version":"0.3.0"})"},
      {"failed keeps message and code, exit ignored",
       "echo '{\"status\":\"failed\",\"message\":\"no disk\",\"code\":\"E7\"}'; exit 4",
       R"({"status":"failed","message":"no disk","code":"E7"})"},
      {"plugin_attempted as a string is left out",
       R"(echo '{"status":"installed_with_warnings","plugin_attempted":"true","plugin_status":"skipped"}')",
       R"({"status":"installed_with_warnings","setup_state":"runtime_ready","plugin_status":"skipped"})"},
      {"plugin members and target version",
       R"(echo '{"status":"version_info","latest_version":"0.9.0","plugin_attempted":false,"plugin_message":"m"}')",
       R"({"status":"version_info","target_version":"0.9.0","plugin_attempted":false,"plugin_message":"m"})"},
      {"uninstalled", R"(echo '  {"status":"uninstalled"}  ')",
       R"({"status":"uninstalled","setup_state":"runtime_not_installed"})"},
      {"unknown status fails with its members", R"(echo '{"status":"Installed","message":"hi","version":7}')",
       R"({"status":"failed","message":"hi"})"},
      {"a result that is no object", R"(echo '["installed"]')", R"({"status":"failed"})"},
      {"nothing printed, exit 3", "exit 3", R"({"status":"failed","message":"install.sh exit 3, output: "})"},
      {"ended by a signal", "kill -KILL $$", R"({"status":"failed","message":"install.sh exit -1, output: "})"},
      {"not JSON", "printf ' half {\\n'; exit 0",
       R"({"status":"failed","message":"install.sh exit 0, output: half {"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case keeps one case's script and folders from reaching the next.
    ScriptRunnerFixture fixture;
    ScriptRunnerFixture::write_script(fixture.paths().install_script, std::string("#!/bin/bash\n") + c.body + "\n");
    EXPECT_EQ(reply_line(fixture.run()), std::string(c.reply) + "\n");
  }
}

// Three rules meet in one stderr text: a carriage return before the newline is dropped, a byte
// that is not UTF-8 becomes U+FFFD (EF BF BD), and a last line without a newline is still passed
// on.
TEST(InstallScript, DiagnosticsAreEchoedLineByLineAfterTheRun) {
  ScriptRunnerFixture fixture;
  ScriptRunnerFixture::write_script(
      fixture.paths().install_script,
      "#!/bin/bash\nprintf 'one\\r\\ntwo\\n\\xff three' >&2\necho '{\"status\":\"installed\"}'\n");
  EXPECT_EQ(fixture.run().status, "installed");
  EXPECT_EQ(fixture.err_lines(),
            (std::vector<std::string>{"[install.sh] one", "[install.sh] two", "[install.sh] \xEF\xBF\xBD three"}));
}

// The script records its own path, its arguments and the profile variable. The runner puts
// --machine ahead of the caller's arguments.
TEST(InstallScript, ArgumentsAndProfileReachTheScript) {
  struct ProfileCase {
    std::optional<std::string> profile;
    const char* seen;
  };
  // An empty profile must act like none. The script's expansion uses "-" and not ":-", so it
  // prints <unset> only when the variable is absent; a variable set to an empty text would print
  // nothing and fail the case.
  const ProfileCase cases[] = {{std::string("work"), "work"}, {std::string(), "<unset>"}, {std::nullopt, "<unset>"}};
  for (const auto& c : cases) {
    ScriptRunnerFixture fixture;
    const fs::path record = fixture.root() / "record";
    ScriptRunnerFixture::write_script(fixture.paths().install_script,
                                      "#!/bin/bash\necho \"$0|$*|${TAVREL_OPENCLAW_PROFILE-<unset>}\" > '" +
                                          record.string() + "'\necho '{\"status\":\"installed\"}'\n");
    EXPECT_EQ(fixture.run({"--version", "1.2.3"}, c.profile).status, "installed");
    EXPECT_EQ(testing::read_file(record),
              fixture.paths().install_script.string() + "|--machine --version 1.2.3|" + c.seen + "\n");
  }
}

// The order is beside the executable, then the deploy folder next to bin, then the shared
// location. The test adds them from last to first, so each new script has to win over those
// already there.
TEST(InstallScript, CandidatesAreTriedInOrder) {
  ScriptRunnerFixture fixture;
  const fs::path beside = fixture.root() / "bin" / "install.sh";
  const fs::path deploy = fixture.root() / "deploy" / "install.sh";
  const fs::path shared = fixture.paths().install_script;
  EXPECT_EQ(find_install_script(fixture.paths()), std::nullopt);
  EXPECT_EQ(reply_line(fixture.run()), "{\"status\":\"failed\",\"message\":\"install.sh not found\"}\n");

  ScriptRunnerFixture::write_script(shared, "#!/bin/bash\necho '{\"status\":\"installed\",\"version\":\"1.0\"}'\n");
  EXPECT_EQ(find_install_script(fixture.paths()), shared);
  // A directory of that name is no candidate.
  fs::create_directories(deploy);
  // Both better-placed names are now directories, and the shared file must still be chosen.
  fs::create_directories(beside);
  EXPECT_EQ(find_install_script(fixture.paths()), shared);

  // The empty directory has to go first, or the script could not be written under the same name.
  fs::remove(deploy);
  ScriptRunnerFixture::write_script(deploy, "#!/bin/bash\n");
  // This candidate comes back in canonical form, without "..", while the other two are returned as
  // the paths they were built from.
  EXPECT_EQ(find_install_script(fixture.paths()), fs::canonical(deploy));
  EXPECT_NE(find_install_script(fixture.paths())->string().find("/deploy/install.sh"), std::string::npos);

  fs::remove(beside);
  ScriptRunnerFixture::write_script(beside, "#!/bin/bash\necho '{\"status\":\"installed\",\"version\":\"2.0\"}'\n");
  EXPECT_EQ(find_install_script(fixture.paths()), beside);
  // The two runnable scripts print different versions, so 2.0 proves that the one beside the
  // executable ran and not merely that it was found.
  EXPECT_EQ(fixture.run().current_version, "2.0");

  // Without an executable path only the shared location is tried.
  fixture.paths().current_exe = []() -> base::Expected<fs::path, std::string> {
    return base::unexpected(std::string("no exe"));
  };
  EXPECT_EQ(fixture.run().current_version, "1.0");
}

// Gone, or a zombie waiting for its reaper.
bool install_script_pid_ended(const std::string& pid) {
  // An empty text means the process has no entry in /proc any more.
  const std::string stat = testing::read_file("/proc/" + pid + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the reliable mark. In "4242 (sleep) Z 1" it is at 11, and the state letter is two further on,
  // at 13.
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

// The script leaves one sleep in the background and waits in another, both for 30 seconds. With a
// limit of 1 second, a return within 10 shows that the run was cut short and not waited out.
TEST(InstallScript, ScriptPastItsLimitIsEndedWithItsGroup) {
  ScriptRunnerFixture fixture;
  const fs::path pid_file = fixture.root() / "background.pid";
  ScriptRunnerFixture::write_script(fixture.paths().install_script,
                                    "#!/bin/bash\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nsleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reply_line(fixture.run({}, {}, std::chrono::seconds(1))),
            "{\"status\":\"failed\",\"message\":\"install.sh timed out after 1s\"}\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The script's background child went with its group.
  std::string pid = testing::read_file(pid_file);
  while (!pid.empty() && pid.back() == '\n') pid.pop_back();
  ASSERT_FALSE(pid.empty());
  // The signal and the reaping take effect some time after the runner returns, so the check polls
  // instead of looking once.
  EXPECT_TRUE(testing::eventually([&] { return install_script_pid_ended(pid); }, std::chrono::seconds(5)));
}

TEST(InstallScript, BashThatCannotStartIsReported) {
  ScriptRunnerFixture fixture;
  ScriptRunnerFixture::write_script(fixture.paths().install_script, "#!/bin/bash\n");
  // The script exists but PATH names a folder that was never made, so the lookup succeeds and the
  // failure comes from starting bash. Only the start of the message is compared, since the rest is
  // the system's own error text.
  fixture.paths().env = test::env_of({{"PATH", (fixture.root() / "empty").string()}});
  const auto reply = fixture.run();
  EXPECT_EQ(reply.status, "failed");
  EXPECT_TRUE(reply.message->starts_with("failed to execute install.sh: spawn bash: ")) << *reply.message;
}

// Without the executable's path the install falls to the script; without a script, to the minimal
// mode, which here cannot name the executable either.
TEST(InstallScript, InstallWithoutExecutablePathUsesScriptThenMinimalMode) {
  ScriptRunnerFixture fixture;
  fixture.paths().current_exe = []() -> base::Expected<fs::path, std::string> {
    return base::unexpected(std::string("gone"));
  };
  HelperRequest request;
  request.op = HelperOp::kInstall;
  request.confirm = true;
  request.version = "0.4.0";
  // No script exists yet, so this reply comes from the minimal mode and carries the text of the
  // current_exe error.
  EXPECT_EQ(reply_line(handle_helper_request(request, fixture.paths())),
            "{\"status\":\"failed\",\"message\":\"cannot find binary: gone\"}\n");

  // The script receives --machine, --version and 0.4.0, so $3 is the requested version. Its return
  // in the reply shows that the request's version reached the script.
  ScriptRunnerFixture::write_script(
      fixture.paths().install_script,
      "#!/bin/bash\necho \"{\\\"status\\\":\\\"installed\\\",\\\"version\\\":\\\"$3\\\"}\"\n");
  EXPECT_EQ(reply_line(handle_helper_request(request, fixture.paths())),
            "{\"status\":\"installed\",\"setup_state\":\"runtime_ready\",\"current_version\":\"0.4.0\"}\n");
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
