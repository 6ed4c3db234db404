// The IPC listeners on a real Unix socket and a real loopback TCP port, asked by curl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <regex>
#include <thread>

#include "agent/services/state.hpp"
#include "agent/storage/database.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/auth.hpp"
#include "zizaru/ipc.hpp"

namespace tavrel::zizaru {
namespace {

using tavrel::testing::run_child;
namespace asio = boost::asio;

// Each call opens a new in-memory database, so no test sees another's rows. The details case below
// relies on that: it expects identity false and 0 contacts.
std::shared_ptr<agent::StateService> memory_state() {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto db = agent::Database::open(":memory:", key);
  EXPECT_TRUE(db);
  return std::make_shared<agent::InMemoryStateService>(*db);
}

// One listener on its own io_context thread, stopped through its token.
class Listener {
 public:
  // The body is called once, during construction, and only hands back the server's task. A lambda
  // passed here is not itself a coroutine, so its captures are read before the constructor
  // returns.
  template <class Body>
  explicit Listener(Body body) {
    // Spawned before the thread starts, because run() returns at once on a context that has no
    // work.
    base::spawn_task(io_.get_executor(), body(token_), "listener");
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listener() { stop(); }
  // Cancels from the caller's thread, then waits until run() has no work left, so the server task
  // has ended when this returns. The joinable() check lets the destructor follow an explicit stop.
  void stop() {
    token_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context io_;
  base::CancellationToken token_;
  std::thread thread_;
};

struct Reply {
  std::string status, body;
};

// curl with the raw path (no dot-segment handling), status on the last line.
Reply curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--path-as-is", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_child(argv);
  // The last newline is the one the write-out added, since a body may hold its own.
  // "missing/invalid bearer\n\n401" gives status "401" and a body that keeps its newline; an empty
  // body gives "\n404", split at 0.
  const auto nl = r.out.rfind('\n');
  return {r.out.substr(nl + 1), r.out.substr(0, nl)};
}

// Sleeps for about a second in total at most and reports nothing on a timeout; the caller's next
// checks fail instead.
void wait_for(const std::filesystem::path& p) {
  for (int i = 0; i < 200 && !std::filesystem::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also carries the file type: a socket's 0140600 becomes 0600 here.
  return st.st_mode & 0777;
}

TEST(IpcLoopback, UnixSocketRoutesModesAndGracefulStop) {
  test::TempDir dir;
  // Not created here, so the 0700 checked below is the mode the server gave it.
  const auto data = dir.path() / "d";
  const auto sock = data / "ipc.sock";
  ::setenv("TAVREL_METRICS_BEARER", "s3cret", 1);
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  auto router = build_router(memory_state());
  {
    // The end of this block joins the listener, so the checks after it see a finished shutdown.
    Listener listener([&](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, data); });
    wait_for(sock);
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    const std::string u = "--unix-socket";
    struct Case {
      std::vector<std::string> args;
      std::string status, body_prefix;
      bool exact;
    };
    // Over the socket an unknown path gets 404 without any token, and only the metrics route asks
    // for a bearer. Its scheme word is case-sensitive: "bearer" with the right secret still gets
    // 401.
    const Case cases[] = {
        {{u, sock.string(), "http://l/healthz"}, "200", "ok", true},
        {{u, sock.string(), "http://l/healthz/details"}, "200",
         R"({"status":"ok","identity":false,"contacts":0,"connection":"Disconnected","version":"0.1.22","onboarding_stage":"installed","relay_node_id":null})",
         true},
        {{u, sock.string(), "-H", "Authorization: Bearer s3cret", "http://l/metrics"}, "200", "# HELP tavrel_zizaru_contacts",
         false},
        {{u, sock.string(), "-H", "Authorization: bearer s3cret", "http://l/metrics"}, "401", "missing/invalid bearer\n",
         true},
        {{u, sock.string(), "http://l/nope"}, "404", "", true},
        {{u, sock.string(), "-X", "POST", "http://l/healthz"}, "405", "", true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.back());
      const Reply r = curl(c.args);
      EXPECT_EQ(r.status, c.status);
      if (c.exact) {
        EXPECT_EQ(r.body, c.body_prefix);
      } else {
        EXPECT_TRUE(r.body.starts_with(c.body_prefix)) << r.body;
      }
    }
    // Two requests on one kept-alive connection.
    const Reply both = curl({u, sock.string(), "http://l/healthz", "http://l/healthz"});
    // curl prints "ok\n200ok\n200"; the split at the last newline leaves the first status inside
    // the body.
    EXPECT_EQ(both.body, "ok\n200ok");  // the write-out follows each URL
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(capture.events_with_message("IPC server starting on UDS (socket 0600, dir 0700)").size(), 1u);
  EXPECT_EQ(capture.events_with_message("IPC server stopped").size(), 1u);
  ::unsetenv("TAVREL_METRICS_BEARER");
}

// Port 0 lets the kernel choose, and the acceptor closes on return so that the listener can bind
// the same number.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(IpcLoopback, TcpGuardSparesOnlyHealthPathsTakenRaw) {
  test::TempDir dir;
  const auto token = generate_ipc_token(dir.path(), read_boot_id());
  ASSERT_TRUE(token) << token.error();
  ::setenv("TAVREL_METRICS_BEARER", token->c_str(), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  auto router = build_router(memory_state());
  Listener listener([&](base::CancellationToken t) { return ipc_tcp_server_task(addr, router, t, dir.path()); });
  const std::string base = "http://" + addr;
  // There is no socket file to wait for over TCP, so a path that needs no token is polled until it
  // answers.
  for (int i = 0; i < 200 && curl({base + "/healthz"}).status != "200"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string unauthorized = R"({"error":{"code":1001,"message":"invalid or missing auth token"}})";
  struct Case {
    std::vector<std::string> args;
    std::string status, body;
  };
  // A 401 comes from the guard, a 404 from the router behind it. The odd health paths pass the
  // guard without a token but match no route, so "/healthz/../metrics" never reaches the metrics.
  const Case cases[] = {
      {{base + "/healthz"}, "200", "ok"},
      {{base + "/metrics"}, "401", unauthorized},
      {{"-H", "Authorization: Bearer wrong", base + "/metrics"}, "401", unauthorized},
      {{base + "/healthz/../metrics"}, "404", ""},
      {{base + "/healthz%2F..%2Fmetrics"}, "404", ""},
      {{base + "/healthzz"}, "404", ""},
      {{base + "/nope"}, "401", unauthorized},
      {{"-H", "Authorization: Bearer " + *token, base + "/nope"}, "404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const Reply r = curl(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // One header has to satisfy both the guard and the metrics route's own check, which works
  // because the environment's bearer was set to this same token.
  const Reply metrics = curl({"-H", "Authorization: Bearer " + *token, base + "/metrics"});
  EXPECT_EQ(metrics.status, "200");
  EXPECT_NE(metrics.body.find("tavrel_zizaru_up 1\n"), std::string::npos);
  ::unsetenv("TAVREL_METRICS_BEARER");
}

TEST(IpcToken, FreshOwnerOnlyTokenAtEveryStartAndAWarningWhenItCannotBeWritten) {
  test::TempDir dir;
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  const auto first = generate_ipc_token(dir.path(), "boot");
  const auto second = generate_ipc_token(dir.path(), "boot");
  ASSERT_TRUE(first && second);
  // The boot id is the same in both calls, so the difference has to come from elsewhere.
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(*second, std::regex("[0-9a-f]{64}")));
  std::ifstream in(dir.path() / "ipc-token");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The second token has replaced the first in the file, with no newline after it.
  EXPECT_EQ(content, *second);
  EXPECT_EQ(mode_of(dir.path() / "ipc-token"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ipc-token.tmp"));

  test::TempDir blocked;
  // A non-empty directory stands in the file's place, which blocks the write even for root, unlike
  // a removed write permission.
  std::filesystem::create_directories(blocked.path() / "ipc-token" / "x");
  const auto refused = generate_ipc_token(blocked.path(), "boot");
  EXPECT_FALSE(refused);
  // The capture also spans the two successful calls, so they must not have logged this warning.
  EXPECT_EQ(capture.events_with_message("failed to generate IPC token").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(blocked.path() / "ipc-token.tmp"));
}

}  // namespace
}  // namespace tavrel::zizaru
