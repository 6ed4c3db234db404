// The IPC listeners on a real Unix socket and a real loopback TCP port, asked by curl.
#include <gtest/gtest.h>
#include <poll.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"
#include "tests/zizaru/ipc/ipc_test_support.hpp"
#include "tests/zizaru/ipc/test_core.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace tavrel::zizaru {
namespace {

using tavrel::testing::run_child;
using test_ipc::eventually;
using test_ipc::Listener;
using test_ipc::RawClient;
using test_ipc::wait_for_path;
namespace asio = boost::asio;

// The daemon's router over one fresh agent core for the whole program.
Router daemon_router() {
  static test::TestCore core;
  return build_router(core.core, RouterOptions{.data_dir = core.dir()});
}

struct Reply {
  std::string status, body;
};

// curl with the raw path (no dot-segment handling), status on the last line.
Reply curl(std::vector<std::string> args) {
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--path-as-is", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  const auto r = run_child(argv);
  const auto nl = r.out.rfind('\n');
  return {r.out.substr(nl + 1), r.out.substr(0, nl)};
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(IpcLoopback, UnixSocketRoutesModesAndGracefulStop) {
  test::TempDir dir;
  const auto data = dir.path() / "d";
  const auto sock = data / "ipc.sock";
  ::setenv("TAVREL_METRICS_BEARER", "s3cret", 1);
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  auto router = daemon_router();
  {
    Listener listener([&](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, data); });
    wait_for_path(sock);
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_EQ(mode_of(data), 0700u);
    const std::string u = "--unix-socket";
    struct Case {
      std::vector<std::string> args;
      std::string status, body_prefix;
      bool exact;
    };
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
    EXPECT_EQ(both.body, "ok\n200ok");  // the write-out follows each URL
  }
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(capture.events_with_message("IPC server starting on UDS (socket 0600, dir 0700)").size(), 1u);
  EXPECT_EQ(capture.events_with_message("IPC server stopped").size(), 1u);
  ::unsetenv("TAVREL_METRICS_BEARER");
}

TEST(IpcLoopback, StopClosesIdleConnectionsAtOnceAndLetsABusyOneAnswer) {
  test::TempDir dir;
  const auto data = dir.path() / "d";
  const auto sock = data / "ipc.sock";
  auto routes = daemon_router();
  std::atomic<bool> busy{false};
  base::CancellationToken release;
  // "/slow" answers only once released; everything else as the daemon does.
  Router router = [&](const IpcRequest& request) -> asio::awaitable<RouterResult> {
    if (request.target == "/slow") {
      busy = true;
      co_await release.cancelled();
      co_return HttpAnswer{200, "text/plain", "slow"};
    }
    auto answer = routes(request);
    co_return co_await std::move(answer);
  };
  Listener listener([&](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, data); });
  wait_for_path(sock);

  RawClient kept_alive(sock, "GET /healthz HTTP/1.1\r\nHost: l\r\n\r\n");
  ASSERT_TRUE(kept_alive.read_until("\r\n\r\nok")) << kept_alive.received;
  RawClient silent(sock, "");
  RawClient slow(sock, "GET /slow HTTP/1.1\r\nHost: l\r\n\r\n");
  for (int i = 0; i < 6000 && !busy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(busy);

  listener.request_stop();
  // Idle connections, whether after a kept-alive answer or before any request, end at once.
  EXPECT_TRUE(kept_alive.read_until(""));
  EXPECT_TRUE(silent.read_until(""));
  EXPECT_TRUE(silent.received.empty());
  // The busy one is still open, and gets its whole answer, marked as the connection's last.
  EXPECT_FALSE(slow.read_until("slow", std::chrono::milliseconds(100)));
  release.cancel();
  EXPECT_TRUE(slow.read_until(""));
  EXPECT_TRUE(slow.received.starts_with("HTTP/1.1 200 OK\r\n")) << slow.received;
  EXPECT_NE(slow.received.find("Connection: close\r\n"), std::string::npos) << slow.received;
  EXPECT_TRUE(slow.received.ends_with("\r\n\r\nslow")) << slow.received;
  listener.stop();
  EXPECT_FALSE(std::filesystem::exists(sock));
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

bool tcp_accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

TEST(IpcLoopback, TcpGuardSparesOnlyHealthPathsTakenRaw) {
  test::TempDir dir;
  const auto token = generate_ipc_token(dir.path(), read_boot_id());
  ASSERT_TRUE(token) << token.error();
  ::setenv("TAVREL_METRICS_BEARER", token->c_str(), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(free_port());
  auto router = daemon_router();
  Listener listener([&](base::CancellationToken t) { return ipc_tcp_server_task(addr, router, t, dir.path()); });
  const std::string base = "http://" + addr;
  for (int i = 0; i < 200 && curl({base + "/healthz"}).status != "200"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string unauthorized = R"({"error":{"code":1001,"message":"invalid or missing auth token"}})";
  struct Case {
    std::vector<std::string> args;
    std::string status, body;
  };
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
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(std::regex_match(*second, std::regex("[0-9a-f]{64}")));
  std::ifstream in(dir.path() / "ipc-token");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, *second);
  EXPECT_EQ(mode_of(dir.path() / "ipc-token"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ipc-token.tmp"));

  test::TempDir blocked;
  std::filesystem::create_directories(blocked.path() / "ipc-token" / "x");
  const auto refused = generate_ipc_token(blocked.path(), "boot");
  EXPECT_FALSE(refused);
  EXPECT_EQ(capture.events_with_message("failed to generate IPC token").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(blocked.path() / "ipc-token.tmp"));
}

constexpr std::string_view kHealthz = "GET /healthz HTTP/1.1\r\nHost: l\r\n\r\n";

// The directory's events that name the socket, read once the listener answers (so it is set up).
std::vector<std::uint32_t> socket_events(int inotify, std::string_view name) {
  std::vector<std::uint32_t> masks;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    const ssize_t n = ::read(inotify, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
      if (event->len > 0 && std::string_view(event->name) == name) masks.push_back(event->mask);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return masks;
}

// A listener on the Unix socket whose limits run on a manual clock. "/slow" answers once released.
class IpcListener : public ::testing::Test {
 protected:
  void start() {
    listener.emplace([this](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, data, limits); });
    wait_for_path(sock);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));  // the limits' one sleeper
  }
  void TearDown() override { release.cancel(); }

  // Moves the clock, then waits until the limits have looked at the new time: a sleeper that came
  // due has gone, and is back once its round of drops is handed out.
  void advance(std::chrono::seconds d) {
    clock.advance(d);
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));
  }
  std::size_t awaiting_first_byte() const { return limits->timed().awaiting_first_byte; }
  std::size_t in_request() const { return limits->timed().in_request; }
  std::size_t idle() const { return limits->timed().idle; }

  test::TempDir dir;
  const std::filesystem::path data = dir.path() / "d";
  const std::filesystem::path sock = data / "ipc.sock";
  base::ManualClock clock;
  std::shared_ptr<IpcConnectionLimits> limits = std::make_shared<IpcConnectionLimits>(clock);
  Router routes = daemon_router();
  std::atomic<bool> busy{false};
  base::CancellationToken release;
  Router router = [this](const IpcRequest& request) -> asio::awaitable<RouterResult> {
    if (request.target == "/slow") {
      busy = true;
      co_await release.cancelled();
      co_return HttpAnswer{200, "text/plain", "slow"};
    }
    auto answer = routes(request);
    co_return co_await std::move(answer);
  };
  std::optional<Listener> listener;  // last: stopped before anything it uses goes
};

TEST_F(IpcListener, ConnectionThatSendsNothingClosesThirtySecondsAfterItsAccept) {
  start();
  RawClient silent(sock, "");
  ASSERT_TRUE(eventually([&] { return awaiting_first_byte() == 1; }));
  advance(std::chrono::seconds(29));
  EXPECT_EQ(awaiting_first_byte(), 1u);
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(silent.read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(silent.received.empty());
  EXPECT_EQ(awaiting_first_byte(), 0u);
}

TEST_F(IpcListener, RequestHasThirtySecondsFromItsFirstByteThenIsDroppedWithoutAReply) {
  start();
  RawClient client(sock, kHealthz);
  ASSERT_TRUE(client.read_until("\r\n\r\nok")) << client.received;
  advance(std::chrono::seconds(59));  // kept alive between requests, up to a minute

  client.received.clear();
  client.send("GET /healthz HTTP/1.1\r\nHo");
  ASSERT_TRUE(eventually([&] { return in_request() == 1; }));
  advance(std::chrono::seconds(29));
  EXPECT_EQ(in_request(), 1u);
  client.send("st: l\r\n\r\n");
  ASSERT_TRUE(client.read_until("\r\n\r\nok")) << client.received;

  // The next request's time starts at its own first byte.
  client.received.clear();
  client.send("GET /healthz HTTP/1.1\r\n");
  ASSERT_TRUE(eventually([&] { return in_request() == 1; }));
  advance(std::chrono::seconds(29));
  EXPECT_EQ(in_request(), 1u);
  advance(std::chrono::seconds(1));
  EXPECT_TRUE(client.read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(client.received.empty()) << client.received;
  EXPECT_EQ(in_request(), 0u);
}

// An answer takes as long as it takes; the wait for the next request after it is bounded.
TEST_F(IpcListener, LongAnswersAreNotLimitedButTheWaitBetweenRequestsIs) {
  start();
  RawClient idle(sock, kHealthz);
  ASSERT_TRUE(idle.read_until("\r\n\r\nok")) << idle.received;
  RawClient slow(sock, "GET /slow HTTP/1.1\r\nHost: l\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  EXPECT_EQ(awaiting_first_byte() + in_request(), 0u);
  for (int i = 0; i < 10; ++i) advance(std::chrono::seconds(100));
  release.cancel();
  EXPECT_TRUE(slow.read_until("\r\n\r\nslow")) << slow.received;
  idle.received.clear();
  EXPECT_TRUE(idle.read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(idle.received.empty()) << idle.received;
}

TEST_F(IpcListener, IdleConnectionClosesAMinuteAfterItsLastAnswer) {
  start();
  RawClient client(sock, kHealthz);
  ASSERT_TRUE(client.read_until("\r\n\r\nok")) << client.received;
  ASSERT_TRUE(eventually([&] { return idle() == 1; }));
  advance(std::chrono::seconds(30));
  // A request restarts the minute from its answer.
  client.received.clear();
  client.send(kHealthz);
  ASSERT_TRUE(client.read_until("\r\n\r\nok")) << client.received;
  ASSERT_TRUE(eventually([&] { return idle() == 1 && in_request() == 0; }));
  advance(std::chrono::seconds(59));
  EXPECT_EQ(idle(), 1u);
  advance(std::chrono::seconds(1));
  client.received.clear();
  EXPECT_TRUE(client.read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(client.received.empty()) << client.received;
  EXPECT_EQ(idle(), 0u);
}

TEST_F(IpcListener, ThirtyThirdIdleConnectionEndsTheOldestIdle) {
  start();
  // A silent connection is no idle one: it is neither counted nor ended by the idle cap.
  RawClient silent(sock, "");
  std::vector<std::unique_ptr<RawClient>> idle_clients;
  for (std::size_t i = 0; i < IpcConnectionLimits::kMaxIdle + 1; ++i) {
    idle_clients.push_back(std::make_unique<RawClient>(sock, kHealthz));
    ASSERT_TRUE(idle_clients.back()->read_until("\r\n\r\nok")) << idle_clients.back()->received;
    const std::size_t expected = std::min(i + 1, IpcConnectionLimits::kMaxIdle);
    ASSERT_TRUE(eventually([&] { return idle() == expected; })) << i;
  }
  RawClient& oldest = *idle_clients.front();
  oldest.received.clear();
  EXPECT_TRUE(oldest.read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(oldest.received.empty()) << oldest.received;
  EXPECT_EQ(awaiting_first_byte(), 1u);
  for (RawClient* client : {idle_clients[1].get(), idle_clients.back().get(), &silent}) {
    client->received.clear();
    client->send(kHealthz);
    EXPECT_TRUE(client->read_until("\r\n\r\nok", std::chrono::seconds(10))) << client->received;
  }
}

// Fills the process's descriptor table: the soft limit is lowered to a little above the highest
// descriptor in use and every free slot below it is taken. Everything is given back at the end.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest) + 16;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    EXPECT_EQ(errno, EMFILE);
  }
  ~FullDescriptorTable() {
    for (const int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  void free_one() {
    ::close(fillers_.back());
    fillers_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

// With the descriptor table full, a failed accept is tried again only after a pause on the
// listener's clock, 100 ms and then twice as long, and the failure is logged once.
TEST_F(IpcListener, AcceptThatFailsForWantOfDescriptorsIsTriedAgainOnlyAfterAPause) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open descriptors (a pipe to probe memory), so with the table full
  // they report faults of their own; the plain build runs this case.
  GTEST_SKIP() << "a full descriptor table starves the sanitizer runtime";
#endif
  test::WatchedClock watched;
  auto watched_limits = std::make_shared<IpcConnectionLimits>(watched);
  base::log::ScopedCapture capture("tavrel_zizaru=warn");
  Listener paused([&](base::CancellationToken t) { return ipc_uds_server_task(sock, router, t, data, watched_limits); });
  wait_for_path(sock);
  RawClient first(sock, kHealthz);
  ASSERT_TRUE(first.read_until("\r\n\r\nok")) << first.received;

  std::optional<FullDescriptorTable> full(std::in_place);
  full->free_one();  // for the client's own end
  RawClient client(sock, kHealthz);
  ASSERT_TRUE(watched.sleeping_for(std::chrono::milliseconds(100)));
  watched.advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(watched.sleeping_for(std::chrono::milliseconds(200)));
  // Room for the listener's end, taken at the next try and not before, and one more: the kernel
  // takes a descriptor before it looks for a connection, so a full table fails every accept.
  full->free_one();
  full->free_one();
  watched.advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(client.read_until("\r\n\r\nok", std::chrono::seconds(10))) << client.received;
  full.reset();
  const auto logged =
      capture.events_with_message("IPC listener cannot accept connections for lack of resources; pausing between tries");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].field("error"), "Too many open files");
}

// On TCP, a connection that has not shown the token is closed after its answer, the health check's
// included: the second request, sent with the first, is never answered. One that showed it stays.
TEST_F(IpcListener, TcpConnectionWithoutTheTokenIsClosedAfterItsAnswer) {
  test::TempDir tcp_dir;
  const auto token = generate_ipc_token(tcp_dir.path(), "boot");
  ASSERT_TRUE(token) << token.error();
  const std::uint16_t port = free_port();
  Listener tcp([&](base::CancellationToken t) {
    return ipc_tcp_server_task("127.0.0.1:" + std::to_string(port), router, t, tcp_dir.path(), limits);
  });
  ASSERT_TRUE(eventually([&] { return tcp_accepts(port); }));
  const std::string bearer = "Authorization: Bearer " + *token + "\r\n";
  struct Case {
    std::string path;
    std::string headers;
    std::string first_status;
    std::size_t answers;
  };
  const Case cases[] = {
      {"/healthz", "", "200", 1},
      {"/nope", "", "401", 1},
      {"/nope", "Authorization: Bearer wrong\r\n", "401", 1},
      {"/healthz", bearer, "200", 2},
      {"/nope", bearer, "404", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.headers);
    RawClient client(port, "GET " + c.path + " HTTP/1.1\r\nHost: l\r\n" + c.headers + "\r\n" + std::string(kHealthz));
    ASSERT_TRUE(client.read_until("", std::chrono::seconds(10))) << client.received;
    EXPECT_TRUE(client.received.starts_with("HTTP/1.1 " + c.first_status)) << client.received;
    std::size_t answers = 0;
    for (auto at = client.received.find("HTTP/1.1 "); at != std::string::npos;
         at = client.received.find("HTTP/1.1 ", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << client.received;
    // The last answer says that the connection ends with it.
    EXPECT_NE(client.received.rfind("Connection: close\r\n"), std::string::npos) << client.received;
  }
  EXPECT_EQ(idle(), 0u);
}

TEST_F(IpcListener, SocketIsPrivateFromTheFirstMomentItExists) {
  std::filesystem::create_directories(data);
  const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify, 0) << std::strerror(errno);
  ASSERT_GE(::inotify_add_watch(inotify, data.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB), 0) << std::strerror(errno);
  start();
  RawClient client(sock, kHealthz);
  ASSERT_TRUE(client.read_until("\r\n\r\nok")) << client.received;
  // It appeared once, and nothing changed its mode afterwards: the mode it has now is the one it had
  // the first moment it existed.
  std::size_t appeared = 0;
  bool changed = false;
  for (const std::uint32_t mask : socket_events(inotify, "ipc.sock")) {
    if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) ++appeared;
    if ((mask & IN_ATTRIB) != 0) changed = true;
  }
  ::close(inotify);
  EXPECT_EQ(appeared, 1u);
  EXPECT_FALSE(changed) << "its mode was changed after it appeared";
  EXPECT_EQ(mode_of(sock), 0600u);
}

TEST_F(IpcListener, SixtyFifthSilentConnectionEndsTheFirst) {
  start();
  // Connections that have sent a whole request do not count, however long they stay.
  std::vector<std::unique_ptr<RawClient>> answered;
  for (int i = 0; i < 3; ++i) {
    answered.push_back(std::make_unique<RawClient>(sock, kHealthz));
    ASSERT_TRUE(answered.back()->read_until("\r\n\r\nok")) << answered.back()->received;
  }
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 65; ++i) silent.push_back(std::make_unique<RawClient>(sock, ""));
  EXPECT_TRUE(silent.front()->read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(silent.front()->received.empty());
  // The rest, and the answered ones, are still served.
  for (auto* client : {silent[1].get(), silent[64].get(), answered[0].get()}) {
    client->received.clear();
    client->send(kHealthz);
    EXPECT_TRUE(client->read_until("\r\n\r\nok", std::chrono::seconds(10))) << client->received;
  }
}

}  // namespace
}  // namespace tavrel::zizaru
