// setup-status on a temporary home and data directory per case: listeners of the fake daemon on the
// socket and on loopback TCP, a stale socket, a closed port, and stub systemctl and shasum scripts
// first on the PATH that log their arguments.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/runtime/runtime.hpp"
#include "tests/support/held_lock.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/cli/setup_status.hpp"

namespace tavrel::zizaru {
namespace {
namespace fs = std::filesystem;

// Cases change the fields and files of a world before calling run() or facts(), because seams()
// reads the fields at that call. The member order matters: home, data, stubs and unit_file are
// built from root, and env from home and stubs, and initialisers run in declaration order.
struct SetupWorld {
  test::TempDir root;
  fs::path home = root / "home";
  fs::path data = home / ".tavrel";  // the default data directory: no TAVREL_DATA_DIR
  fs::path stubs = root / "stubs";
  fs::path unit_file = root / "tavrel-zizaru.service";
  // The PATH holds the stub directory alone, so a systemctl or shasum of the host cannot be found
  // and a case has just the tools it stubs. The IPC address names loopback port 1, the closed
  // port, unless a case puts a fake daemon's address there.
  std::map<std::string, std::string> env{{"HOME", home.string()},
                                         {"TAVREL_IPC_ADDR", "127.0.0.1:1"},
                                         {"PATH", stubs.string()}};
  // While this is empty the JSON gives null for binary_path and for binary_sha256.
  std::optional<fs::path> executable;
  std::chrono::milliseconds child_limit = std::chrono::seconds(2);

  SetupWorld() {
    fs::create_directories(home);
    fs::create_directories(stubs);
  }

  // The first data directory source is never created, while the second is the unit file that some
  // cases write. The account lookup yields nothing, so HOME is the one home the command can learn.
  // The executable lambda reads through this, so the world must outlive the seams.
  SetupStatusSeams seams(std::ostream* out) {
    SetupStatusSeams s;
    s.env = test::env_of(env);
    s.data_dir_sources = {root / "no-env-file", unit_file};
    s.executable = [this] { return executable; };
    s.account_home = [] { return std::optional<fs::path>(); };
    s.child_time_limit = child_limit;
    s.out = out;
    return s;
  }

  // The status must be 0 whatever state is reported, so degraded and bypassed installs pass this
  // check too. The stream is declared before the runtime and so outlives it, and it is read after
  // the shutdown.
  std::string run(bool json = true) {
    std::ostringstream out;
    base::Runtime runtime(2);
    const int status = runtime.block_on(run_setup_status(json, seams(&out)));
    runtime.shutdown(std::chrono::seconds(5));
    EXPECT_EQ(status, 0);
    return out.str();
  }

  // The seams are a named object, so they stay alive until block_on has returned the facts. No
  // output stream is given, since the cases look at the fields directly.
  SetupFacts facts() {
    base::Runtime runtime(2);
    SetupStatusSeams s = seams(nullptr);
    SetupFacts f = runtime.block_on(gather_setup_facts(s));
    runtime.shutdown(std::chrono::seconds(5));
    return f;
  }

  // A shell script on the stub PATH that logs its arguments beside itself and runs `body`.
  void stub(const std::string& name, const std::string& body) {
    const fs::path script = stubs / name;
    // The script sets its own PATH because the inherited one may hold stubs only, and a body such
    // as sleep needs the system tools. Logging comes before the body, so a stub that fails or
    // hangs still leaves its arguments. The temporary stream closes at the end of this statement,
    // before anything tries to run the script.
    std::ofstream(script) << "#!/bin/sh\nPATH=/usr/bin:/bin\necho \"$@\" >> '" << (stubs / (name + ".log")).string()
                          << "'\n"
                          << body << "\n";
    // A file made by ofstream has no execute permission, so without this step the stub could not
    // be started.
    fs::permissions(script, fs::perms(0755));
  }
  // Cases that expect no call compare this with an empty string, so a log that was never written
  // has to read as empty.
  std::string stub_log(const std::string& name) { return testing::read_file(stubs / (name + ".log")); }
};

TEST(SetupStatus, FreshMachineGolden) {
  SetupWorld w;
  EXPECT_EQ(w.run(),
            "{\n"
            "  \"state\": \"clean\",\n"
            "  \"security_bypassed\": false,\n"
            "  \"binary_path\": null,\n"
            "  \"binary_sha256\": null,\n"
            "  \"manifest_sha256\": null,\n"
            "  \"sha_match\": null,\n"
            "  \"installed\": false,\n"
            "  \"version\": null,\n"
            "  \"daemon_running\": false,\n"
            "  \"ipc_responding\": false,\n"
            "  \"drift\": false,\n"
            "  \"drift_reason\": null,\n"
            "  \"host\": \"unknown\",\n"
            "  \"suggested_action\": \"call tavrel_setup_install\",\n"
            "  \"push_route_status\": \"not_configured\",\n"
            "  \"setup_status_via_systemctl\": false,\n"
            "  \"schema_version\": \"v0112-adr039\"\n"
            "}\n");
  // The text form drops the drift_reason line when there is no reason, where the JSON keeps the
  // key with null. A missing version becomes n/a.
  EXPECT_EQ(w.run(false),
            "state:          clean\n"
            "daemon_running: false\n"
            "installed:      false\n"
            "version:        n/a\n"
            "drift:          false\n"
            "push_route:     not_configured\n");
  // Asking for the status must leave the disk as it was, even after both output forms have run.
  EXPECT_FALSE(fs::exists(w.data));  // nothing created
}

// The auto-passphrase file alone makes the install count as present. With neither the socket nor
// the TCP address answering, that becomes drift with a reason and a repair hint.
TEST(SetupStatus, InstalledWithoutListenerIsDegradedWithUtf8Action) {
  SetupWorld w;
  fs::create_directories(w.data);
  std::ofstream(w.data / "auto-passphrase") << "p";
  // A hint that is set but empty is reported as an empty host, unlike an unset one, which gives
  // "unknown".
  w.env["TAVREL_HOST_HINT"] = "";
  const std::string out = w.run();
  EXPECT_NE(out.find("\"state\": \"installed_degraded\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"version\": \"0.1.22\""), std::string::npos);
  EXPECT_NE(out.find("\"drift\": true"), std::string::npos);
  EXPECT_NE(out.find("\"drift_reason\": \"daemon_not_listening\""), std::string::npos);
  EXPECT_NE(out.find("\"host\": \"\""), std::string::npos);
  EXPECT_NE(out.find("\"suggested_action\": \"daemon down \xE2\x80\x94 restart via systemctl/launchctl, or call "
                     "tavrel_setup_install with mode='repair'\""),
            std::string::npos)
      << out;
  EXPECT_EQ(w.run(false),
            "state:          installed_degraded\n"
            "daemon_running: false\n"
            "installed:      true\n"
            "version:        0.1.22\n"
            "drift:          true\n"
            "drift_reason:   daemon_not_listening\n"
            "push_route:     not_configured\n");
}

// Either listener is enough by itself: the first world has a dead socket file and a live TCP port,
// the second a live socket and the closed default port.
TEST(SetupStatus, ListenersDecideWhetherTheDaemonRuns) {
  {
    SetupWorld w;
    fs::create_directories(w.data);
    std::ofstream(w.data / "master_key.enc") << "k";
    // The socket file exists but nobody accepts on it, so its mere presence must not count and the
    // TCP address has to decide.
    test::leave_stale_socket(w.data / "ipc.sock");
    test::FakeDaemon tcp;
    w.env["TAVREL_IPC_ADDR"] = tcp.address();
    const SetupFacts f = w.facts();
    EXPECT_TRUE(f.daemon_running);
    EXPECT_TRUE(f.installed);
    EXPECT_EQ(f.state, "installed_healthy");
    EXPECT_FALSE(f.suggested_action.has_value());
    EXPECT_TRUE(tcp.requests().empty());  // nothing is sent
  }
  {
    SetupWorld w;
    fs::create_directories(w.data);
    test::FakeDaemon uds(w.data / "ipc.sock");
    EXPECT_TRUE(w.facts().daemon_running);
  }
}

// The unit counts as active only when systemctl prints active and also exits with 0. The third row
// prints the right word but exits with 1, and so stays clean.
TEST(SetupStatus, SystemdUnitDecidesOnlyWhenActive) {
  const std::pair<std::string, bool> cases[] = {
      {"echo active", true},
      {"echo inactive; exit 3", false},
      {"echo active; exit 1", false},
  };
  for (const auto& [body, active] : cases) {
    SCOPED_TRACE(body);
    SetupWorld w;
    // The unit file has to exist before systemctl is asked at all. The world without it below has
    // a stub that would answer active, yet its log stays empty.
    std::ofstream(w.unit_file) << "[Service]\n";
    w.stub("systemctl", body);
    const SetupFacts f = w.facts();
    EXPECT_EQ(f.installed, active);
    EXPECT_EQ(f.daemon_running, active);
    EXPECT_EQ(f.via_systemctl, active);
    EXPECT_EQ(f.state, active ? "installed_healthy" : "clean");
    EXPECT_EQ(w.stub_log("systemctl"), "is-active tavrel-zizaru\n");
  }
  SetupWorld without_unit;
  without_unit.stub("systemctl", "echo active");
  EXPECT_FALSE(without_unit.facts().installed);
  EXPECT_EQ(without_unit.stub_log("systemctl"), "");
}

TEST(SetupStatus, SystemctlThatHangsIsCutAtTheLimit) {
  SetupWorld w;
  std::ofstream(w.unit_file) << "[Service]\n";
  // The stub would answer active after 10 seconds, but the limit is 200 ms. The 5 second bound
  // leaves room for a slow machine and still fails if the whole sleep is waited for. A cut child
  // counts as not active, hence the clean state.
  w.stub("systemctl", "sleep 10; echo active");
  w.child_limit = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  const SetupFacts f = w.facts();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(f.installed);
  EXPECT_EQ(f.state, "clean");
}

TEST(SetupStatus, BinaryDigestFromShasum) {
  {
    // A missing shasum costs only the digest: the path is still reported, the JSON digest is null
    // and the text form leaves its line out.
    SetupWorld w;  // no shasum on the PATH
    w.executable = w.root / "exe";
    std::ofstream(*w.executable) << "x";
    const std::string out = w.run();
    EXPECT_NE(out.find("\"binary_path\": \"" + w.executable->string() + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"binary_sha256\": null"), std::string::npos) << out;
    EXPECT_EQ(w.run(false).find("binary_sha256:"), std::string::npos);
  }
  // The stub is called with -a, 256 and the path, so $3 is the path. The digest is the first word
  // of the output: "abc123  /some/exe" gives "abc123". A failing exit, empty output or bytes that
  // are not UTF-8 give no digest.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"echo \"abc123  $3\"", "abc123"},
      {"echo \"abc123  $3\"; exit 1", std::nullopt},
      {"true", std::nullopt},
      {"printf '\\377x  y\\n'", std::nullopt},  // not UTF-8
  };
  for (const auto& [body, digest] : cases) {
    SCOPED_TRACE(body);
    SetupWorld w;
    w.executable = w.root / "exe";
    std::ofstream(*w.executable) << "x";
    w.stub("shasum", body);
    const SetupFacts f = w.facts();
    EXPECT_EQ(f.binary_sha256, digest);
    EXPECT_EQ(w.stub_log("shasum"), "-a 256 " + w.executable->string() + "\n");
  }
  // A path that is not valid UTF-8 is left out of the facts, and shasum is not started for it.
  SetupWorld non_utf8;
  non_utf8.executable = non_utf8.root / "exe\xff";
  non_utf8.stub("shasum", "echo abc");
  EXPECT_FALSE(non_utf8.facts().binary_path.has_value());
  EXPECT_EQ(non_utf8.stub_log("shasum"), "");
}

// The bypass marker outranks the degraded state: drift and its reason are still reported, but the
// state and the suggested action speak of the bypass.
TEST(SetupStatus, BypassAndPushRoute) {
  SetupWorld w;
  fs::create_directories(w.data);
  std::ofstream(w.data / "auto-passphrase") << "p";
  std::ofstream(w.data / "SECURITY-BYPASSED.md") << "";
  fs::create_directories(w.home / ".openclaw/tavrel-push-ipc");
  std::ofstream(w.home / ".openclaw/tavrel-push-ipc/hook.js") << "";
  SetupFacts f = w.facts();
  EXPECT_EQ(f.state, "security_bypassed");
  EXPECT_EQ(f.suggested_action,
            "\xE2\x9A\xA0\xEF\xB8\x8F Supply-chain bypass active \xE2\x80\x94 reinstall without --skip-verify");
  EXPECT_EQ(f.push_route_status, "awaiting_first_message");
  EXPECT_EQ(w.run(false),
            "state:          security_bypassed\n"
            "                \xE2\x9A\xA0\xEF\xB8\x8F  SUPPLY-CHAIN BYPASSED \xE2\x80\x94 reinstall without "
            "--skip-verify\n"
            "daemon_running: false\n"
            "installed:      true\n"
            "version:        0.1.22\n"
            "drift:          true\n"
            "drift_reason:   daemon_not_listening\n"
            "push_route:     awaiting_first_message\n");
  // The text in the file does not matter here, and the file takes precedence over the hook that is
  // still in place.
  std::ofstream(w.data / "push-route-status.txt") << "anything";
  EXPECT_EQ(w.facts().push_route_status, "native_push");
}

TEST(SetupStatus, ProxyPasswordAppearsNowhere) {
  SetupWorld w;
  w.env["HTTPS_PROXY"] = "http://u:pw-7f3a@h:3128";
  w.env["TAVREL_HOST_HINT"] = "hermes";
  // Both output forms are searched together. The host check shows that the environment did reach
  // the command, so the absence of the password means something.
  const std::string out = w.run() + w.run(false);
  EXPECT_NE(out.find("\"host\": \"hermes\""), std::string::npos);
  EXPECT_EQ(out.find("pw-7f3a"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::zizaru
