// The built `serve` asked by curl: the event stream's head and keep-alive, the push hook's routes
// and single follower, and a stop with both streams followed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using tavrel::testing::eventually;
using tavrel::testing::read_file;
using tavrel::testing::run_child;
using Child = tavrel::testing::BackgroundChild;

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The acceptance set-up: a daemon on a temporary home with an unreachable relay.
class IpcProcess : public ::testing::Test {
 protected:
  IpcProcess() {
    env_ = {"HOME=" + dir_.path().string(), "TAVREL_DATA_DIR=" + data().string(),
            "XDG_RUNTIME_DIR=" + dir_.path().string(), "TAVREL_RELAY_URL=wss://127.0.0.1:9",
            "TAVREL_MASTER_PASSPHRASE=", "TAVREL_CLAUDE_CODE_JSONL=" + (dir_.path() / "inbox.jsonl").string()};
  }
  std::filesystem::path data() const { return dir_.path() / "d"; }
  std::filesystem::path sock() const { return data() / "ipc.sock"; }
  std::filesystem::path log_file() const { return dir_.path() / "log" / "zizaru.log"; }

  std::unique_ptr<Child> start_daemon() {
    auto daemon = std::make_unique<Child>(
        dir_.path(), std::vector<std::string>{TAVREL_ZIZARU_BINARY, "serve", "--log-file", log_file().string()}, env_);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(sock()); }, 60s)) << daemon->err();
    EXPECT_TRUE(eventually([&] { return curl({"http://l/healthz"}) == "ok"; }, 60s));
    return daemon;
  }
  std::string bearer() const { return "Authorization: Bearer " + read_file(data() / "ipc-token"); }

  // Bounded by --max-time unless it follows a stream (a follower is killed with its Child).
  std::vector<std::string> curl_args(std::vector<std::string> args, bool bounded = true) const {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--unix-socket", sock().string()};
    if (bounded) argv.insert(argv.end(), {"--max-time", "30"});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::string curl(std::vector<std::string> args) const { return run_child(curl_args(std::move(args))).out; }
  // A curl that follows a stream until it ends, its output in a file.
  std::unique_ptr<Child> follower(std::vector<std::string> args) {
    return std::make_unique<Child>(dir_.path(), curl_args(std::move(args), false));
  }

  test::TempDir dir_;
  std::vector<std::string> env_;
};

TEST_F(IpcProcess, EventStreamHeadAndKeepAlive) {
  auto daemon = start_daemon();
  auto events = follower({"-N", "-D", "-", "http://l/api/v1/events"});
  // The comment comes after 15 quiet seconds of the daemon's real clock.
  ASSERT_TRUE(eventually([&] { return events->out().find("\r\n:\n\n") != std::string::npos ||
                                      events->out().find("\n:\n") != std::string::npos; },
                         40s))
      << events->out();
  std::string head = events->out();
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(head.starts_with("http/1.1 200 ok\r\n")) << head;
  EXPECT_NE(head.find("content-type: text/event-stream\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("cache-control: no-cache\r\n"), std::string::npos) << head;
}

TEST_F(IpcProcess, PushHookRoutesSingleFollowerAndStopWithStreamsOpen) {
  auto daemon = start_daemon();
  EXPECT_EQ(curl({"http://l/v1/push/routes"}),
            R"j({"error":{"code":1001,"message":"push routes bearer auth failed (M1)"}})j");
  EXPECT_EQ(curl({"-H", bearer(), "http://l/v1/push/routes"}), R"({"routes":[]})");
  const std::string json = "Content-Type: application/json";
  EXPECT_EQ(curl({"-H", bearer(), "-H", json, "-d",
                  R"({"proof_code":"TR-PUSH-000000","host":"hermes","platform":"telegram","chat_id":"12345"})",
                  "http://l/v1/push/auto_register"}),
            R"({"status":"invalid_proof"})");
  EXPECT_EQ(curl({"-H", bearer(), "-H", json, "-d", R"({"chat_id":"1","observed_at_ms":1})",
                  "http://l/v1/push/whatsapp_window_ping"}),
            R"j({"error":{"code":4003,"message":"chat_id not registered under host='hermes' active push_route (polish §3.6)"}})j");

  auto hook = follower({"-N", "-H", bearer(), "-A", "tavrel-hermes-hook/2.4.0 linux", "-D", "-",
                        "http://l/v1/push/subscribe"});
  ASSERT_TRUE(eventually([&] { return hook->out().find("200 OK") != std::string::npos; }, 30s));
  EXPECT_NE(curl({"-H", bearer(), "http://l/v1/push/subscribe"}).find(R"("code":4009)"), std::string::npos);
  hook->signal(SIGTERM);
  ASSERT_NE(hook->wait(10s), -1);
  // The departed follower is noticed at once: the next subscribe opens within a second.
  const auto reopened = run_child(curl_args({"-m", "2", "-D", "-", "-o", "/dev/null", "-H", bearer(),
                                             "http://l/v1/push/subscribe"}));
  EXPECT_TRUE(reopened.out.starts_with("HTTP/1.1 200 OK")) << reopened.out;

  // A stop with both streams followed: each curl sees its stream end, the socket goes.
  auto events = follower({"-N", "-D", "-", "http://l/api/v1/events"});
  // The daemon frees the single follower's place when it sees the last one's connection close; on a
  // loaded machine that can come after the next curl asks, which is then refused and ends: ask again.
  const std::vector<std::string> push_args = {"-N", "-D", "-", "-H", bearer(), "http://l/v1/push/subscribe"};
  auto pushes = follower(push_args);
  ASSERT_TRUE(eventually([&] {
    if (pushes->out().find("200 OK") == std::string::npos && !pushes->running()) pushes = follower(push_args);
    return events->out().find("200 OK") != std::string::npos && pushes->out().find("200 OK") != std::string::npos;
  }, 30s)) << pushes->out();
  daemon->signal(SIGTERM);
  EXPECT_EQ(pushes->wait(20s), 0);
  EXPECT_EQ(events->wait(20s), 0);
  EXPECT_EQ(daemon->wait(60s), 0) << daemon->err();
  EXPECT_FALSE(std::filesystem::exists(sock()));
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(log_file().parent_path())) log += read_file(entry.path());
  EXPECT_NE(log.find("IPC server stopped"), std::string::npos) << log;
}

TEST_F(IpcProcess, ToolRoutesTheirRefusalsAndTheTcpGuard) {
  auto daemon = start_daemon();
  const std::string json = "Content-Type: application/json";
  EXPECT_TRUE(curl({"http://l/api/v1/system/status"}).starts_with(R"({"data":)"));
  EXPECT_TRUE(curl({"-H", json, "-d", "{}", "http://l/api/v1/tool/tavrel_status"}).starts_with(R"({"data":)"));
  const auto code = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-o", "/dev/null", "-w", "%{http_code}"});
    return curl(std::move(args));
  };
  EXPECT_EQ(code({"-d", "{}", "http://l/api/v1/tool/tavrel_status"}), "415");
  EXPECT_EQ(code({"-X", "GET", "http://l/api/v1/tool/tavrel_status"}), "405");
  EXPECT_EQ(code({"-H", json, "-d", "{}", "http://l/api/v1/tool/%FF"}), "400");
  EXPECT_EQ(code({"http://l/api/v1/tool/a/b"}), "404");
  EXPECT_EQ(curl({"http://l/healthz"}), "ok");
  // A second daemon on TCP: the guard answers before any route, /healthz passes without a token.
  const std::filesystem::path tcp_data = dir_.path() / "t";
  std::vector<std::string> tcp_env;
  for (const auto& e : env_) {
    if (!e.starts_with("TAVREL_DATA_DIR=")) tcp_env.push_back(e);
  }
  tcp_env.push_back("TAVREL_DATA_DIR=" + tcp_data.string());
  tcp_env.push_back("TAVREL_IPC_TRANSPORT=tcp");
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  tcp_env.push_back("TAVREL_IPC_ADDR=" + addr);
  Child tcp(dir_.path(), {TAVREL_ZIZARU_BINARY, "serve"}, tcp_env);
  const auto tcp_get = [](std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_child(argv).out;
  };
  ASSERT_TRUE(eventually([&] { return tcp_get({"http://" + addr + "/healthz"}) == "ok"; }, 60s)) << tcp.err() << tcp.out();
  EXPECT_EQ(tcp_get({"http://" + addr + "/api/v1/system/status"}),
            R"({"error":{"code":1001,"message":"invalid or missing auth token"}})");
  EXPECT_TRUE(tcp_get({"-H", "Authorization: Bearer " + read_file(tcp_data / "ipc-token"),
                       "http://" + addr + "/api/v1/system/status"})
                  .starts_with(R"({"data":)"));
}

TEST_F(IpcProcess, ToolCallAuditedWithTheIpcSessionType) {
  auto daemon = start_daemon();
  EXPECT_TRUE(curl({"-H", "Content-Type: application/json", "-d", "{}", "http://l/api/v1/tool/tavrel_status"})
                  .starts_with(R"({"data":)"));
  // The daemon's tool front records the call with the session type of this API, committing the row
  // once the answer is out.
  std::string audit;
  EXPECT_TRUE(eventually(
      [&] {
        audit = run_child({TAVREL_ZIZARU_BINARY, "debug", "query",
                           "SELECT session_type FROM tool_audit_log WHERE tool_name='tavrel_status' ORDER BY "
                           "rowid DESC LIMIT 1"},
                          {.extra_env = env_})
                    .out;
        return audit == "session_type\nipc_http\n";
      },
      30s))
      << audit;
}

// The one-shot command finds its route in the daemon: the tool runs there (nothing to repair while
// the relay is merely unreachable, exit 2) and is audited as a call of this API.
TEST_F(IpcProcess, RepairRelayAuthReachesItsRoute) {
  auto daemon = start_daemon();
  const auto repair = run_child({TAVREL_ZIZARU_BINARY, "repair-relay-auth"}, {.extra_env = env_});
  EXPECT_EQ(repair.status, 2) << repair.out << repair.err;
  EXPECT_NE(repair.out.find("not_auth_failed"), std::string::npos) << repair.out;
  std::string audit;
  EXPECT_TRUE(eventually(
      [&] {
        audit = run_child({TAVREL_ZIZARU_BINARY, "debug", "query",
                           "SELECT session_type FROM tool_audit_log WHERE tool_name='tavrel_repair_relay_auth'"},
                          {.extra_env = env_})
                    .out;
        return audit == "session_type\nipc_http\n";
      },
      30s))
      << audit;
}

}  // namespace
}  // namespace tavrel::zizaru
