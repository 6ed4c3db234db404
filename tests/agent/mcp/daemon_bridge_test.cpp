// The daemon event bridge against a FakeDaemon on a real Unix socket or loopback TCP, with its
// output on a real pipe. Time moves only on a manual clock, and only once the bridge is seen
// waiting for the sleep a case is about, so every time rule is checked to the second without
// sleeping.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <nlohmann/json.hpp>

#include "agent/mcp/daemon_bridge.hpp"
#include "agent/mcp/sse_reader.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using test::FakeDaemon;
using test::WatchedClock;
using Reply = test::FakeDaemon::Reply;
using Framing = test::FakeDaemon::Framing;

// The request's method and path, used as the key under which the cases register a FakeDaemon's
// replies. Several replies registered under it are served in order, one per connection, which is
// how the retry cases script successive passes.
constexpr std::string_view kEvents = "GET /api/v1/events";
constexpr std::string_view kUnavailable = "MCP daemon notification bridge unavailable";
constexpr std::string_view kDisconnected = "MCP daemon notification bridge disconnected";
// The whole request expected over the Unix socket, compared byte for byte. It carries no
// Authorization header; over TCP the same three lines are followed by a Bearer line with the
// token.
constexpr std::string_view kUnixRequest =
    "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n";
// Real time, measured on steady_clock and unrelated to the manual clock. It limits how long a
// failing case hangs; the waits that use it return as soon as their condition holds.
constexpr auto kBound = 10s;

// One bridge task over a temporary data directory, its output on a pipe that the case reads.
// FakeDaemons a case declares after its Harness go away first, which ends their connections.
class Harness {
 public:
  // The case reads one end of the pipe and the bridge writes to the other. The write end is closed
  // here right after over_descriptor, so the cases depend on output_ still being able to write
  // after that close.
  Harness() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    output_ = McpOutput::over_descriptor(fds[1], runtime_.executor());
    ::close(fds[1]);
  }
  // The order matters. The task is cancelled and waited for while the runtime can still run it,
  // then the runtime stops, and the read end is closed last so that a late write still finds a
  // reader. A task stuck in a 5 s connect or head limit ends only if the case moves the clock, so
  // otherwise this waits out the bound.
  ~Harness() {
    cancel_.cancel();
    ended();
    runtime_.shutdown(2s);
    ::close(read_fd_);
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  WatchedClock& clock() { return clock_; }
  // May be called while the bridge runs, since the reader given to the task in start() takes the
  // same mutex. A change takes effect when the bridge next asks for the name.
  void set_env(const std::string& name, std::string value) {
    std::lock_guard lock(env_mutex_);
    env_[name] = std::move(value);
  }
  // Replaces the file's former content and writes the bytes untouched, so a case can store invalid
  // UTF-8 or line ends as they are. The temporary stream is closed at the end of the statement, so
  // the token is on disk when this returns.
  void write_token(std::string_view bytes) { std::ofstream(dir() / "ipc-token", std::ios::binary) << bytes; }

  // Starts the first pass at once, on a runtime thread. Routes, token and environment that the
  // first pass needs must therefore be in place before this call.
  void start() {
    // The reader captures this Harness, so the task must not outlive it; the destructor waits for
    // the task for that reason. An unset name gives nullopt, which stays distinct from a name set
    // to an empty value.
    base::EnvReader env = [this](const char* name) -> std::optional<std::string> {
      std::lock_guard lock(env_mutex_);
      const auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    task_ = runtime_.spawn(run_daemon_notification_bridge(dir(), output_, cancel_, clock_, std::move(env)));
  }
  void cancel() { cancel_.cancel(); }
  // Whether the task has ended, waiting up to the bound.
  bool ended() {
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (!task_.is_finished() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return task_.is_finished();
  }
  bool running() const { return !task_.is_finished(); }

  // The next line written to the output, without its "\n"; nothing when none comes within the bound.
  std::optional<std::string> line() {
    // Bytes from the pipe gather in pending_ until it holds a newline. One read may bring several
    // lines: after "a\nb\n" this call returns "a" and leaves "b\n", which the next call returns
    // without touching the pipe.
    const auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
        std::string out = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{read_fd_, POLLIN, 0};
      // A timeout and an interrupted poll both come here; going round again lets the deadline
      // check above decide whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::array<char, 65536> buffer{};
      const ssize_t n = ::read(read_fd_, buffer.data(), buffer.size());
      // End of file or a read error ends the wait early. An unfinished line stays in pending_,
      // where output_empty() still counts it as output.
      if (n <= 0) return std::nullopt;
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  // Nothing written beyond the lines taken.
  bool output_empty() {
    // Looks at this moment only and does not wait, so it says something only after the case has
    // seen a sign that the bridge is past the events in question, such as a later notification or
    // the retry sleep. A part of a line left in pending_ counts as output too.
    pollfd p{read_fd_, POLLIN, 0};
    return pending_.empty() && ::poll(&p, 1, 0) == 0;
  }

  // The bridge's own log events, in order.
  std::vector<base::log::CapturedEvent> logs() const {
    // The capture also takes in other targets that its filter lets through; they are left out here
    // so that indexes and counts refer to the bridge alone.
    std::vector<base::log::CapturedEvent> out;
    for (auto& event : capture_.events()) {
      if (event.target == "tavrel_agent::mcp") out.push_back(std::move(event));
    }
    return out;
  }
  // The `index`-th log event of the bridge, waiting up to the bound for it.
  std::optional<base::log::CapturedEvent> log(std::size_t index) const {
    // Polls because the bridge logs from a runtime thread. The index counts from 0 over the whole
    // life of the Harness, so a second failed pass is found at index 1.
    const auto until = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      auto events = logs();
      if (events.size() > index) return events[index];
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
  }
  // Not narrowed to the bridge's target, so the checks that a token never appears in a log also
  // cover the other captured events.
  std::vector<std::string> all_log_lines() const {
    std::vector<std::string> out;
    for (const auto& event : capture_.events()) out.push_back(event.line());
    return out;
  }

 private:
  // Members are destroyed in reverse order of declaration, so the capture, the directory and the
  // clock outlive the runtime whose task uses them. The debug level is needed because the
  // "unavailable" events are logged at debug.
  base::log::ScopedCapture capture_{"tavrel_agent=debug"};
  test::TempDir dir_;
  WatchedClock clock_;
  base::Runtime runtime_{2};
  int read_fd_ = -1;
  // Bytes already read from the pipe but not yet handed out by line().
  std::string pending_;
  std::shared_ptr<McpOutput> output_;
  base::CancellationToken cancel_;
  std::mutex env_mutex_;
  std::map<std::string, std::string> env_;  // guarded by env_mutex_
  base::TaskHandle task_;
};

// Expects the `index`-th log event of the bridge to be `message` at `level` with `error`.
void expect_log(const Harness& h, std::size_t index, base::log::Level level, std::string_view message,
                const std::string& error) {
  // Waits for the event, so it also serves as a point of synchronisation. A failed ASSERT leaves
  // this helper only; the calling case goes on with its next statement.
  const auto event = h.log(index);
  ASSERT_TRUE(event) << "no log event " << index;
  EXPECT_EQ(event->level, level);
  EXPECT_EQ(event->message, message);
  EXPECT_EQ(event->field("error"), error);
}

// Builds both what the daemon sends and what the notification must contain. The ordered JSON type
// keeps the fields as inserted (type, preview, priority, timestamp), which matters because output
// lines are compared as text. Without a preview the field is absent, not null.
std::string push_body(std::string_view type, std::optional<std::string> preview = std::nullopt) {
  nlohmann::ordered_json body;
  body["type"] = type;
  if (preview) body["preview"] = *preview;
  body["priority"] = "normal";
  body["timestamp"] = 1780000000;
  return body.dump();
}

// The two lines of one forwarded event whose PushParams are written as `body`.
std::vector<std::string> notification_lines(const std::string& body) {
  // The body without its closing brace, so that "_meta" can be added as the last member of the
  // same object: {"type":"system"} becomes {"type":"system","_meta":{...}}. This needs a body with
  // at least one member, or the comma would follow the opening brace. In the first line the object
  // sits under params.data, in the second it is params itself, hence one closing brace fewer.
  const std::string open = body.substr(0, body.size() - 1);
  return {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","logger":"tavrel.push","data":)" +
              open + R"(,"_meta":{"method_source":"standard"}}}})",
          R"({"jsonrpc":"2.0","method":"notifications/tavrel/message","params":)" + open +
              R"(,"_meta":{"method_source":"custom-deprecated"}}})"};
}

// Expects the next lines of the output to be those of `body`.
void expect_notification(Harness& h, const std::string& body) {
  // The standard line must come before the custom one. Lines are taken from the pipe in order, so
  // an unexpected notification ahead of this one shows up here as a mismatch.
  for (const auto& expected : notification_lines(body)) {
    const auto got = h.line();
    ASSERT_TRUE(got) << "no line for " << body;
    EXPECT_EQ(*got, expected);
  }
}

// A TCP port on 127.0.0.1 where nothing listens.
std::uint16_t closed_port() {
  // The address is zeroed, so its port is 0 and bind lets the kernel pick a free one; getsockname
  // then reads it back. The socket never listens and is closed before the number is used, so a
  // connect to it is refused rather than left hanging.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A TCP listener that never accepts and whose queue is full, so that a further connect hangs.
class FullListener {
 public:
  // On Linux a backlog of 0 still admits one completed connection. The filler takes that place:
  // the kernel finishes its handshake without an accept, so this connect returns. A later connect
  // gets no answer and stays pending, which is what the connect limit needs to be tested against.
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 0);  // room for one connection
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), size) != 0) std::abort();
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

// Of the eight events sent, the last two must come out. Output keeps the order of the stream, so
// reading friend_request first proves that the six before it were dropped, and the empty log at
// the end shows that even the one that is not JSON is dropped without a message.
TEST(DaemonEventBridge, UnixSocketEventsBecomeNotifications) {
  Harness h;
  const std::string last = push_body("new_message", "last");
  FakeDaemon daemon(h.dir() / "ipc.sock");
  daemon.route(std::string(kEvents),
               Reply::event_stream()
                   .event("system", R"({"type":"lagged","skipped":3})")
                   .body("data: " + push_body("new_message", "data without a name") + "\n\n")
                   .event("push", push_body("mobile_heartbeat"))
                   .event("push", push_body("mobile_degraded"))
                   .event("push", push_body("mobile_refresh"))
                   .event("push", "not json")
                   // One object over two data lines: the rests are joined without a separator.
                   .body("event: push\r\ndata: {\"type\":\"friend_request\",\"preview\":\"hello \r\n"
                         "data:    world\",\"priority\":\"normal\",\"timestamp\":1780000000}\r\n"
                         "id: 7\nretry: 10\nDATA: ignored\n: comment\n\n")
                   .event("new_message", last)  // the name is not compared
                   .silence());
  h.start();
  // The preview is cut between "hello " and "   world" on two data lines. The blank at the end of
  // the first and those at the start of the second are trimmed before joining, which gives
  // "helloworld". The line starting with "DATA:" adds nothing, as field names are case-sensitive.
  expect_notification(h, push_body("friend_request", "helloworld"));
  expect_notification(h, last);
  EXPECT_TRUE(h.output_empty());
  ASSERT_TRUE(daemon.wait_for_requests(1));
  EXPECT_EQ(daemon.requests()[0].text(), kUnixRequest);
  EXPECT_TRUE(h.logs().empty());
}

TEST(DaemonEventBridge, EveryForwardedKind) {
  Harness h;
  FakeDaemon daemon(h.dir() / "ipc.sock");
  const char* forwarded[] = {"new_message", "friend_request", "group_message", "system", "unread_summary"};
  Reply reply = Reply::event_stream();
  // The call changes the reply it is made on, so its result can be dropped here. The events are
  // queued in array order, which the loop of expectations below relies on.
  for (const char* kind : forwarded) reply.event("push", push_body(kind, kind));
  daemon.route(std::string(kEvents), reply.silence());
  h.start();
  for (const char* kind : forwarded) expect_notification(h, push_body(kind, kind));
}

// Both daemons offer the same event, so the notification alone does not tell which one was used;
// the request text and the connection count of the other daemon do.
TEST(DaemonEventBridge, TransportChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> transport;
    bool socket_exists;
    bool expect_tcp;
  };
  // TCP is chosen when the variable is exactly "tcp" or when no socket file exists. "TCP" in
  // capitals does not match, so with a socket file present the Unix socket is still used.
  const Case cases[] = {
      {"socket, no transport set", std::nullopt, true, false},
      {"socket, transport tcp", "tcp", true, true},
      {"socket, transport TCP in capitals", "TCP", true, false},
      {"no socket", std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.write_token("tok-123\n");
    const std::string body = push_body("new_message", "hi");
    FakeDaemon tcp;
    tcp.route(std::string(kEvents), Reply::event_stream().event("push", body).silence());
    h.set_env("TAVREL_IPC_ADDR", tcp.address());
    if (c.transport) h.set_env("TAVREL_IPC_TRANSPORT", *c.transport);
    // Optional so that ipc.sock is there only in the cases that ask for it, since its mere
    // presence decides the transport.
    std::optional<FakeDaemon> unix_daemon;
    if (c.socket_exists) {
      unix_daemon.emplace(h.dir() / "ipc.sock");
      unix_daemon->route(std::string(kEvents), Reply::event_stream().event("push", body).silence());
    }
    h.start();
    expect_notification(h, body);
    const FakeDaemon& used = c.expect_tcp ? tcp : *unix_daemon;
    ASSERT_TRUE(used.wait_for_requests(1));
    // The stored token is "tok-123\n" but the header must hold "tok-123": a line end kept from the
    // file would break the request's header block.
    EXPECT_EQ(used.requests()[0].text(),
              c.expect_tcp ? "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"
                             "Authorization: Bearer tok-123\r\n\r\n"
                           : std::string(kUnixRequest));
    if (c.expect_tcp && unix_daemon) {
      EXPECT_EQ(unix_daemon->connections(), 0u);
    }
    if (!c.expect_tcp) {
      EXPECT_EQ(tcp.connections(), 0u);
    }
    for (const auto& line : h.all_log_lines()) EXPECT_EQ(line.find("tok-123"), std::string::npos) << line;
  }
}

TEST(DaemonEventBridge, NothingInTheDirectoryRetriesEveryThirtySeconds) {
  Harness h;
  h.start();
  const std::string error =
      "cannot read IPC token at " + (h.dir() / "ipc-token").string() + ": No such file or directory (os error 2)";
  expect_log(h, 0, base::log::Level::kDebug, kUnavailable, error);
  // The sleep must be seen before the clock is moved. If the clock moved first, the bridge would
  // start its 30 s from the later time and the following steps would wait for a retry that is not
  // due.
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  // 29 of the 30 seconds leave 1 s to sleep, so there must still be a single log event; the
  // further second makes the retry due. This shows that the wait is neither shorter nor longer
  // than 30 s.
  h.clock().advance(29s);
  ASSERT_TRUE(h.clock().sleeping_for(1s));
  EXPECT_EQ(h.logs().size(), 1u);
  h.clock().advance(1s);
  expect_log(h, 1, base::log::Level::kDebug, kUnavailable, error);
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  h.clock().advance(30s);
  expect_log(h, 2, base::log::Level::kDebug, kUnavailable, error);
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  EXPECT_EQ(h.logs().size(), 3u);
  EXPECT_TRUE(h.output_empty());
}

TEST(DaemonEventBridge, TokenFile) {
  // One byte over the limit of 4096.
  const std::string large(4097, 'a');
  struct Case {
    const char* name;
    std::function<void(Harness&)> prepare;
    std::string error;  // "{}" stands for the token file's path; empty when the bridge connects
  };
  // The ideographic space U+3000 counts as whitespace, both in a file with nothing else and around
  // a token. A file of whitespace gives the same error as an empty one, because the check for
  // emptiness comes after trimming.
  const Case cases[] = {
      {"a directory named ipc-token", [](Harness& h) { std::filesystem::create_directory(h.dir() / "ipc-token"); },
       "cannot read IPC token at {}: Is a directory (os error 21)"},
      {"whitespace only", [](Harness& h) { h.write_token(" \n\t\u3000\r\n"); }, "empty IPC token at {}"},
      {"empty", [](Harness& h) { h.write_token(""); }, "empty IPC token at {}"},
      {"not UTF-8", [](Harness& h) { h.write_token("\xfftok"); },
       "cannot read IPC token at {}: stream did not contain valid UTF-8"},
      {"too large", [&](Harness& h) { h.write_token(large); },
       "cannot read IPC token at {}: token file larger than 4096 bytes"},
      {"Unicode whitespace around the token", [](Harness& h) { h.write_token("\u3000 tok-9 \n"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.prepare(h);
    FakeDaemon daemon;
    daemon.route(std::string(kEvents), Reply::event_stream().silence());
    h.set_env("TAVREL_IPC_TRANSPORT", "tcp");
    h.set_env("TAVREL_IPC_ADDR", daemon.address());
    h.start();
    // The token is trimmed to "tok-9" on both sides. The request is the proof of success here, and
    // the token must not show in the logs of a successful pass either.
    if (c.error.empty()) {
      ASSERT_TRUE(daemon.wait_for_requests(1));
      EXPECT_TRUE(daemon.requests()[0].head.ends_with("\r\nAuthorization: Bearer tok-9\r\n\r\n"));
      for (const auto& line : h.all_log_lines()) EXPECT_EQ(line.find("tok-9"), std::string::npos) << line;
      continue;
    }
    std::string error = c.error;
    error.replace(error.find("{}"), 2, (h.dir() / "ipc-token").string());
    expect_log(h, 0, base::log::Level::kDebug, kUnavailable, error);
    ASSERT_TRUE(h.clock().sleeping_for(30s));
    // The token is read before any connection is made, so a bad file must leave the daemon
    // untouched.
    EXPECT_EQ(daemon.connections(), 0u);
  }
}

TEST(DaemonEventBridge, ConnectionFailures) {
  const std::string closed = "127.0.0.1:" + std::to_string(closed_port());
  struct Case {
    const char* name;
    std::optional<std::string> address;  // TCP when set, else a socket file nobody listens on
    std::string error;                   // "{}" stands for the socket's path
  };
  // The first three addresses fail before any socket is tried: "localhost" has no port to split
  // off, and 65536 is one more than a 16-bit port can hold. The last two reach the system call and
  // carry its error, 111 being ECONNREFUSED on Linux.
  const Case cases[] = {
      {"no colon", "localhost", "connect localhost: invalid socket address"},
      {"port not a number", "127.0.0.1:http", "connect 127.0.0.1:http: invalid port value"},
      {"port out of range", "127.0.0.1:65536", "connect 127.0.0.1:65536: invalid port value"},
      {"nothing listening", closed, "connect " + closed + ": Connection refused (os error 111)"},
      {"socket file without listener, no fall-back to TCP", std::nullopt,
       "connect {}: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.address) {
      h.write_token("t");
      h.set_env("TAVREL_IPC_ADDR", *c.address);
    } else {
      // Bound and closed: the file stays, nobody accepts.
      boost::asio::io_context io;
      // The temporary acceptor binds, listens and closes within this statement, and closing does
      // not remove the socket file. No token is written on this branch, so a fall-back to TCP
      // would report the missing token instead of the refused connection.
      boost::asio::local::stream_protocol::acceptor(io, boost::asio::local::stream_protocol::endpoint(
                                                           (h.dir() / "ipc.sock").string()));
    }
    h.start();
    std::string error = c.error;
    if (const auto at = error.find("{}"); at != std::string::npos) error.replace(at, 2, (h.dir() / "ipc.sock").string());
    expect_log(h, 0, base::log::Level::kDebug, kUnavailable, error);
    ASSERT_TRUE(h.clock().sleeping_for(30s));
    EXPECT_EQ(h.logs().size(), 1u);
  }
}

TEST(DaemonEventBridge, AddressSplitAtTheLastColonWithoutBrackets) {
  Harness h;
  FakeDaemon daemon;
  daemon.route(std::string(kEvents), Reply::event_stream().silence());
  h.write_token("t");
  // Brackets are normally put around IPv6 addresses. With an IPv4 address inside them the
  // connection can succeed only if they are removed, so the arrival of the request is the proof.
  // The port is what follows the last colon.
  h.set_env("TAVREL_IPC_ADDR", "[127.0.0.1]:" + std::to_string(daemon.port()));
  h.start();
  ASSERT_TRUE(daemon.wait_for_requests(1));
  EXPECT_TRUE(daemon.requests()[0].head.starts_with(
      "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n"));
}

TEST(DaemonEventBridge, RefusedSubscriptionIsRetriedAfterThirtySeconds) {
  Harness h;
  const std::string body = push_body("new_message", "after the retry");
  FakeDaemon daemon(h.dir() / "ipc.sock");
  // The status line ends with a blank that the expected log text does not have, so the line is
  // trimmed before it is reported. The second route answers the retry.
  daemon.route(std::string(kEvents), Reply::canned("HTTP/1.1 401 Unauthorized \r\ncontent-length: 0\r\n\r\n"));
  daemon.route(std::string(kEvents), Reply::event_stream().event("push", body).silence());
  h.start();
  // The connection itself succeeded, so this is a warning with the "disconnected" message;
  // failures up to and including the connect are logged at debug as "unavailable".
  expect_log(h, 0, base::log::Level::kWarn, kDisconnected, "daemon events subscribe failed: HTTP/1.1 401 Unauthorized");
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  EXPECT_EQ(daemon.connections(), 1u);
  h.clock().advance(30s);
  expect_notification(h, body);
  EXPECT_EQ(daemon.connections(), 2u);
  EXPECT_EQ(h.logs().size(), 1u);
}

TEST(DaemonEventBridge, StreamThatEndsIsQuietAndRetried) {
  Harness h;
  const std::string first = push_body("new_message", "first");
  const std::string second = push_body("new_message", "second");
  const std::string third = push_body("new_message", "third");
  FakeDaemon daemon(h.dir() / "ipc.sock");
  // The three passes meet a stream closed by the daemon, one ended by its last chunk, and one that
  // stays open. Neither kind of ending is an error, so nothing is logged, but the bridge still
  // waits the full 30 s before connecting again.
  daemon.route(std::string(kEvents), Reply::event_stream().event("push", first));                     // closes
  daemon.route(std::string(kEvents), Reply::event_stream(Framing::kChunked).event("push", second));  // last chunk
  daemon.route(std::string(kEvents), Reply::event_stream().event("push", third).silence());
  h.start();
  expect_notification(h, first);
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  h.clock().advance(30s);
  expect_notification(h, second);
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  h.clock().advance(30s);
  expect_notification(h, third);
  EXPECT_TRUE(h.logs().empty());
}

TEST(DaemonEventBridge, EnvironmentAndTokenAreReadAgainOnEveryPass) {
  Harness h;
  FakeDaemon first;
  FakeDaemon second;
  first.route(std::string(kEvents), Reply::event_stream());  // ends at once
  second.route(std::string(kEvents), Reply::event_stream().silence());
  h.write_token("one");
  h.set_env("TAVREL_IPC_ADDR", first.address());
  h.start();
  ASSERT_TRUE(first.wait_for_requests(1));
  // The file and the variable are changed while the bridge is known to be asleep between passes,
  // so it cannot read a half-written token or pair the old token with the new address.
  ASSERT_TRUE(h.clock().sleeping_for(30s));
  h.write_token("two");
  h.set_env("TAVREL_IPC_ADDR", second.address());
  h.clock().advance(30s);
  ASSERT_TRUE(second.wait_for_requests(1));
  EXPECT_TRUE(first.requests()[0].head.ends_with("Bearer one\r\n\r\n"));
  EXPECT_TRUE(second.requests()[0].head.ends_with("Bearer two\r\n\r\n"));
}

TEST(DaemonEventBridge, PreviewShortenedToSixtyFourCharacters) {
  // The limit counts characters, not bytes: 65 of these CJK characters take 195 bytes in UTF-8. A
  // preview of 64 passes unchanged; one of 65 is cut to its first 63 plus an ellipsis, which makes
  // 64 again.
  const std::string sixty_four(64, 'p');
  std::string sixty_five_cjk;
  for (int i = 0; i < 65; ++i) sixty_five_cjk += "\u4e2d";
  std::string sixty_three_cjk;
  for (int i = 0; i < 63; ++i) sixty_three_cjk += "\u4e2d";
  Harness h;
  FakeDaemon daemon(h.dir() / "ipc.sock");
  daemon.route(std::string(kEvents), Reply::event_stream()
                                         .event("push", push_body("new_message", sixty_four))
                                         .event("push", push_body("new_message", sixty_four + "q"))
                                         .event("push", push_body("new_message", sixty_five_cjk))
                                         .event("push", push_body("new_message", "a\n{\"k\":1}"))
                                         .silence());
  h.start();
  expect_notification(h, push_body("new_message", sixty_four));
  expect_notification(h, push_body("new_message", std::string(63, 'p') + "\u2026"));
  expect_notification(h, push_body("new_message", sixty_three_cjk + "\u2026"));
  // A preview holding "\n{" stays inside its JSON string: still two lines.
  expect_notification(h, push_body("new_message", "a\n{\"k\":1}"));
  EXPECT_TRUE(h.output_empty());
}

TEST(DaemonEventBridge, ChunkedStreamsAreDechunkedFirst) {
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::string body = push_body("new_message", "across a chunk boundary");
  const std::string event = "event: push\ndata: " + body + "\n\n";
  char size[16];
  // The event is sent as two hand-made chunks: all but its last 10 bytes, with the length in hex,
  // and then those 10 under the size "a". They are the last seven zeros of the timestamp, the
  // closing brace and two newlines, so this cut too falls inside the data line.
  std::snprintf(size, sizeof size, "%zx", event.size() - 10);
  // Header name and coding are matched without regard to case, and a chunk size may be followed by
  // blanks and an extension. With "gzip, chunked" the last coding turns de-chunking on; the
  // content itself is sent as plain text and must come out as it is.
  const Case cases[] = {
      // The chunk boundary falls inside the data line; the line is whole again once de-chunked.
      {"boundary inside a data line", Reply::event_stream(Framing::kChunked).event_cut("push", body, 12).silence()},
      {"extensions, trailers and the header in capitals",
       Reply::with_head("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: Chunked\r\n\r\n")
           .raw(std::string(size) + ";name=\"v\"\r\n" + event.substr(0, event.size() - 10) + "\r\n")
           .raw("a \t;x\r\n" + event.substr(event.size() - 10) + "\r\n0\r\nX-Trailer: 1\r\n\r\n")
           .silence()},
      {"codings ending with chunked",
       Reply::with_head("HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, chunked\r\n\r\n", Framing::kChunked)
           .body(event)
           .silence()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeDaemon daemon(h.dir() / "ipc.sock");
    daemon.route(std::string(kEvents), c.reply);
    h.start();
    expect_notification(h, body);
    EXPECT_TRUE(h.output_empty());
    EXPECT_TRUE(h.logs().empty());
  }
}

TEST(DaemonEventBridge, BadChunkFramingDisconnects) {
  const std::string body = push_body("new_message", "before the fault");
  const std::string good = "event: push\ndata: " + body + "\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", good.size());
  // A complete, valid chunk holding one whole event. It goes ahead of each fault so that the cases
  // can show where delivery stops.
  const std::string good_chunk = std::string(size) + good + "\r\n";
  // Each entry breaks one framing rule. For the size, 10000000000000000 is 17 hex digits, that is
  // 2 to the power of 64, the first value that no longer fits in 64 bits.
  const std::pair<const char*, std::string> cases[] = {
      {"size not hex", "zz\r\nabc\r\n"},
      {"no CRLF after the data", "3\r\nabcX\r\n"},
      {"bare LF after the size", "3\nabc\r\n"},
      {"size past 64 bits", "10000000000000000\r\n"},
      {"bare LF in the trailers", "0\r\nX-T: 1\n\r\n"},
  };
  for (const auto& [name, wire] : cases) {
    SCOPED_TRACE(name);
    Harness h;
    FakeDaemon daemon(h.dir() / "ipc.sock");
    daemon.route(std::string(kEvents), Reply::with_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                           .raw(good_chunk + wire)
                                           .silence());
    h.start();
    expect_notification(h, body);  // what came before the fault is delivered
    expect_log(h, 0, base::log::Level::kWarn, kDisconnected, "read push SSE: invalid chunk encoding");
    EXPECT_TRUE(h.clock().sleeping_for(30s));
  }
  // A connection that ends inside a chunk is cut off; one that ends between chunks simply ended.
  for (const bool inside : {true, false}) {
    SCOPED_TRACE(inside ? "ends inside a chunk" : "ends between chunks");
    Harness h;
    FakeDaemon daemon(h.dir() / "ipc.sock");
    daemon.route(std::string(kEvents), Reply::with_head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
                                           .raw(good_chunk + (inside ? "10\r\nabc" : "")));
    h.start();
    expect_notification(h, body);
    // The retry sleep shows that the pass is over; without waiting for it, the check for an empty
    // log could run before the bridge had a chance to log.
    ASSERT_TRUE(h.clock().sleeping_for(30s));
    if (inside) {
      expect_log(h, 0, base::log::Level::kWarn, kDisconnected, "read push SSE: invalid chunk encoding");
    } else {
      EXPECT_TRUE(h.logs().empty());
    }
  }
}

TEST(DaemonEventBridge, EveryWaitIsBounded) {
  // The sleeps of a pass, in order: connecting (1), then one per read of the status line (from 2),
  // of the header block (from 3, the status line having come in one read) and of the stream.
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: a TCP listener whose queue is full
    std::size_t sleep;  // the first sleep of the step
    base::Nanos limit;
    base::log::Level level;
    std::string_view message;
    std::string error;  // "{}" stands for the listener's address
  };
  // The connect, status and header steps share a limit of 5 s, so the number of the sleep is what
  // tells them apart. The stream's 60 s is unlike the limits before it and needs no such number.
  // The part of a status line shows that some bytes without a line end do not complete the step.
  const Case cases[] = {
      {"connect", std::nullopt, 1, 5s, base::log::Level::kDebug, kUnavailable, "connect {}: timed out"},
      {"status line", Reply::with_head("").silence(), 2, 5s, base::log::Level::kWarn, kDisconnected,
       "read daemon events status: timed out"},
      {"status line in part", Reply::with_head("HTTP/1.1 200").silence(), 2, 5s, base::log::Level::kWarn,
       kDisconnected, "read daemon events status: timed out"},
      {"header block", Reply::with_head("HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n").silence(), 3, 5s,
       base::log::Level::kWarn, kDisconnected, "read daemon events header: timed out"},
      {"quiet stream", Reply::event_stream().silence(), 1, 60s, base::log::Level::kWarn, kDisconnected,
       "read push SSE: no data for 60 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::optional<FullListener> full;
    std::optional<FakeDaemon> daemon;
    std::string error = c.error;
    if (c.reply) {
      daemon.emplace(h.dir() / "ipc.sock");
      daemon->route(std::string(kEvents), *c.reply);
    } else {
      full.emplace();
      // Without a token the TCP pass would fail on the missing file and never reach the connect
      // that this case is about.
      h.write_token("t");
      h.set_env("TAVREL_IPC_ADDR", full->address());
      error.replace(error.find("{}"), 2, full->address());
    }
    h.start();
    ASSERT_TRUE(h.clock().sleeping_for(c.limit, c.sleep));
    // One second short of the limit nothing may be logged; the last second triggers the failure.
    // After it the bridge goes into the same 30 s wait as after other failures.
    h.clock().advance(c.limit - 1s);
    ASSERT_TRUE(h.clock().sleeping_for(1s));
    EXPECT_TRUE(h.logs().empty());
    h.clock().advance(1s);
    expect_log(h, 0, c.level, c.message, error);
    EXPECT_TRUE(h.clock().sleeping_for(30s));
  }
}

TEST(DaemonEventBridge, KeepAliveRestartsTheSilenceLimit) {
  Harness h;
  FakeDaemon daemon(h.dir() / "ipc.sock");
  // The reply stops at wait() until the case calls release(), so the case decides at which manual
  // time the keep-alive arrives.
  daemon.route(std::string(kEvents), Reply::event_stream(Framing::kChunked).wait().keep_alive().silence());
  h.start();
  ASSERT_TRUE(h.clock().sleeping_for(60s));
  // The keep-alive comes at 59 s and moves the limit to 119 s. A further 59 s brings the clock to
  // 118 s, with 1 s left and no warning; had the first limit stayed in force, the stream would
  // have been cut at 60 s.
  h.clock().advance(59s);
  daemon.release();
  ASSERT_TRUE(h.clock().sleeping_for(60s));  // a new limit from the keep-alive on
  h.clock().advance(59s);
  ASSERT_TRUE(h.clock().sleeping_for(1s));
  EXPECT_TRUE(h.logs().empty());
  h.clock().advance(1s);
  expect_log(h, 0, base::log::Level::kWarn, kDisconnected, "read push SSE: no data for 60 s");
}

// The silence limit runs from the last read to the second, whether that read moved it a little
// or a lot: a waiter that woke at the limit of an earlier read would cut a live stream.
TEST(DaemonEventBridge, SilenceLimitRunsFromTheLastRead) {
  const base::Nanos delays[] = {500ms, 30s};
  for (const base::Nanos delay : delays) {
    SCOPED_TRACE(delay.count());
    Harness h;
    FakeDaemon daemon(h.dir() / "ipc.sock");
    const std::string body = push_body("new_message", "late");
    daemon.route(std::string(kEvents), Reply::event_stream(Framing::kChunked).wait().event("push", body).silence());
    h.start();
    ASSERT_TRUE(h.clock().sleeping_for(60s));
    h.clock().advance(delay);
    daemon.release();
    expect_notification(h, body);
    // The clock now stands at 60 s in both cases. With a delay of 500 ms the limit is at 60.5 s
    // and half a second remains; with 30 s it is at 90 s and 30 s remain. What remains therefore
    // equals the delay.
    h.clock().advance(60s - delay);  // the limit of the first read has passed
    ASSERT_TRUE(h.clock().sleeping_for(delay));
    EXPECT_TRUE(h.logs().empty());
    h.clock().advance(delay);
    expect_log(h, 0, base::log::Level::kWarn, kDisconnected, "read push SSE: no data for 60 s");
  }
}

TEST(DaemonEventBridge, StreamLinesAndEventDataAreBounded) {
  const std::string after = push_body("new_message", "after");
  // The six bytes of "data: " count towards the line limit, so this first line is just within it.
  // Its content is six bytes short of 1 MiB: a second data line of six bytes fills the event
  // exactly, and one of seven goes over. Nothing is added for the join, as the parts are put
  // together without a separator.
  const std::string mib_less(kMaxStreamLine - 6, 'x');  // "data: " + this = one line of 1 MiB
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // empty: the event after it is delivered with no warning
  };
  // Line ends are not part of the measured length: a colon and kMaxStreamLine - 1 more bytes still
  // pass. The UTF-8 cases also show that the error names the step at which the bytes were read:
  // status line, header block or stream.
  const Case cases[] = {
      {"line of exactly 1 MiB", Reply::event_stream().body(":" + std::string(kMaxStreamLine - 1, 'c') + "\n"), ""},
      {"line of 1 MiB and one byte", Reply::event_stream().body(":" + std::string(kMaxStreamLine, 'c') + "\n"),
       "read push SSE: event larger than 1 MiB"},
      {"line of 1 MiB and one byte, never ended", Reply::event_stream().body(":" + std::string(kMaxStreamLine, 'c')),
       "read push SSE: event larger than 1 MiB"},
      {"data of 1 MiB over two lines",
       Reply::event_stream().body("event: push\ndata: " + mib_less + "\ndata: " + std::string(6, 'y') + "\n\n"), ""},
      {"data of 1 MiB and one byte over two lines",
       Reply::event_stream().body("event: push\ndata: " + mib_less + "\ndata: " + std::string(7, 'y') + "\n\n"),
       "read push SSE: event larger than 1 MiB"},
      {"a line that is not UTF-8", Reply::event_stream().body(": caf\xc3\n"),
       "read push SSE: stream did not contain valid UTF-8"},
      {"a status line that is not UTF-8", Reply::with_head("HTTP/1.1 200 OK\xff\r\n\r\n"),
       "read daemon events status: stream did not contain valid UTF-8"},
      {"a header line that is not UTF-8", Reply::with_head("HTTP/1.1 200 OK\r\nx: \xff\r\n\r\n"),
       "read daemon events header: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    FakeDaemon daemon(h.dir() / "ipc.sock");
    // A copy, because the cases are const and adding the final event changes the reply. That event
    // must arrive when the input is within the limits, and must not when the reader has failed
    // before it.
    Reply reply = c.reply;
    daemon.route(std::string(kEvents), reply.event("push", after).silence());
    h.start();
    if (c.error.empty()) {
      expect_notification(h, after);
      EXPECT_TRUE(h.logs().empty());
      continue;
    }
    expect_log(h, 0, base::log::Level::kWarn, kDisconnected, c.error);
    EXPECT_TRUE(h.clock().sleeping_for(30s));
    EXPECT_TRUE(h.output_empty());
  }
}

TEST(DaemonEventBridge, CancellationEndsTheTaskWhereItWaits) {
  {
    SCOPED_TRACE("waiting for the next line of the stream");
    Harness h;
    FakeDaemon daemon(h.dir() / "ipc.sock");
    daemon.route(std::string(kEvents), Reply::event_stream().silence());
    h.start();
    ASSERT_TRUE(h.clock().sleeping_for(60s));
    h.cancel();
    EXPECT_TRUE(h.ended());
    // Ending the task must also close its connection, which the daemon observes from its side.
    EXPECT_TRUE(daemon.wait_for_closed(1));
    EXPECT_TRUE(h.logs().empty());
  }
  {
    SCOPED_TRACE("in the thirty-second wait");
    Harness h;
    h.start();
    ASSERT_TRUE(h.clock().sleeping_for(30s));
    h.cancel();
    EXPECT_TRUE(h.ended());
    // The single event is the failure that led to the wait; cancelling adds none and starts no
    // further pass.
    EXPECT_EQ(h.logs().size(), 1u);
  }
  // While connecting and reading the head the attempt is carried on; the task ends at the wait
  // that follows its failure.
  struct Case {
    const char* name;
    std::optional<Reply> reply;
    std::size_t sleep;  // the first sleep of the step, as in EveryWaitIsBounded
    std::string error;
  };
  const Case cases[] = {
      {"connecting", std::nullopt, 1, "connect {}: timed out"},
      {"reading the status line", Reply::with_head("").silence(), 2, "read daemon events status: timed out"},
      {"reading the header block", Reply::with_head("HTTP/1.1 200 OK\r\n").silence(), 3,
       "read daemon events header: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::optional<FullListener> full;
    std::optional<FakeDaemon> daemon;
    std::string error = c.error;
    if (c.reply) {
      daemon.emplace(h.dir() / "ipc.sock");
      daemon->route(std::string(kEvents), *c.reply);
    } else {
      full.emplace();
      h.write_token("t");
      h.set_env("TAVREL_IPC_ADDR", full->address());
      error.replace(error.find("{}"), 2, full->address());
    }
    h.start();
    ASSERT_TRUE(h.clock().sleeping_for(5s, c.sleep));
    h.cancel();
    // Cancelling does not interrupt these steps, so the task is still there, held by the manual
    // clock. Moving the clock by the 5 s limit lets the attempt fail and be logged as usual, and
    // the task then ends without the clock being moved through the 30 s wait.
    EXPECT_TRUE(h.running());
    h.clock().advance(5s);
    const auto event = h.log(0);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->field("error"), error);
    EXPECT_TRUE(h.ended());
  }
}

// The reader alone: what one event becomes, however the bytes are cut into reads.
TEST(DaemonEventBridge, ReaderGivesTheSameEventsForAnyCutOfTheBytes) {
  // The first chunk is 12 bytes, "event: a\ndat", and the second 20 (hex 14), so the field name
  // "data" is itself split between chunks. Line ends are mixed, and the two data lines join to
  // {"x":1}.
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "c\r\nevent: a\ndat\r\n"
      "14\r\na: {\"x\":\r\ndata: 1}\n\n\r\n"
      "0\r\n\r\n";
  // Piece sizes run from single bytes to the whole response at once, so across the runs reads
  // break at many places, including inside the header block, the chunk sizes and the line ends.
  for (std::size_t piece = 1; piece <= wire.size(); ++piece) {
    SCOPED_TRACE(piece);
    EventStreamReader reader;
    std::vector<SseEvent> events;
    std::size_t at = 0;
    bool ended = false;
    while (!ended) {
      // The reader does no input of its own: next() is called until it asks for bytes, and only
      // then is more fed or, once the input is used up, finish() called to mark the end of the
      // connection.
      auto step = reader.next();
      if (auto* event = std::get_if<SseEvent>(&step)) {
        events.push_back(*event);
      } else if (std::holds_alternative<EventStreamReader::NeedBytes>(step)) {
        if (at >= wire.size()) {
          reader.finish();
        } else {
          reader.feed(std::string_view(wire).substr(at, piece));
          // This may step past the end on the last piece, since substr shortens that piece by
          // itself; the test for the end therefore uses >= rather than equality.
          at += piece;
        }
      } else {
        // The only other alternative is a failure, so its text can be fetched for the message;
        // gtest evaluates that part only when the assertion fails.
        ASSERT_TRUE(std::holds_alternative<EventStreamReader::Ended>(step))
            << std::get<EventStreamReader::Failed>(step).error;
        ended = true;
      }
    }
    const std::vector<SseEvent> expected = {SseEvent{"a", "{\"x\":1}"}};
    EXPECT_EQ(events, expected);
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
