// The built binary as a daemon: start against the test relay, health and metrics over ipc.sock
// (the exposition checked by promtool), the instance lock against a second daemon, the ordered stop
// on SIGTERM and on Ctrl+C, the TCP guard, a token file that cannot be written, the proxy password
// kept out of the log, the watchdog giving up against a held lock, and a file transfer sent to the
// daemon over IPC started by the daemon itself.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/runtime/runtime.hpp"
#include "ipc-client/lib/call_tool.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_relay.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::eventually;
using tavrel::testing::read_file;
using tavrel::testing::run_child;

// One `tavrel-zizaru` child with its standard streams in files; killed if still running at the end.
class Child : public tavrel::testing::BackgroundChild {
 public:
  Child(const std::filesystem::path& root, std::vector<std::string> args, const std::vector<std::string>& env)
      : BackgroundChild(root, with_binary(std::move(args)), env) {}

 private:
  static std::vector<std::string> with_binary(std::vector<std::string> args) {
    args.insert(args.begin(), TAVREL_ZIZARU_BINARY);
    return args;
  }
};

std::vector<std::string> base_env(const std::filesystem::path& root, const std::string& relay_url) {
  return {"HOME=" + root.string(),
          "TAVREL_DATA_DIR=" + (root / "d").string(),
          "XDG_RUNTIME_DIR=" + root.string(),
          "TAVREL_CLAUDE_CODE_JSONL=" + (root / "inbox.jsonl").string(),
          "TAVREL_RELAY_URL=" + relay_url,
          "TAVREL_MASTER_PASSPHRASE=",
          "TAVREL_METRICS_BEARER=s3cret"};
}

std::string curl(const std::vector<std::string>& args) {
  // A hang guard: a sanitizer build on a loaded machine can take seconds over one answer.
  std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_child(argv).out;
}

std::string uds_get(const std::filesystem::path& sock, const std::string& path, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--unix-socket", sock.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("http://l" + path);
  return curl(args);
}

std::string log_text(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) all += read_file(e.path());
  return all;
}

std::string mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return "missing";
  char buf[8];
  std::snprintf(buf, sizeof buf, "%o", st.st_mode & 0777);
  return buf;
}

bool flock_free(const std::filesystem::path& lock) {
  return run_child({"/usr/bin/flock", "-n", lock.string(), "true"}).status == 0;
}

TEST(DaemonProcess, StartsConnectsAnswersRefusesASecondAndStopsInOrder) {
  test::TempDir dir;
  test::TestRelay relay({.tls = false});
  const auto env = base_env(dir.path(), relay.url());
  const auto data = dir.path() / "d";
  const auto sock = data / "ipc.sock";
  std::string first_token;
  // The first run stops on SIGTERM, the restart on Ctrl+C: the same ordered stop.
  struct Stop {
    int signal;
    const char* line;
  };
  const Stop stops[] = {{SIGTERM, "received SIGTERM"}, {SIGINT, "received Ctrl+C"}};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const Stop& stop = stops[run];
    std::filesystem::remove_all(dir.path() / "log");
    Child daemon(dir.path(), {"serve", "--log-file", (dir.path() / "log" / "zizaru.log").string()}, env);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sock); }, 60s)) << daemon.err();
    ASSERT_TRUE(eventually([&] { return uds_get(sock, "/healthz") == "ok"; }, 60s));
    EXPECT_TRUE(uds_get(sock, "/healthz/details")
                    .starts_with(R"({"status":"ok","identity":true,"contacts":0,"connection":)"));
    EXPECT_TRUE(eventually([&] { return uds_get(sock, "/healthz/details").find(R"("connection":"Connected")") != std::string::npos; }, 60s))
        << uds_get(sock, "/healthz/details");
    const std::string metrics = uds_get(sock, "/metrics", {"-H", "Authorization: Bearer s3cret"});
    EXPECT_NE(metrics.find("tavrel_zizaru_up 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("tavrel_zizaru_version_info{version=\"0.1.22\"} 1\n"), std::string::npos);
    EXPECT_NE(metrics.find("tavrel_zizaru_connection_info{state=\"connected\"} 1\n"), std::string::npos) << metrics;
#ifdef TAVREL_PROMTOOL
    {
      // The exposition as a Prometheus scraper reads it: no complaint at all.
      std::ofstream(dir.path() / "metrics.txt") << metrics;
      const auto checked = run_child(
          {"/bin/sh", "-c", std::string(TAVREL_PROMTOOL) + " check metrics < '" + (dir.path() / "metrics.txt").string() + "'"});
      EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
      EXPECT_EQ(checked.out + checked.err, "") << metrics;
    }
#endif
    EXPECT_EQ(uds_get(sock, "/metrics", {"-H", "Authorization: bearer s3cret", "-o", "/dev/null", "-w", "%{http_code} %{size_download}"}),
              "401 23");
    EXPECT_EQ(mode_of(data), "700");
    EXPECT_EQ(mode_of(data / "ipc-token"), "600");
    EXPECT_EQ(mode_of(sock), "600");
    const std::string token = read_file(data / "ipc-token");
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_NE(token, first_token);
    first_token = token;

    if (run == 0) {
      // A second daemon on the same directory fails at once and leaves the first one serving. The
      // bound only guards against a hang: a loaded machine can take seconds to start the sanitizer build.
      Child second(dir.path(), {"serve"}, env);
      ASSERT_EQ(second.wait(60s), 1) << second.err();
      const std::string err = second.err();
      const auto lock_line = err.find("tavrel-zizaru: another tavrel-zizaru daemon is already running (lock: " +
                                      (data / "zizaru.lock").string() + "). Stop it first: ");
      EXPECT_NE(lock_line, std::string::npos) << err;
      EXPECT_GT(err.find("error: "), lock_line);
      EXPECT_EQ(uds_get(sock, "/healthz"), "ok");
    }

    daemon.signal(stop.signal);
    // In the grace period the lock is still held and another signal, of either kind, changes nothing.
    ASSERT_TRUE(eventually([&] { return log_text(dir.path() / "log").find("initiating graceful shutdown") != std::string::npos; }, 60s));
    EXPECT_FALSE(flock_free(data / "zizaru.lock"));
    daemon.signal(SIGTERM);
    daemon.signal(SIGINT);
    EXPECT_EQ(daemon.wait(60s), 0) << daemon.err();
    const std::string log = log_text(dir.path() / "log");
    EXPECT_EQ(log.find(stops[1 - run].line), std::string::npos) << log;
    std::size_t at = 0;
    for (const char* m : {stop.line, "shutdown signal received", "initiating graceful shutdown",
                          "WAL checkpoint completed", "shutdown complete"}) {
      const auto found = log.find(m, at);
      ASSERT_NE(found, std::string::npos) << m << "\n" << log;
      at = found;
    }
    EXPECT_EQ(log.find("exited unexpectedly"), std::string::npos);
    EXPECT_TRUE(flock_free(data / "zizaru.lock"));
    EXPECT_FALSE(std::filesystem::exists(sock));
    std::error_code ec;
    const auto wal = std::filesystem::file_size(data / "agent.db-wal", ec);
    EXPECT_TRUE(ec || wal == 0) << wal;
  }
}

TEST(DaemonProcess, TcpGuardUnwritableTokenAndProxyPasswordsKeptOutOfTheLog) {
  test::TempDir dir;
  const std::string proxy = "http://u:pw-7f3a@127.0.0.1:3128";
  const std::uint16_t port = static_cast<std::uint16_t>(20000 + (::getpid() % 20000));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool tcp;
    bool token_dir;
  };
  const Case cases[] = {
      {{"--relay-proxy", proxy}, {"TAVREL_IPC_TRANSPORT=tcp", "TAVREL_IPC_ADDR=127.0.0.1:" + std::to_string(port)}, true, false},
      {{}, {"HTTPS_PROXY=" + proxy}, false, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir.path() / "d");
    std::filesystem::remove_all(dir.path() / "log");
    if (c.token_dir) std::filesystem::create_directories(dir.path() / "d" / "ipc-token");
    auto env = base_env(dir.path(), "wss://127.0.0.1:9/ws");
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {"serve", "--log-file", (dir.path() / "log" / "zizaru.log").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child daemon(dir.path(), args, env);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (c.tcp) {
      ASSERT_TRUE(eventually([&] { return curl({base + "/healthz"}) == "ok"; }, 60s)) << daemon.err();
      const std::string denied = curl({"-w", " %{http_code}", base + "/metrics"});
      EXPECT_NE(denied.find("1001"), std::string::npos) << denied;
      EXPECT_NE(denied.find("invalid or missing auth token"), std::string::npos);
      EXPECT_TRUE(denied.ends_with(" 401"));
      for (const char* raw : {"/healthz/../metrics", "/healthz%2F..%2Fmetrics"}) {
        EXPECT_EQ(curl({"--path-as-is", "-o", "/dev/null", "-w", "%{http_code}", base + raw}), "404") << raw;
      }
    } else {
      const auto sock = dir.path() / "d" / "ipc.sock";
      ASSERT_TRUE(eventually([&] { return uds_get(sock, "/healthz") == "ok"; }, 60s)) << daemon.err();
      EXPECT_NE(log_text(dir.path() / "log").find("failed to generate IPC token"), std::string::npos);
    }
    // The IPC server answers before the launch sequence ends and the stop signals are taken over;
    // a SIGTERM sent before then ends the process as the default action does.
    ASSERT_TRUE(eventually([&] { return log_text(dir.path() / "log").find("tavrel-zizaru daemon running") != std::string::npos; }, 60s));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(60s), 0) << daemon.err();
    const std::string log = log_text(dir.path() / "log");
    EXPECT_NE(log.find("V0110-DAEMON-03: proxy active"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-7f3a"), std::string::npos);
    EXPECT_EQ(daemon.err().find("pw-7f3a"), std::string::npos);
  }
}

TEST(DaemonProcess, WatchdogGivesUpAgainstAHeldLock) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "d");
  const std::string lock = (dir.path() / "d" / "zizaru.lock").string();
  // flock and its sleep in a group of their own, away from the test's output: killing the group
  // ends both, so no stray sleep holds the runner's pipe open for a minute.
  const pid_t flock_pid = ::fork();
  if (flock_pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/flock", "flock", lock.c_str(), "sleep", "60", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::setpgid(flock_pid, flock_pid);
  ASSERT_TRUE(eventually([&] { return !flock_free(lock); }, 30s));
  const auto started = std::chrono::steady_clock::now();
  Child daemon(dir.path(), {"serve", "--watchdog"}, base_env(dir.path(), "wss://127.0.0.1:9/ws"));
  const int status = daemon.wait(120s);
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(-flock_pid, SIGKILL);
  ::waitpid(flock_pid, nullptr, 0);
  EXPECT_EQ(status, 1);
  // Four waits of 1, 2, 4 and 8 s between five starts; a fifth wait, or waits doubling from 2 s,
  // would bring it to 30 s or more. The slack above 15 s is for five starts of the sanitizer build
  // on a loaded machine.
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 30s);
  EXPECT_NE(daemon.err().find("error: V019-DAEMON-02: crash loop detected — 5 crashes within 60s. Last error: another "
                              "tavrel-zizaru daemon is already running (lock: " + lock + ")"),
            std::string::npos)
      << daemon.err();
}

// The daemon's start-up gives its core the P2P loop before any tool can run, so a transfer sent to
// it over IPC is started by that loop. A core without one forwards the send to the daemon of its
// data directory: the daemon doing so would call itself again and again, until its rate limit or
// the reply bound ended the chain, and no transfer would start.
TEST(DaemonProcess, StartsATransferSentOverIpcWithItsOwnLoop) {
  test::TempDir dir;
  const auto sock = dir.path() / "d" / "ipc.sock";
  Child daemon(dir.path(), {"serve", "--log-file", (dir.path() / "log" / "zizaru.log").string()},
               base_env(dir.path(), "wss://127.0.0.1:9/ws"));
  ASSERT_TRUE(eventually([&] { return uds_get(sock, "/healthz") == "ok"; }, 60s)) << daemon.err();
  // 256 KiB: the smallest file that asks the loop to connect.
  const auto file = dir.path() / "big.bin";
  std::ofstream(file, std::ios::binary) << std::string(262'144, 'p');

  base::Runtime runtime{1};
  const ipc::IpcEndpoint endpoint = ipc::Uds{sock};
  const ipc::CallLimits limits{.connect = 5s, .reply = 60s};
  auto call = [&](std::string_view name, const nlohmann::ordered_json& arguments) {
    return test::block_on(runtime, ipc::call_tool(endpoint, name, arguments, base::system_clock(), limits));
  };
  auto sent = call("tavrel_transfer_send", {{"contact_id", "c1"}, {"file_path", file.string()}});
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ((*sent)["status"], "initiated") << sent->dump();
  const std::string transfer_id = (*sent).value("transfer_id", "");
  ASSERT_TRUE(std::regex_match(transfer_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << sent->dump();
  // "connecting" is written only after a connect command went to a loop; without one it stays "pending".
  auto status = call("tavrel_transfer_status", {{"transfer_id", transfer_id}});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ((*status)["status"], "connecting") << status->dump();
  auto listed = call("tavrel_transfer_list", {{"contact_id", "c1"}});
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ((*listed)["transfers"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["transfers"][0]["file_size"], 262'144);

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(60s), 0) << daemon.err();
  const std::string log = log_text(dir.path() / "log");
  const auto initiated = log.find("initiated file transfer");
  ASSERT_NE(initiated, std::string::npos) << log;
  EXPECT_EQ(log.find("initiated file transfer", initiated + 1), std::string::npos) << log;
  EXPECT_NE(log.find(transfer_id), std::string::npos) << log;
  for (const char* absent : {"daemon IPC call failed", "queued for later", "P2P connect failed"}) {
    EXPECT_EQ(log.find(absent), std::string::npos) << absent << "\n" << log;
  }
}

}  // namespace
}  // namespace tavrel::zizaru
