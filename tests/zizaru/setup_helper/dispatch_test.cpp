// The setup-state probe, the dispatch of the operations, the reply of a native outcome and the
// detached minimal daemon.
#include "zizaru/setup_helper/dispatch.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "agent/site_config.hpp"
#include "tests/support/child_process.hpp"
#include "tests/zizaru/setup_helper/helper_fixture.hpp"

namespace tavrel::zizaru::setup_helper {
namespace {
namespace fs = std::filesystem;

using helper_test::HealthResponder;
using helper_test::HelperMachine;

// What run_setup_helper printed and returned.
struct DispatchRun {
  // Starts at -1, a value no test expects, so it cannot pass for a real exit status.
  int status = -1;
  std::string out;
};

DispatchRun dispatch_run(std::string_view request, const SetupPaths& paths) {
  // The helper writes to a FILE*, so a temporary file collects its output without touching the
  // test's own stdout.
  std::FILE* out = std::tmpfile();
  DispatchRun run;
  run.status = run_setup_helper(request, paths, out);
  // Besides going back to the start, this is the repositioning that C requires between writing and
  // reading on the same stream.
  std::rewind(out);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) run.out.append(buffer, n);
  std::fclose(out);
  return run;
}

// Builds the typed request directly, so tests of the operations do not go through the JSON parser.
HelperRequest dispatch_request(HelperOp op, bool confirm) {
  HelperRequest request;
  request.op = op;
  request.confirm = confirm;
  return request;
}

TEST(HelperRequest, InvalidRequestIsAnsweredWithStatusOneAndNothingElse) {
  HelperMachine machine;
  // An agent.db without a passphrase makes a valid request answer pre_release_reset_required.
  // Getting the JSON error instead shows that the request is refused before the setup state has a
  // say.
  helper_test::write_text_file(machine.data_dir() / "agent.db", "");
  // In turn: the operation is missing, it is in the wrong case, confirm is null, confirm is a
  // string, a second value follows the object, and a key is repeated.
  const char* requests[] = {"{}",
                            R"({"op":"Install"})",
                            R"({"op":"install","confirm":null})",
                            R"({"op":"install","confirm":"yes"})",
                            R"({"op":"probe"}{})",
                            R"({"op":"probe","op":"probe"})"};
  for (const char* request : requests) {
    const DispatchRun run = dispatch_run(request, machine.paths());
    EXPECT_EQ(run.status, 1) << request;
    EXPECT_TRUE(run.out.starts_with(R"({"status":"failed","message":"invalid JSON: )")) << run.out;
    EXPECT_TRUE(run.out.ends_with("\"}\n")) << run.out;
  }
  // One message is compared in full. Columns count from one, so column 2 of "{}" is the closing
  // brace, where the missing field is noticed.
  EXPECT_EQ(dispatch_run("{}", machine.paths()).out,
            "{\"status\":\"failed\",\"message\":\"invalid JSON: missing field `op` at line 1 column 2\"}\n");
}

TEST(HelperRequest, ExitStatusFollowsTheReply) {
  HelperMachine machine;
  // An unknown key is ignored even when its value is a nested object, so this request still counts
  // as a valid probe.
  const DispatchRun probe = dispatch_run(R"({"op":"probe","unknown_key":{"x":[1]}})", machine.paths());
  EXPECT_EQ(probe.status, 0);
  EXPECT_EQ(probe.out, "{\"status\":\"runtime_not_installed\",\"message\":\"Tavrel is not set up. Visit " +
                           std::string(agent::kSiteOrigin) +
                           " for installation.\",\"setup_state\":\"runtime_not_installed\"}\n");
  // An operation that fails ends with status 2: an install that finds neither its executable nor an
  // install script, so that the minimal mode cannot start either.
  machine.vars()["PATH"] = "/nonexistent";
  SetupPaths paths = machine.paths();
  // The executable's path comes through a replaceable function, which lets the test make that
  // look-up fail without touching the real program.
  paths.current_exe = []() -> base::Expected<fs::path, std::string> { return base::unexpected(std::string("gone")); };
  const DispatchRun failed = dispatch_run(R"({"op":"install","confirm":true})", paths);
  // Status 2 means the request was understood but the operation failed; status 1 is what the
  // unparsable requests above receive.
  EXPECT_EQ(failed.status, 2);
  EXPECT_TRUE(failed.out.starts_with(R"({"status":"failed",)")) << failed.out;
}

struct SetupStateCase {
  const char* name;
  // The files are created empty in the data directory: the state depends on which names exist, not
  // on what they contain.
  std::vector<std::string> data_files;
  std::map<std::string, std::string> env;
  bool launch_agent;
  const char* state;
};

TEST(SetupState, FilesEnvironmentAndSearchPathDecideTheState) {
  // An empty passphrase counts as none, while an auto-passphrase file counts as one. A key without
  // a database falls through to the search for the program once a passphrase is set. The plist
  // alone is enough for the stopped state.
  const SetupStateCase cases[] = {
      {"agent.db alone", {"agent.db"}, {}, false, "pre_release_reset_required"},
      {"empty passphrase", {"agent.db"}, {{"TAVREL_MASTER_PASSPHRASE", ""}}, false, "pre_release_reset_required"},
      {"master key alone", {"master_key.enc"}, {}, false, "pre_release_reset_required"},
      {"dpapi key alone", {"master.key.dpapi"}, {}, false, "pre_release_reset_required"},
      {"passphrase set", {"agent.db"}, {{"TAVREL_MASTER_PASSPHRASE", "pw"}}, false, "runtime_installed_stopped"},
      {"auto-passphrase", {"agent.db", "auto-passphrase"}, {}, false, "runtime_installed_stopped"},
      {"plist only", {}, {}, true, "runtime_installed_stopped"},
      {"key with passphrase, no db", {"master_key.enc"}, {{"TAVREL_MASTER_PASSPHRASE", "pw"}}, false,
       "bootstrap_available"},
      {"program on PATH", {}, {}, false, "bootstrap_available"},
      {"nothing", {}, {{"PATH", "/nonexistent"}}, false, "runtime_not_installed"},
  };
  for (const auto& c : cases) {
    HelperMachine machine;
    // Every case gets the program, but the last one replaces PATH and so cannot find it. That
    // replacement is the whole difference between bootstrap_available and runtime_not_installed in
    // the final two rows.
    helper_test::write_script(machine.bin() / "tavrel-zizaru", "echo tavrel-zizaru 1.9.0");
    for (const auto& file : c.data_files) helper_test::write_text_file(machine.data_dir() / file, "");
    for (const auto& [name, value] : c.env) machine.vars()[name] = value;
    if (c.launch_agent) {
      helper_test::write_text_file(machine.home() / "Library" / "LaunchAgents" / "com.tavrel.zizaru.plist", "<plist/>");
    }
    const HelperResponse state = probe_setup_state(machine.paths());
    EXPECT_EQ(state.status, c.state) << c.name;
    EXPECT_EQ(state.setup_state, c.state) << c.name;
    // Versions belong to the stopped state only. In the other states of this table both version
    // fields must be empty, even where the program could be found on PATH.
    const bool stopped = state.status == "runtime_installed_stopped";
    EXPECT_EQ(state.detected_versions.has_value(), stopped) << c.name;
    // The expected 1.9.0 is taken from the line the script prints, "tavrel-zizaru 1.9.0", without
    // the program name.
    EXPECT_EQ(state.current_version, stopped ? std::optional<std::string>("1.9.0") : std::nullopt) << c.name;
  }
}

TEST(SetupState, AnsweringDaemonIsReadyWithVersionsAndNoMessage) {
  HelperMachine machine;
  helper_test::write_script(machine.bin() / "tavrel-zizaru", "echo tavrel-zizaru 1.9.0");
  helper_test::write_text_file(machine.data_dir() / "agent.db", "");  // no passphrase: still ready first
  // The responder plays the daemon on the data directory's socket. It has to live until the end of
  // the test, as both the probe and the install request depend on its answers.
  auto responder = HealthResponder::on_unix(machine.data_dir() / "ipc.sock", helper_test::kHealthy);
  HelperResponse state = probe_setup_state(machine.paths());
  // The whole line is compared, which fixes the order of the keys too. An absent message is left
  // out altogether, whereas unknown entries inside detected_versions are written as null.
  EXPECT_EQ(reply_line(state),
            "{\"status\":\"runtime_ready\",\"setup_state\":\"runtime_ready\",\"current_version\":\"1.9.0\","
            "\"detected_versions\":{\"mcp_server_binary\":\"0.0.1-test\",\"path_tavrel_zizaru\":\"1.9.0\","
            "\"running_daemon\":null,\"install_metadata\":null}}\n");

  // Install while running: already installed, whatever confirm says.
  const HelperResponse install = handle_helper_request(dispatch_request(HelperOp::kInstall, false), machine.paths());
  // The request is not confirmed, yet no confirmation is asked for: a running daemon settles the
  // answer first.
  EXPECT_EQ(reply_line(install),
            "{\"status\":\"already_installed\",\"message\":\"Tavrel is already running.\","
            "\"setup_state\":\"runtime_ready\",\"current_version\":\"1.9.0\"}\n");
}

TEST(SetupState, EmptySearchPathEntryFindsTheProgramInTheCurrentDirectory) {
  HelperMachine machine;
  // The script prints no version, and none is needed, since the bootstrap_available reply carries
  // no version field.
  helper_test::write_script(machine.root() / "cwd" / "tavrel-zizaru", "true");
  // The trailing colon leaves an empty last entry, which by POSIX convention means the current
  // directory.
  machine.vars()["PATH"] = "/nonexistent:";
  const fs::path before = fs::current_path();
  fs::current_path(machine.root() / "cwd");
  const HelperResponse state = probe_setup_state(machine.paths());
  // The working directory belongs to the whole process, so it is put back straight after the
  // probe, before the checks and before other tests run.
  fs::current_path(before);
  EXPECT_EQ(reply_line(state),
            "{\"status\":\"bootstrap_available\",\"message\":\"Tavrel can be installed. Would you like to start "
            "now?\",\"setup_state\":\"bootstrap_available\"}\n");
}

TEST(SetupState, PreReleaseDataStopsOnlyTheChangingOperations) {
  HelperMachine machine;
  helper_test::write_text_file(machine.data_dir() / "agent.db", "");
  const SetupPaths paths = machine.paths();
  const std::string reset_line =
      "{\"status\":\"pre_release_reset_required\",\"message\":\"Pre-release data detected. Run `tavrel-zizaru "
      "reset` to start fresh.\",\"setup_state\":\"pre_release_reset_required\"}\n";
  // Every request is confirmed, so a missing confirmation cannot be what holds an operation back.
  // All four share one data directory, and getting the same line each time also shows that the
  // earlier ones left agent.db in place.
  for (HelperOp op : {HelperOp::kProbe, HelperOp::kInstall, HelperOp::kUninstall, HelperOp::kUpgradeApply}) {
    EXPECT_EQ(reply_line(handle_helper_request(dispatch_request(op, true), paths)), reset_line);
  }
  // Only the blocking status is ruled out here; what the upgrade check does answer is left open.
  EXPECT_NE(handle_helper_request(dispatch_request(HelperOp::kUpgradeCheck, true), paths).status,
            "pre_release_reset_required");
}

TEST(SetupState, ConfirmationAndNothingToUninstall) {
  HelperMachine machine;
  // With no program to be found, the state stays runtime_not_installed instead of becoming
  // bootstrap_available.
  machine.vars()["PATH"] = "/nonexistent";
  const std::string not_installed =
      "{\"status\":\"already_uninstalled\",\"message\":\"Tavrel is not installed.\","
      "\"setup_state\":\"runtime_not_installed\"}\n";
  // With nothing to remove, the reply is the same with and without confirmation, so the state is
  // looked at before the confirm flag.
  EXPECT_EQ(reply_line(handle_helper_request(dispatch_request(HelperOp::kUninstall, false), machine.paths())),
            not_installed);
  EXPECT_EQ(reply_line(handle_helper_request(dispatch_request(HelperOp::kUninstall, true), machine.paths())),
            not_installed);
  EXPECT_EQ(reply_line(handle_helper_request(dispatch_request(HelperOp::kInstall, false), machine.paths())),
            "{\"status\":\"requires_confirmation\",\"message\":\"Confirm to install Tavrel.\"}\n");

  // An empty plist is enough to turn the state into runtime_installed_stopped. The same
  // unconfirmed uninstall that was answered with "not installed" above now has to ask.
  helper_test::write_text_file(machine.home() / "Library" / "LaunchAgents" / "com.tavrel.zizaru.plist", "");
  EXPECT_EQ(reply_line(handle_helper_request(dispatch_request(HelperOp::kUninstall, false), machine.paths())),
            "{\"status\":\"requires_confirmation\",\"message\":\"Confirm to uninstall Tavrel. This will remove "
            "your data.\"}\n");
}

TEST(SetupState, NativeOutcomeReplies) {
  struct OutcomeCase {
    NativeOutcome outcome;
    std::optional<std::string> version;
    const char* line;
  };
  // The last field of NativeInstalled decides between a plain install with the daemon running and
  // one with warnings. The path and the code in the first outcome do not appear in its reply. The
  // uninstalled and failed outcomes are given a version as well, and their replies leave it out.
  const OutcomeCase cases[] = {
      {NativeInstalled{{"/h/.openclaw/openclaw.json"}, "TR-1700000000-ABCD", true}, "1.2.3",
       "{\"status\":\"installed\",\"message\":\"Tavrel installed (native). Daemon running.\","
       "\"setup_state\":\"runtime_ready\",\"current_version\":\"1.2.3\",\"plugin_attempted\":false,"
       "\"plugin_status\":\"not_attempted\",\"plugin_message\":\"Plugin management not included in native "
       "install.\"}\n"},
      {NativeInstalled{{}, std::nullopt, false}, std::nullopt,
       "{\"status\":\"installed_with_warnings\",\"message\":\"Tavrel installed (native). Daemon started, may need "
       "a few seconds.\",\"setup_state\":\"runtime_installed_stopped\",\"plugin_attempted\":false,"
       "\"plugin_status\":\"not_attempted\",\"plugin_message\":\"Plugin management not included in native "
       "install.\"}\n"},
      {NativeUninstalled{}, "1.2.3",
       "{\"status\":\"uninstalled\",\"message\":\"Tavrel uninstalled.\",\"setup_state\":\"runtime_not_installed\"}\n"},
      {NativeFailed{"service install failed: launchctl load failed"}, "1.2.3",
       "{\"status\":\"failed\",\"message\":\"service install failed: launchctl load failed\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(reply_line(native_outcome_reply(c.outcome, c.version)), c.line);
}

// The inode of a descriptor's target, as /proc shows it ("pipe:[1234]").
std::string dispatch_fd_target(const fs::path& link) {
  // The error_code overload matters because a descriptor may close between being listed and being
  // read. The result is then an empty string, which neither equals the held pipe nor starts with
  // "pipe:".
  std::error_code error;
  const fs::path target = fs::read_symlink(link, error);
  return error ? std::string() : target.string();
}

TEST(SetupState, MinimalDaemonIsDetachedFromTheCallersDescriptors) {
  HelperMachine machine;
  // A daemon stand-in: records its pid, then listens on the data directory's socket.
  helper_test::write_text_file(
      machine.root() / "daemon" / "tavrel-zizaru",
      "#!/usr/bin/python3\nimport os, socket, sys, time\n"
      "d = os.environ['TAVREL_DATA_DIR']\nos.makedirs(d, exist_ok=True)\n"
      "open(os.path.join(d, 'pid'), 'w').write(str(os.getpid()) + ' ' + sys.argv[1])\n"
      "s = socket.socket(socket.AF_UNIX)\ns.bind(os.path.join(d, 'ipc.sock'))\ns.listen(4)\ntime.sleep(60)\n");
  fs::permissions(machine.root() / "daemon" / "tavrel-zizaru", fs::perms::owner_all);
  SetupPaths paths = machine.paths();
  paths.current_exe = [exe = machine.root() / "daemon" / "tavrel-zizaru"]() -> base::Expected<fs::path, std::string> {
    return exe;
  };
  int held[2];
  ASSERT_EQ(::pipe(held), 0);  // inherited by a careless fork: must not reach the daemon
  // A signal the calling thread blocks must not stay blocked in the daemon.
  sigset_t blocked, previous;
  // A signal mask survives both fork and exec, so a signal blocked in this thread would stay
  // blocked in the daemon unless the launcher clears the mask.
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  // The call has to happen while SIGUSR1 is still blocked; the caller's mask is restored right
  // after it.
  const HelperResponse reply = start_minimal_daemon(paths);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  EXPECT_EQ(reply_line(reply),
            "{\"status\":\"installed\",\"message\":\"Tavrel installed (minimal mode). Daemon running.\","
            "\"setup_state\":\"runtime_ready\"}\n");
  const std::string recorded = helper_test::read_text_file(machine.data_dir() / "pid");
  // std::stoi stops at the first character that is not a digit, so "1234 serve" gives 1234.
  const pid_t pid = std::stoi(recorded);
  EXPECT_TRUE(recorded.ends_with(" serve")) << recorded;
  // Both ends of a pipe show the same inode in /proc, so the name taken from the read end covers
  // the write end too.
  const std::string held_pipe = dispatch_fd_target("/proc/self/fd/" + std::to_string(held[0]));
  EXPECT_NE(::getsid(pid), ::getsid(0));  // a session of its own: no terminal or job control of ours
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(dispatch_fd_target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null");
  }
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    EXPECT_NE(dispatch_fd_target(entry.path()), held_pipe) << entry.path();
    // This is wider than the check before it: a pipe the launcher opened for its own use must not
    // remain in the daemon either.
    EXPECT_FALSE(dispatch_fd_target(entry.path()).starts_with("pipe:")) << entry.path();
  }
  const std::string status = helper_test::read_text_file("/proc/" + std::to_string(pid) + "/status");
  // SigBlk is a hexadecimal mask with signal n at bit n - 1. SIGUSR1 is 10 on common Linux
  // platforms, so an inherited block would show as 0000000000000200.
  EXPECT_NE(status.find("SigBlk:\t0000000000000000\n"), std::string::npos) << status;
  ::close(held[0]);
  ::close(held[1]);
  ::kill(pid, SIGKILL);
  // Signal 0 only tests whether the pid exists. A killed process that has not been reaped still
  // exists, so this waits for the reaping as well as for the death.
  EXPECT_TRUE(testing::eventually([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5)));
}

TEST(SetupState, MinimalDaemonStartFailures) {
  HelperMachine machine;
  SetupPaths paths = machine.paths();
  paths.current_exe = []() -> base::Expected<fs::path, std::string> { return base::unexpected(std::string("gone")); };
  EXPECT_EQ(reply_line(start_minimal_daemon(paths)),
            "{\"status\":\"failed\",\"message\":\"cannot find binary: gone\"}\n");
  // This time the look-up succeeds but the file does not exist, so the error arises only when the
  // program is launched and has to travel back into the reply. The capture by reference relies on
  // machine outliving paths.
  paths.current_exe = [&machine]() -> base::Expected<fs::path, std::string> { return machine.root() / "missing"; };
  EXPECT_EQ(reply_line(start_minimal_daemon(paths)),
            "{\"status\":\"failed\",\"message\":\"failed to start daemon: No such file or directory (os error 2)\"}\n");
}

}  // namespace
}  // namespace tavrel::zizaru::setup_helper
