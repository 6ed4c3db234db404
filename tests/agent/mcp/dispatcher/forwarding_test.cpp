// Forwarding against a FakeDaemon in a temporary data directory, on the Unix socket and on TCP
// with the token file, and against no daemon at all: the three outcomes, the log line of an
// unreachable daemon, and the bounded waits on a watched manual clock.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "agent/mcp/dispatcher/forwarding.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/fake_daemon.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using test::FakeDaemon;
using Reply = test::FakeDaemon::Reply;

// The message of the log record, as opposed to kNotRunning, which is the error the caller of the
// tool gets back.
constexpr std::string_view kUnreachable = "daemon unreachable";
constexpr std::string_view kNotRunning = "daemon proxy: Tavrel daemon not running. Please start it first.";

// Derives content-length from the body, so a canned reply stays consistent when its JSON is
// edited.
std::string http_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// "value: {json}", "run here" or the error's display.
std::string shown(const ForwardOutcome& outcome) {
  if (const auto* value = std::get_if<ordered_json>(&outcome)) return "value: " + value->dump();
  if (std::holds_alternative<RunHere>(outcome)) return "run here";
  return std::get<AgentError>(outcome).display();
}

// Takes the tool and arguments by value so that the coroutine's frame owns them: start() returns
// while the call is still running, and references to its locals would dangle. The setup stays a
// reference and must outlive the call, which the fixture's member does.
boost::asio::awaitable<std::optional<ForwardOutcome>> owned_forward(std::string tool, ordered_json arguments,
                                                                    const ForwardingSetup& setup) {
  co_return co_await forward_tool_to_daemon(tool, arguments, setup);
}

class Forwarding : public ::testing::Test {
 protected:
  Forwarding() {
    setup_.data_dir = dir_.path();
    // Stands in for the process environment, so a variable set on the machine has no effect. The
    // map is read at the time of the lookup, which lets a test fill env_ after the constructor has
    // run.
    setup_.env = [this](const char* name) -> std::optional<std::string> {
      const auto found = env_.find(name);
      if (found == env_.end()) return std::nullopt;
      return found->second;
    };
    setup_.clock = &clock_;
  }

  // Blocks until the call ends, so it suits calls that finish without the clock being moved. For a
  // call that waits on the manual clock use start() and finished(), which leave the test thread
  // free to advance it.
  std::string forward(const std::string& tool, const ordered_json& arguments = ordered_json::object()) {
    return shown(test::block_on(runtime_, forward_tool_to_daemon(tool, arguments, setup_)));
  }
  std::future<std::optional<ForwardOutcome>> start(std::string tool) {
    return boost::asio::co_spawn(runtime_.context(), owned_forward(std::move(tool), ordered_json::object(), setup_),
                                 boost::asio::use_future);
  }
  // Waits at most ten seconds of real time, so a call that hangs yields a text to compare instead
  // of blocking the test run. get() consumes the future, so ask once per future.
  static std::string finished(std::future<std::optional<ForwardOutcome>>& future) {
    if (future.wait_for(10s) != std::future_status::ready) return "still running";
    return shown(*future.get());
  }
  std::filesystem::path socket_path() const { return dir_.path() / "ipc.sock"; }
  // The temporary stream is closed at the end of the statement, so the token is on disk before the
  // next call looks for it.
  void write_token(std::string_view token) const { std::ofstream(dir_.path() / "ipc-token") << token; }

  test::TempDir dir_;
  test::WatchedClock clock_;
  std::map<std::string, std::string> env_;
  ForwardingSetup setup_;
  // Declared last and so destroyed first, while the setup, environment and clock that its
  // coroutines refer to still exist.
  base::Runtime runtime_{2};
};

TEST_F(Forwarding, UnreachableDaemonRunsOnlyHelpAndRouteHere) {
  // A leftover socket file of a stopped daemon: the connection is refused.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Cut to the size of sun_path, NUL included; the temporary directory's path has to be short
  // enough, or the file would be bound under a different name.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path().c_str());
  // Bound without listen() and then closed: closing does not remove the file, so a later connect
  // finds the path but nobody behind it.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  struct Case {
    const char* tool;
    std::string expected;
  };
  // The last three rows show that the names of the two local tools are matched whole and with
  // case: a longer, a shorter and an upper-case variant are not run here.
  const std::vector<Case> cases{
      {"tavrel_help", "run here"},
      {"tavrel_route", "run here"},
      {"tavrel_status", std::string(kNotRunning)},
      {"tavrel_helpx", std::string(kNotRunning)},
      {"tavrel_hel", std::string(kNotRunning)},
      {"TAVREL_HELP", std::string(kNotRunning)},
  };
  for (const Case& c : cases) {
    base::log::ScopedCapture capture("tavrel_agent=warn");
    EXPECT_EQ(forward(c.tool), c.expected) << c.tool;
    const auto lines = capture.events_with_message(kUnreachable);
    // The record is written on both outcomes, even when the tool is then run here.
    ASSERT_EQ(lines.size(), 1u) << c.tool;
    EXPECT_EQ(lines[0].target, "tavrel_agent::mcp::dispatcher");
    EXPECT_EQ(lines[0].level, base::log::Level::kWarn);
    EXPECT_EQ(lines[0].field("tool"), c.tool);
    EXPECT_EQ(lines[0].field("error"), "io: Connection refused (os error 111)");
  }
}

TEST_F(Forwarding, NoDaemonFilesAtAll) {
  base::log::ScopedCapture capture("tavrel_agent=warn");
  EXPECT_EQ(forward("tavrel_help"), "run here");
  EXPECT_EQ(forward("tavrel_status"), kNotRunning);
  ASSERT_EQ(capture.events_with_message(kUnreachable).size(), 2u);
  // Index 1 is the second call's record. With no socket file the error is 2, no such file, unlike
  // the 111 of a refused connection.
  EXPECT_EQ(capture.events_with_message(kUnreachable)[1].field("error"),
            "io: No such file or directory (os error 2)");
}

TEST_F(Forwarding, UnreadableTokenFileIsNotRunningWithoutALogLine) {
  // A directory under the token's name is found but cannot be read as a file, which sets this case
  // apart from the absent files above.
  std::filesystem::create_directory(dir_.path() / "ipc-token");  // exists, cannot be read as a file
  base::log::ScopedCapture capture("tavrel_agent=trace");
  EXPECT_EQ(forward("tavrel_route"), "run here");
  EXPECT_EQ(forward("tavrel_status"), kNotRunning);
  // Captured from trace level up, so this rules out a record at a lower level as well as the usual
  // warning.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(Forwarding, DaemonAnswerOverTheUnixSocket) {
  FakeDaemon daemon(socket_path());
  // The keys stand in reverse alphabetical order on purpose of the check below: the value must
  // come back as b, then a, which a sorted JSON object would turn round.
  daemon.route("POST /api/v1/tool/tavrel_contact_delete", Reply::canned(http_reply(R"({"data":{"b":1,"a":2}})")));
  daemon.route("POST /api/v1/tool/tavrel_status",
               Reply::canned(http_reply(R"({"error":{"code":2002,"message":"no such contact"}})")));
  daemon.route("POST /api/v1/tool/tavrel_help", Reply::canned(http_reply(R"({"error":{"code":5020,"message":"x"}})")));

  // The marker goes out as it came: the daemon's route removes it.
  const ordered_json marked = {{"contact_id", "c1"}, {"__tavrel_confirmed_via_pending_id", true}};
  EXPECT_EQ(forward("tavrel_contact_delete", marked), R"(value: {"b":1,"a":2})");
  ASSERT_EQ(daemon.requests().size(), 1u);
  // Compared as text, so the arguments must reach the daemon byte for byte, key order included.
  EXPECT_EQ(daemon.requests()[0].body, marked.dump());

  struct Case {
    const char* tool;
    ordered_json arguments;
    std::string expected;
  };
  // tavrel_nope has no route on this daemon; the expected error is that of parsing an empty body,
  // at column 0.
  const std::vector<Case> cases{
      {"tavrel_status", ordered_json::object(), "daemon proxy: response: daemon error 2002: no such contact"},
      // A daemon's refusal of a local tool is still its answer: nothing runs here.
      {"tavrel_help", ordered_json::object(), "daemon proxy: response: daemon error 5020: x"},
      {"tavrel_nope", ordered_json::object(), "daemon proxy: response: deserialize: EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(forward(c.tool, c.arguments), c.expected) << c.tool;

  // 0xC3 opens a two-byte UTF-8 sequence that is not completed, so the arguments cannot be written
  // as JSON and the call fails as a request error. Only the start is compared, because the rest is
  // the JSON library's wording.
  const std::string unencodable = forward("tavrel_status", ordered_json{{"text", "\xc3"}});
  EXPECT_EQ(unencodable.rfind("daemon proxy: request: serialize: ", 0), 0u) << unencodable;
}

TEST_F(Forwarding, TcpDaemonGetsTheBearerRightAfterContentLengthAndNoHost) {
  FakeDaemon daemon;
  daemon.otherwise(Reply::canned(http_reply(R"({"data":"fine"})")));
  // The blanks and the line end around the token must be trimmed: the header below carries plain
  // tok-123.
  write_token("  tok-123\n");
  env_["TAVREL_IPC_ADDR"] = daemon.address();
  EXPECT_EQ(forward("tavrel_status", ordered_json{{"k", 1}}), R"(value: "fine")");
  ASSERT_EQ(daemon.requests().size(), 1u);
  // The whole head is compared, so an added, missing or reordered header fails the test.
  // Content-Length is 7 for the body {"k":1}.
  EXPECT_EQ(daemon.requests()[0].head,
            "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
            "Authorization: Bearer tok-123\r\nConnection: close\r\n\r\n");
}

// The address keeps the brackets of an IPv6 host as written; the resolver gets the host without them.
TEST_F(Forwarding, TcpDaemonOnTheIpv6Loopback) {
  FakeDaemon daemon(FakeDaemon::Loopback::kV6);
  daemon.otherwise(Reply::canned(http_reply(R"({"data":"fine"})")));
  write_token("tok-6");
  env_["TAVREL_IPC_ADDR"] = daemon.address();
  ASSERT_TRUE(daemon.address().starts_with("[::1]:")) << daemon.address();
  EXPECT_EQ(forward("tavrel_status"), R"(value: "fine")");
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_NE(daemon.requests()[0].head.find("Authorization: Bearer tok-6\r\n"), std::string::npos);
}

TEST_F(Forwarding, EndpointIsFoundAfreshForEveryCall) {
  // Both calls share one setup_, so the second succeeds only if the failed lookup of the first was
  // not remembered.
  EXPECT_EQ(forward("tavrel_status"), kNotRunning);
  FakeDaemon daemon(socket_path());
  daemon.otherwise(Reply::canned(http_reply(R"({"data":1})")));
  EXPECT_EQ(forward("tavrel_status"), "value: 1");
}

TEST_F(Forwarding, HangingDaemonIsAnErrorNeverARunHere) {
  FakeDaemon daemon(socket_path());
  daemon.otherwise(Reply::canned("").silence());
  base::log::ScopedCapture capture("tavrel_agent=warn");
  // Started in the background because this thread has to advance the clock. tavrel_help is used
  // since it would run here if the daemon were unreachable.
  auto pending = start("tavrel_help");
  ASSERT_TRUE(daemon.wait_for_requests(1));
  // The order matters: the request must have arrived and the sleep begun before the clock moves,
  // or the advance would not count towards the 120 seconds.
  ASSERT_TRUE(clock_.sleeping_for(120s));  // the call's one sleep: a Unix socket connects without one
  clock_.advance(120s);
  EXPECT_EQ(finished(pending), "daemon proxy: response: no reply from the daemon within 120 s");
  // The daemon was reached, so running out of time must not be logged as an unreachable one.
  EXPECT_TRUE(capture.events_with_message(kUnreachable).empty());
}

TEST_F(Forwarding, OversizeReplyIsAnError) {
  FakeDaemon daemon(socket_path());
  // The body is 2,011 bytes: 2,000 letters and 11 of JSON around them, well over the 1,024 set
  // below.
  daemon.otherwise(Reply::canned(http_reply(R"({"data":")" + std::string(2000, 'x') + "\"}")));
  setup_.limits.max_reply_bytes = 1024;
  EXPECT_EQ(forward("tavrel_status"), "daemon proxy: response: reply larger than 1024 bytes");
}

}  // namespace
}  // namespace tavrel::agent::mcp
