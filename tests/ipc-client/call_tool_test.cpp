// call_tool against a FakeDaemon on a real Unix socket and on loopback TCP: the request's exact
// bytes, the reading of every kind of reply, the unreachable daemon, and the bounded waits, moved
// on a watched manual clock only once the client waits for the bound a case is about.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime/runtime.hpp"
#include "ipc-client/lib/call_tool.hpp"
#include "tests/support/held_lock.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"
#include "tests/zizaru/ipc/ipc_test_support.hpp"
#include "tests/zizaru/ipc/test_core.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace tavrel::ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::FakeDaemon;
using Reply = test::FakeDaemon::Reply;

// This is real time, used where a test waits on a future. The limits inside call_tool run on
// clock_, which moves only when a test advances it, so this bound only turns a call that never
// ends into a failed check instead of a hang.
constexpr auto kBound = 10s;
// A call over a Unix socket connects at once, without a sleep; its one sleep on the clock bounds
// the request and the reply.
constexpr std::size_t kReplySleep = 1;

// "ok: {compact data}" or the error's display, so that a table compares whole outcomes.
std::string shown(const CallResult& result) {
  // dump() writes no white space and ordered_json keeps members in the order they were read, so a
  // table can pin the member order as text. A success without data holds a JSON null and shows as
  // "ok: null".
  if (result) return "ok: " + result->dump();
  return result.error().display();
}

std::string kind_name(const CallResult& result) {
  if (result) return "value";
  // There is no default case, so a compiler that checks switches over enums can point here when a
  // Kind is added. The "?" after the switch is reached only by a value outside the four listed.
  switch (result.error().kind()) {
    case IpcClientError::Kind::kConnection: return "Connection";
    case IpcClientError::Kind::kRequest: return "Request";
    case IpcClientError::Kind::kResponse: return "Response";
    case IpcClientError::Kind::kIo: return "Io";
  }
  return "?";
}

std::string http_reply(std::string_view status, std::string_view body) {
  // The length counts the body's bytes, not its characters: "{}" gives content-length 2. Cases
  // that need a wrong, missing or split head write the reply out by hand instead.
  return std::string("HTTP/1.1 ") + std::string(status) + "\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// Arguments whose JSON text takes exactly `size` bytes.
ordered_json arguments_of_size(std::size_t size) {
  // The frame takes 11 bytes and each 'x' takes one, as it needs no escaping: size 1,500,000 gives
  // 1,499,989 of them. `size` must be at least 11, since the subtraction is unsigned and would
  // wrap below that.
  constexpr std::string_view kFrame = R"({"blob":""})";
  return ordered_json{{"blob", std::string(size - kFrame.size(), 'x')}};
}

// The call owns its arguments, so a case may start it and let go of its own copies.
boost::asio::awaitable<std::optional<CallResult>> owned_call(IpcEndpoint endpoint, std::string name,
                                                             ordered_json arguments, base::Clock& clock,
                                                             CallLimits limits) {
  // The names passed on here are this coroutine's own parameters, which live in its frame until
  // call_tool has finished. Only the clock is a reference, so it has to outlive the call.
  co_return co_await call_tool(endpoint, name, arguments, clock, limits);
}

// Each test gets a fresh directory, clock and runtime. call() is for cases that need no move of
// the clock; start() with finished() is for those that have to act while the call is still under
// way.
class IpcClient : public ::testing::Test {
 protected:
  CallResult call(const IpcEndpoint& endpoint, const std::string& name, const ordered_json& arguments,
                  CallLimits limits = {}) {
    // The test thread is blocked here until the call ends, so nothing in the test can advance
    // clock_ meanwhile. A call meant to reach one of its time limits has to go through start().
    return test::block_on(runtime_, call_tool(endpoint, name, arguments, clock_, limits));
  }
  std::future<std::optional<CallResult>> start(IpcEndpoint endpoint, std::string name, ordered_json arguments,
                                               CallLimits limits = {}) {
    // The call runs on the runtime's threads and the test thread stays free to wait for the
    // client's sleep and then advance the clock. The arguments are moved in, so the caller's
    // temporaries may go at once.
    return boost::asio::co_spawn(runtime_.context(),
                                 owned_call(std::move(endpoint), std::move(name), std::move(arguments), clock_, limits),
                                 boost::asio::use_future);
  }
  static std::string finished(std::future<std::optional<CallResult>>& future) {
    // Returning a text keeps a stuck call an ordinary mismatch in EXPECT_EQ. get() empties the
    // future, so this can be used once per future once the call is ready.
    if (future.wait_for(kBound) != std::future_status::ready) return "still running";
    return shown(*future.get());
  }
  Uds uds() const { return Uds{dir_.path() / "ipc.sock"}; }

  test::TempDir dir_;
  test::WatchedClock clock_;
  // Declared after the clock and the directory and therefore destroyed before them, so a call
  // still held by the runtime never outlives the clock it refers to.
  base::Runtime runtime_{2};
};

TEST_F(IpcClient, RequestBytesOnEachTransport) {
  const std::string ok = http_reply("200 OK", R"({"data":{"ok":true}})");
  FakeDaemon on_unix(dir_.path() / "ipc.sock");
  on_unix.otherwise(Reply::canned(ok));
  FakeDaemon on_tcp;
  on_tcp.otherwise(Reply::canned(ok));
  // The "é" takes two bytes in UTF-8 and is expected unescaped in the body, which is 30 characters
  // but 31 bytes long. A Content-Length counted in characters would show up here.
  const ordered_json arguments = {{"contact_id", "c1"}, {"note", "é"}};
  const std::string body = R"({"contact_id":"c1","note":"é"})";
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";

  struct Case {
    const char* label;
    FakeDaemon& daemon;
    IpcEndpoint endpoint;
    std::string expected;
  };
  std::vector<Case> cases{
      {"unix: no Authorization", on_unix, uds(),
       "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n" + length +
           "Connection: close\r\n\r\n" + body},
      {"tcp: the bearer right after Content-Length", on_tcp, Tcp{"127.0.0.1", on_tcp.port(), BearerToken("t0k3n")},
       "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n" + length +
           "Authorization: Bearer t0k3n\r\nConnection: close\r\n\r\n" + body},
      {"tcp: an empty token still gives the line", on_tcp, Tcp{"localhost", on_tcp.port(), BearerToken("")},
       "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n" + length +
           "Authorization: Bearer \r\nConnection: close\r\n\r\n" + body},
  };
  for (const Case& c : cases) {
    // The two TCP cases share one daemon, so its list of requests grows from case to case.
    // Comparing with the count taken before the call shows that each call sent exactly one
    // request: the last case goes from 1 to 2.
    const std::size_t before = c.daemon.requests().size();
    EXPECT_EQ(shown(call(c.endpoint, "tavrel_status", arguments)), R"(ok: {"ok":true})") << c.label;
    const auto requests = c.daemon.requests();
    ASSERT_EQ(requests.size(), before + 1) << c.label;
    EXPECT_EQ(requests.back().text(), c.expected) << c.label;
  }
}

// Every byte outside A-Za-z0-9-._~ travels percent-encoded, so no name can add a header, end the
// head or change the route; catalogue names travel unchanged.
TEST_F(IpcClient, NameIsPercentEncodedInThePath) {
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  daemon.otherwise(Reply::canned(http_reply("200 OK", "{}")));
  // The name with a NUL is built with an explicit length of 3, because a plain C string would end
  // at its first byte. "%" is itself encoded, so "d%e" becomes "d%25e" and cannot be taken for an
  // escape already made.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"tavrel_status", "tavrel_status"},
      {"A-Za-z0-9-._~", "A-Za-z0-9-._~"},
      {"x y\r\nX: 1", "x%20y%0D%0AX%3A%201"},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
      {std::string("\x00\x7f\xff", 3) + "é", "%00%7F%FF%C3%A9"},
      {"", ""},
  };
  for (const auto& [name, path] : cases) {
    // Null arguments are sent as the text "null", hence the Content-Length of 4 expected below.
    // The reply "{}" has neither data nor error, which counts as a success with null data.
    EXPECT_EQ(shown(call(uds(), name, nullptr)), "ok: null") << path;
    ASSERT_FALSE(daemon.requests().empty());
    EXPECT_EQ(daemon.requests().back().head, "POST /api/v1/tool/" + path +
                                                 " HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: "
                                                 "4\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(daemon.requests().back().body, "null");
  }
}

TEST_F(IpcClient, RepliesAsTheyAreRead) {
  struct Case {
    const char* label;
    std::string reply;
    std::string expected;
  };
  // The body decides the outcome, not the status: a 401 with data is a value and a 200 with an
  // error is not. Columns count from 1 and name the byte where reading stopped. In
  // {"data":1,"data":2} the first ten bytes end with the comma and the second key's closing quote
  // is byte 16; in {"data":1} {} the second document opens at byte 12.
  const std::vector<Case> cases{
      {"401 with only data is a success", http_reply("401 Unauthorized", R"({"data":{"x":1}})"), R"(ok: {"x":1})"},
      {"200 with an error", http_reply("200 OK", R"({"error":{"code":2002,"message":"x"}})"),
       "response: daemon error 2002: x"},
      {"error wins over data", http_reply("200 OK", R"({"data":5,"error":{"message":"x","code":2002}})"),
       "response: daemon error 2002: x"},
      {"empty object", http_reply("200 OK", "{}"), "ok: null"},
      {"null error, other members ignored, repeated", http_reply("200 OK", R"({"n":1,"error":null,"n":2,"data":[1]})"),
       "ok: [1]"},
      {"members keep their order", http_reply("200 OK", R"({"data":{"b":1,"a":{"z":0,"y":1}}})"),
       R"(ok: {"b":1,"a":{"z":0,"y":1}})"},
      {"white space around the document", http_reply("200 OK", " \r\n\t{\"data\":\"s\"}\n "), R"(ok: "s")"},
      {"body read as is, no de-chunking", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nc\r\n{\"data\":1}\r\n0\r\n\r\n",
       "response: deserialize: expected value at line 1 column 1"},
      {"404 without body", "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n",
       "response: deserialize: EOF while parsing a value at line 1 column 0"},
      {"html body", http_reply("500 Internal Server Error", "<html></html>"),
       "response: deserialize: expected value at line 1 column 1"},
      {"trailing data", http_reply("200 OK", R"({"data":1} {})"),
       "response: deserialize: trailing characters at line 1 column 12"},
      {"data twice", http_reply("200 OK", R"({"data":1,"data":2})"),
       "response: deserialize: duplicate field `data` at line 1 column 16"},
      {"error twice", http_reply("200 OK", R"({"error":null,"error":null})"),
       "response: deserialize: duplicate field `error` at line 1 column 21"},
      {"error not a DaemonError", http_reply("200 OK", R"({"error":{"code":"7","message":"m"}})"),
       "response: deserialize: invalid type: string \"7\", expected u16"},
      {"error without message", http_reply("200 OK", R"({"error":{"code":7}})"),
       "response: deserialize: missing field `message`"},
      {"body not an object", http_reply("200 OK", "[1,2]"),
       "response: deserialize: invalid type: sequence, expected struct DaemonEnvelope at line 1 column 5"},
      {"no blank line", "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n", "response: no HTTP header terminator"},
      {"shorter than the terminator", "\r\n", "response: no HTTP header terminator"},
      {"closed without a byte", "", "response: no HTTP header terminator"},
  };
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  // Each case has its own tool name and so its own route, which lets one daemon serve the whole
  // table without a reply reaching the wrong case.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    daemon.route("POST /api/v1/tool/case" + std::to_string(i), Reply::canned(cases[i].reply));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CallResult result = call(uds(), "case" + std::to_string(i), ordered_json::object());
    EXPECT_EQ(shown(result), cases[i].expected) << cases[i].label;
    // Every failure in this table is of kind Response, even an empty or cut-off reply: the daemon
    // was reached, so it must not be reported as Io, the kind used for an unreachable one.
    EXPECT_EQ(kind_name(result), result ? "value" : "Response") << cases[i].label;
  }
}

TEST_F(IpcClient, HeadSplitOverSeveralWrites) {
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  // The cuts fall inside the status line's CRLF, inside the blank line that ends the head, and
  // inside the JSON. A reader that looked for the terminator in each piece alone, rather than in
  // all bytes so far, would miss it.
  daemon.otherwise(Reply::canned("HTTP/1.1 200 OK\r")
                       .raw("\n")
                       .raw("content-length: 12\r\n\r")
                       .raw("\n{\"data\":")
                       .raw("7}"));
  EXPECT_EQ(shown(call(uds(), "tavrel_status", ordered_json::object())), "ok: 7");
}

// A loopback port nothing listens on.
std::uint16_t closed_port() {
  // The zeroed address asks for port 0, so bind() makes the kernel choose a free port and
  // getsockname() reads it back. The socket never listens and is closed before the port is
  // returned, so a connection to it is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST_F(IpcClient, UnreachableDaemonIsIo) {
  test::leave_stale_socket(dir_.path() / "stale.sock");
  struct Case {
    const char* label;
    IpcEndpoint endpoint;
    std::string expected;
  };
  // The numbers in the texts are Linux errno values: 2 is ENOENT, 111 ECONNREFUSED and 36
  // ENAMETOOLONG. The long path has a file name of 200 characters, while sun_path holds 108 bytes
  // on Linux.
  const std::vector<Case> cases{
      {"no socket file", Uds{dir_.path() / "ipc.sock"}, "io: No such file or directory (os error 2)"},
      {"stale socket file", Uds{dir_.path() / "stale.sock"}, "io: Connection refused (os error 111)"},
      {"nothing on the port", Tcp{"127.0.0.1", closed_port(), BearerToken("t")},
       "io: Connection refused (os error 111)"},
      {"socket path too long", Uds{dir_.path() / std::string(200, 's')}, "io: File name too long (os error 36)"},
      {"no host", Tcp{"", 7179, BearerToken("t")}, "io: invalid socket address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(call(c.endpoint, "tavrel_status", ordered_json::object())), c.expected) << c.label;
  }
}

TEST_F(IpcClient, UnencodableOrOversizedArgumentsAreARequestErrorAndSendNothing) {
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  struct Case {
    const char* label;
    ordered_json arguments;
    std::string detail_start;
  };
  // The byte 0xFF occurs nowhere in valid UTF-8, so the JSON writer refuses the text. The second
  // case is one byte over the limit of 2 * 1024 * 1024 = 2,097,152.
  const std::vector<Case> cases{
      {"not UTF-8", ordered_json{{"text", "\xff"}}, "serialize: "},
      {"over the limit", arguments_of_size(kMaxArgumentsBytes + 1), "arguments too large: 2097153 bytes; "},
  };
  for (const Case& c : cases) {
    const CallResult result = call(uds(), "tavrel_status", c.arguments);
    EXPECT_EQ(kind_name(result), "Request") << c.label;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of
    // the detail is left open here.
    EXPECT_EQ(result.error().detail().rfind(c.detail_start, 0), 0u) << result.error().detail();
  }
  // Checked after both cases: the arguments are refused before the client connects, so the daemon
  // has not seen even an empty connection.
  EXPECT_EQ(daemon.connections(), 0u);
}

// A peer on a Unix socket that reads a request's head alone, writes `reply` and closes: a daemon
// that refuses a request before reading its body. Its thread ends with its one connection.
class RefusingPeer {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the kernel queues the connection until accept() takes it. bind()
  // fails if the path already exists, so the caller must remove an old socket file first.
  RefusingPeer(const std::filesystem::path& path, std::string reply) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      // Reading one byte at a time stops exactly at the blank line. A larger read could take in
      // part of the body, which has to stay unread for this peer to play its role.
      std::string head;
      char byte = 0;
      while (!head.ends_with("\r\n\r\n") && ::read(conn, &byte, 1) == 1) head.push_back(byte);
      (void)!::write(conn, reply.data(), reply.size());
      ::close(conn);
    });
  }
  // The order matters: shutdown() wakes the thread if no client ever came, join() waits until it
  // has stopped using fd_, and only then is the descriptor closed. Closing first could let its
  // number be reused while accept() still refers to it.
  ~RefusingPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
    ::close(fd_);
  }
  RefusingPeer(const RefusingPeer&) = delete;
  RefusingPeer& operator=(const RefusingPeer&) = delete;

 private:
  int fd_;
  std::thread thread_;
};

// The body's write fails once the daemon has answered and closed; its answer, not the failed write,
// decides the outcome. The arguments are within the limit but far beyond what the socket buffers.
TEST_F(IpcClient, WriteThatFailsAfterTheDaemonAnsweredGivesItsAnswer) {
  const std::size_t size = 1'500'000;
  struct Case {
    const char* label;
    std::string reply;
    std::string expected;
  };
  // A 413 becomes a Request error that names the size of the arguments, although its body is empty
  // and not JSON. With no answer at all, the failed write is all there is to report, and the
  // outcome is Io.
  const std::vector<Case> cases{
      {"413", "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 0\r\n\r\n",
       "request: arguments too large: 1500000 bytes; the daemon takes at most 2 MiB (2097152 bytes) of arguments per call"},
      {"an error envelope", http_reply("500 Internal Server Error", R"({"error":{"code":5001,"message":"m"}})"),
       "response: daemon error 5001: m"},
      {"nothing", "", "io: Broken pipe (os error 32)"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path path = dir_.path() / "ipc.sock";
    // Closing a Unix socket leaves its file behind, and bind() would fail on it in the next round.
    // The peer is local to the loop body, so its thread has been joined by then.
    std::filesystem::remove(path);
    RefusingPeer peer(path, c.reply);
    EXPECT_EQ(shown(call(uds(), "tavrel_status", arguments_of_size(size))), c.expected) << c.label;
  }
}

TEST_F(IpcClient, ConcurrentCallsEachGetTheirOwnReply) {
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  constexpr int kCalls = 8;
  for (int i = 0; i < kCalls; ++i) {
    daemon.route("POST /api/v1/tool/t" + std::to_string(i),
                 Reply::canned(http_reply("200 OK", R"({"data":)" + std::to_string(i) + "}")));
  }
  std::vector<std::future<std::optional<CallResult>>> calls;
  // All eight calls are started before any is waited for, so they can overlap. Each tool answers
  // with its own number, so a reply given to the wrong call would show.
  for (int i = 0; i < kCalls; ++i) calls.push_back(start(uds(), "t" + std::to_string(i), ordered_json::object()));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(finished(calls[i]), "ok: " + std::to_string(i));
  // One connection for each call: none is shared or kept for a later call, in line with the
  // "Connection: close" that the requests carry.
  EXPECT_EQ(daemon.connections(), static_cast<std::size_t>(kCalls));
}

TEST_F(IpcClient, DaemonThatNeverAnswersIsBoundedFromTheRequestWritten) {
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  daemon.otherwise(Reply::canned("").silence());
  auto pending = start(uds(), "tavrel_status", ordered_json::object());
  // The order of these steps matters. The clock may move only once the client sleeps on it;
  // advanced earlier, the sleep would begin after the jump, its 120 s would never pass, and
  // finished() would give "still running". The 120 s is the default, as no limits are passed.
  ASSERT_TRUE(daemon.wait_for_requests(1));
  ASSERT_TRUE(clock_.sleeping_for(120s, kReplySleep));
  clock_.advance(120s);
  EXPECT_EQ(finished(pending), "response: no reply from the daemon within 120 s");
  // The connection is dropped with the call.
  EXPECT_TRUE(daemon.wait_for_closed(1));
}

TEST_F(IpcClient, TrickledReplyStillMeetsTheBoundFromTheRequest) {
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  daemon.otherwise(Reply::canned("HTTP/1.1 200 OK\r\n").silence());
  // The limits are, in order, the bound on connecting, the bound on the reply and the largest
  // reply in bytes. The status line has been sent, yet a single advance of 30 s ends the call:
  // bytes that arrive do not start the wait anew.
  auto pending = start(uds(), "tavrel_status", ordered_json::object(), CallLimits{5s, 30s, 1024});
  ASSERT_TRUE(daemon.wait_for_requests(1));
  ASSERT_TRUE(clock_.sleeping_for(30s, kReplySleep));
  clock_.advance(30s);
  EXPECT_EQ(finished(pending), "response: no reply from the daemon within 30 s");
}

// A listener whose accept queue is full and never drained: the kernel drops further handshakes,
// so a connection attempt hangs the way one to an unresponsive host does.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 0);
    // getsockname() writes the chosen port back into `address`, which held port 0 until now. The
    // fillers below connect to that same address, so this has to come before them.
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 2; ++i) {
      // With a backlog of 0 Linux still queues one finished connection, so the first filler takes
      // that place and the second finds the queue full. The sockets are non-blocking because a
      // blocking connect() on the second would hang the constructor. They stay open until the
      // destructor.
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
  }
  ~FullListener() {
    for (const int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(IpcClient, ConnectThatHangsTimesOutAsIo) {
  const FullListener full;
  auto pending = start(Tcp{"127.0.0.1", full.port(), BearerToken("t")}, "tavrel_status", ordered_json::object());
  // Here the sleep waited for is the bound on connecting, 5 s by default, not the one on the
  // reply: the connection never completes, so no request is written.
  ASSERT_TRUE(clock_.sleeping_for(5s));
  clock_.advance(5s);
  auto& future = pending;
  // finished() is not used because it takes the result out of the future and returns only its
  // text, while this case checks the kind as well.
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  const CallResult result = *future.get();
  EXPECT_EQ(kind_name(result), "Io");
  EXPECT_EQ(shown(result), "io: connect timed out after 5 s");
}

TEST_F(IpcClient, ReplySizeIsBounded) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const std::string prefix = R"({"data":")";
  // `total` covers the whole reply, head included, and the 2 stands for the closing quote and
  // brace. For 1024 that is 1024 - 19 - 9 - 2 = 994 times 'x'. The limit is therefore on all bytes
  // received, not on the body alone: 1024 still fits and 1025 does not.
  const auto reply_of = [&](std::size_t total) {
    return head + prefix + std::string(total - head.size() - prefix.size() - 2, 'x') + "\"}";
  };
  FakeDaemon daemon(dir_.path() / "ipc.sock");
  daemon.route("POST /api/v1/tool/fits", Reply::canned(reply_of(1024)));
  daemon.route("POST /api/v1/tool/over", Reply::canned(reply_of(1025)));
  const CallLimits limits{5s, 120s, 1024};
  EXPECT_EQ(kind_name(call(uds(), "fits", nullptr, limits)), "value");
  EXPECT_EQ(shown(call(uds(), "over", nullptr, limits)), "response: reply larger than 1024 bytes");
  // The default is 64 MiB, and its text says so.
  daemon.route("POST /api/v1/tool/huge",
               Reply::canned(head + prefix).raw(std::string(64 * 1024 * 1024, 'x')).raw("\"}"));
  // The run of 'x' is already 64 * 1024 * 1024 = 67,108,864 bytes, so the head and the JSON around
  // it take the reply over the limit.
  EXPECT_EQ(shown(call(uds(), "huge", nullptr)), "response: reply larger than 67108864 bytes");
}

// The daemon's own listeners and router over a real agent core, on the Unix socket and on a
// loopback TCP port, with the test's tool front.
class RealDaemon {
 public:
  // The steps build on one another: the token and the router come before the listeners that serve
  // them, and port_ is set before the TCP listener's function reads it. Both functions capture
  // `this`, so the object must stay where it was built.
  explicit RealDaemon(zizaru::ToolFront front) {
    auto token = zizaru::generate_ipc_token(core_.dir(), "boot");
    EXPECT_TRUE(token.has_value());
    token_ = token ? *token : std::string();
    router_ = zizaru::build_router(core_.core, zizaru::RouterOptions{.data_dir = core_.dir(), .tool_front = front});
    on_unix_.emplace(
        [this](base::CancellationToken t) { return zizaru::ipc_uds_server_task(socket(), router_, t, core_.dir()); });
    port_ = free_port();
    on_tcp_.emplace([this](base::CancellationToken t) {
      return zizaru::ipc_tcp_server_task("127.0.0.1:" + std::to_string(port_), router_, t, core_.dir());
    });
    zizaru::test_ipc::wait_for_path(socket());
    // The TCP side has no file to wait for, so a bare connection is tried until one succeeds.
    // Without this wait the first call could be refused and look like an unreachable daemon.
    EXPECT_TRUE(zizaru::test_ipc::eventually([this] { return accepts(); }));
  }

  std::filesystem::path socket() const { return core_.dir() / "ipc.sock"; }
  Uds uds() const { return Uds{socket()}; }
  Tcp tcp(std::optional<std::string> token = std::nullopt) const {
    // Leaving the token out gives the daemon's real one. An empty string is still a value, so
    // tcp("") sends an empty token and does not fall back to the real one.
    return Tcp{"127.0.0.1", port_, BearerToken(token.value_or(token_))};
  }

 private:
  // A port the kernel just handed out and took back: free for the listener to bind.
  static std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    ::close(fd);
    return ntohs(addr.sin_port);
  }
  bool accepts() const {
    // A new socket for each attempt, since this is called again until it succeeds. On loopback a
    // port without a listener refuses at once, so an early attempt does not block.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  }

  test::TestCore core_;
  std::string token_;
  zizaru::Router router_;
  std::uint16_t port_ = 0;
  // Declared last: stopped first, while the router and the core still stand.
  std::optional<zizaru::test_ipc::Listener> on_unix_;
  std::optional<zizaru::test_ipc::Listener> on_tcp_;
};

TEST_F(IpcClient, RealRouterRunsTheCallOnEachTransport) {
  zizaru::test_ipc::RecordingFront front;
  // The front is declared before the daemon and so outlives it, which keeps it valid for as long
  // as the listeners can still run a tool.
  RealDaemon daemon(front.front());
  const ordered_json arguments = {{"contact_id", "c1"}, {"note", "é"}};
  struct Case {
    const char* label;
    IpcEndpoint endpoint;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"unix", daemon.uds(), R"(ok: {"ran":"tavrel_status"})"},
      {"tcp with the token", daemon.tcp(), R"(ok: {"ran":"tavrel_status"})"},
      {"tcp with another token", daemon.tcp(std::string(64, 'a')),
       "response: daemon error 1001: invalid or missing auth token"},
      {"tcp with an empty token", daemon.tcp(""), "response: daemon error 1001: invalid or missing auth token"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(call(c.endpoint, "tavrel_status", arguments)), c.expected) << c.label;
  const auto calls = front.calls();
  // Two of the four cases carry valid access, the Unix socket and TCP with the real token. The
  // other two show up only as error 1001, a Response error, since the daemon did answer.
  ASSERT_EQ(calls.size(), 2u);  // the refused ones never reach the tool
  for (const auto& seen : calls) {
    EXPECT_EQ(seen.name, "tavrel_status");
    EXPECT_EQ(seen.arguments, arguments);
    EXPECT_EQ(seen.session_type, "ipc_http");
  }
}

// Arguments over the daemon's body limit are refused before a connection is made, on either
// transport, with a text that names the limit; at the limit they pass.
TEST_F(IpcClient, RealRouterArgumentsOverTheLimitAreRefusedBeforeConnecting) {
  zizaru::test_ipc::RecordingFront front;
  RealDaemon daemon(front.front());
  const std::string too_large =
      "request: arguments too large: {} bytes; the daemon takes at most 2 MiB (2097152 bytes) of arguments per call";
  struct Case {
    std::size_t size;
    std::string expected;
  };
  // The sizes are exactly at the limit, one byte over it (2,097,153) and well over it (3,145,728).
  // fmt::runtime is needed because the pattern is a std::string and cannot be checked at compile
  // time.
  const Case cases[] = {
      {kMaxArgumentsBytes, R"(ok: {"ran":"tavrel_skill_install"})"},
      {kMaxArgumentsBytes + 1, fmt::format(fmt::runtime(too_large), kMaxArgumentsBytes + 1)},
      {3 * 1024 * 1024, fmt::format(fmt::runtime(too_large), 3 * 1024 * 1024)},
  };
  for (const IpcEndpoint& endpoint : {IpcEndpoint(daemon.uds()), IpcEndpoint(daemon.tcp())}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << endpoint << " " << c.size);
      // The front keeps what it recorded over all cases, so it is emptied before each one; the
      // count below then speaks of this call alone, 1 when it passed and 0 when it was refused.
      front.clear();
      EXPECT_EQ(shown(call(endpoint, "tavrel_skill_install", arguments_of_size(c.size))), c.expected);
      EXPECT_EQ(front.calls().size(), c.size <= kMaxArgumentsBytes ? 1u : 0u);
    }
  }
}

TEST_F(IpcClient, RealRouterReceivesEveryNameAsSent) {
  zizaru::test_ipc::RecordingFront front;
  RealDaemon daemon(front.front());
  // "tavrel%5Fstatus" is the telling one: if its "%" were sent as it is, the router would decode
  // the name to "tavrel_status". "%zz%" holds sequences that are no valid escapes and still has to
  // arrive unchanged.
  const std::vector<std::string> names{"x y\r\nX: 1", "a/b?c#d", "tavrel%5Fstatus", "%zz%", "é\x01", "A-Za-z0-9-._~"};
  for (const auto& name : names) {
    const CallResult result = call(daemon.uds(), name, ordered_json::object());
    ASSERT_TRUE(result.has_value()) << shown(result);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(*result, (ordered_json{{"ran", name}}));
  }
  std::vector<std::string> seen;
  for (const auto& c : front.calls()) seen.push_back(c.name);
  // Each call ends before the next begins, so the names were recorded in the order sent and the
  // lists can be compared whole.
  EXPECT_EQ(seen, names);
}

TEST_F(IpcClient, RealRouterThatHoldsTheCallOrAnswersTooMuchIsBounded) {
  // A clock apart from clock_, so that advancing the client's clock ends its wait without also
  // waking the tool. It and `entered` are declared before the daemon, whose tool refers to both.
  // `entered` is atomic because the tool raises it on another thread while the test reads it.
  base::ManualClock tool_clock;  // the held tool returns once the case is over
  std::atomic<int> entered{0};
  RealDaemon daemon([&](std::shared_ptr<agent::AgentCore>, std::string name, ordered_json, std::string,
                        base::AfterAnswer&) -> boost::asio::awaitable<agent::Result<ordered_json>> {
    ++entered;
    if (name == "held") co_await tool_clock.sleep_for(1h);
    // The string alone is 4096 bytes, so with its quotes, the envelope and the head the reply must
    // exceed the limit of 4096 that the "large" call sets.
    co_return ordered_json(std::string(4096, 'x'));
  });

  auto held = start(daemon.uds(), "held", ordered_json::object());
  // The tool has been entered, so the call is held inside the daemon itself. The timeout below
  // then tests a daemon that took the request and is slow to answer.
  ASSERT_TRUE(zizaru::test_ipc::eventually([&] { return entered == 1; }));
  ASSERT_TRUE(clock_.sleeping_for(120s, kReplySleep));
  clock_.advance(120s);
  // Reached: a Response error, never the unreachable daemon's Io.
  EXPECT_EQ(finished(held), "response: no reply from the daemon within 120 s");

  EXPECT_EQ(shown(call(daemon.uds(), "large", ordered_json::object(), CallLimits{5s, 120s, 4096})),
            "response: reply larger than 4096 bytes");
  // Wakes the held tool, whose client gave up long ago, so that its coroutine can finish before
  // the daemon is taken down.
  tool_clock.advance(1h);
}

}  // namespace
}  // namespace tavrel::ipc
