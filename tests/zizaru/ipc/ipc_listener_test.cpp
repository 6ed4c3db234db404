// The listener's event-stream machinery (the stream head, its ends by stop, by the follower's
// close and for an HTTP/1.0 follower), the request time limit across a body read on demand, and the
// warning for a TCP listener off loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>

#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "tests/support/child_process.hpp"
#include "tests/zizaru/ipc/ipc_test_support.hpp"
#include "tests/zizaru/ipc/test_core.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using test_ipc::RawClient;

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";
constexpr std::string_view kEvent = "event: test\ndata: {}\n\n";

// "/stream" answers a stream that writes one event, then waits for its end; every other request
// goes to the daemon's router.
class StreamListener : public ::testing::Test {
 protected:
  void start() {
    Router routes = build_router(core.core, RouterOptions{.data_dir = core.dir()});
    router = [this, routes](const IpcRequest& request) -> asio::awaitable<RouterResult> {
      if (request.path() != "/stream") co_return co_await routes(request);
      co_return SseStream{[this](SseWriter& writer) -> asio::awaitable<void> {
        ++streams_open;
        if (co_await writer.write(kEvent)) co_await writer.ended().cancelled();
        --streams_open;
        ++streams_ended;
      }};
    };
    listener.emplace([this](base::CancellationToken t) {
      return ipc_uds_server_task(sock, router, t, core.dir(), limits);
    });
    test_ipc::wait_for_path(sock);
  }
  void SetUp() override { start(); }

  test::TestCore core;
  const std::filesystem::path sock = core.dir() / "ipc.sock";
  base::ManualClock clock;
  std::shared_ptr<IpcConnectionLimits> limits = std::make_shared<IpcConnectionLimits>(clock);
  std::atomic<int> streams_open{0};
  std::atomic<int> streams_ended{0};
  Router router;
  std::optional<test_ipc::Listener> listener;  // last: stopped before anything it uses goes
};

using IpcListener = StreamListener;

TEST_F(IpcListener, StreamHeadThenChunksAndAStopEndsEveryStreamWithItsLastChunk) {
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  RawClient first(sock, "GET /stream HTTP/1.1\r\n\r\n");
  RawClient second(sock, "GET /stream HTTP/1.1\r\n\r\n");
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", kEvent.size(), kEvent);
  for (RawClient* c : {&first, &second}) {
    ASSERT_TRUE(c->read_until(chunk)) << c->received;
    EXPECT_EQ(c->received, std::string(kStreamHead) + chunk);
  }
  ASSERT_TRUE(test_ipc::eventually([&] { return streams_open == 2; }));
  listener->stop();  // returns once the listener has ended: the streams held it no longer
  for (RawClient* c : {&first, &second}) {
    EXPECT_TRUE(c->read_until(""));
    EXPECT_TRUE(c->received.ends_with(chunk + "0\r\n\r\n")) << c->received;
  }
  EXPECT_EQ(streams_ended, 2);
  EXPECT_FALSE(std::filesystem::exists(sock));
  EXPECT_EQ(capture.events_with_message("IPC server stopped").size(), 1u);
}

TEST_F(IpcListener, FollowersCloseEndsItsStreamAtOnceAndWhatItSendsIsDropped) {
  RawClient follower(sock, "GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(follower.read_until(kEvent));
  follower.send("anything at all\r\n\r\n");  // read and dropped: the stream goes on
  RawClient other(sock, "GET /stream HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(other.read_until(kEvent));
  EXPECT_EQ(streams_open, 2);
  follower.close();
  // Seen by the pending read, not at a later write: no write is due.
  ASSERT_TRUE(test_ipc::eventually([&] { return streams_ended == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(streams_open, 1);
}

TEST_F(IpcListener, HttpOneZeroFollowerGetsACloseDelimitedStream) {
  RawClient follower(sock, "GET /stream HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(follower.read_until(kEvent)) << follower.received;
  EXPECT_EQ(follower.received,
            "HTTP/1.0 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
            "connection: close\r\n\r\n" +
                std::string(kEvent));
  listener->stop();
  EXPECT_TRUE(follower.read_until(""));
  EXPECT_TRUE(follower.received.ends_with(kEvent)) << "nothing after the last event: " << follower.received;
}

TEST_F(IpcListener, BodyReadOnDemandStillHasThirtySecondsFromTheFirstByte) {
  ASSERT_TRUE(test_ipc::eventually([&] { return clock.sleepers() == 1; }));
  RawClient client(sock, "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: 4\r\n\r\n{");
  ASSERT_TRUE(test_ipc::eventually([&] { return limits->timed().in_request == 1; }));
  clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(test_ipc::eventually([&] { return clock.sleepers() == 1; }));
  EXPECT_EQ(limits->timed().in_request, 1u);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(client.read_until("", std::chrono::seconds(10)));
  EXPECT_TRUE(client.received.empty()) << client.received;
  EXPECT_EQ(limits->timed().in_request, 0u);
}

TEST_F(IpcListener, TcpListenerOffLoopbackIsKeptWithAWarning) {
  struct Case {
    std::string address;
    std::size_t warnings;
  };
  const Case cases[] = {{"127.0.0.1:0", 0}, {"0.0.0.0:0", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    test::TestCore core;
    ASSERT_TRUE(generate_ipc_token(core.dir(), "boot"));
    base::log::ScopedCapture capture("tavrel_zizaru=info");
    Router router = build_router(core.core, RouterOptions{.data_dir = core.dir()});
    {
      test_ipc::Listener listener(
          [&](base::CancellationToken t) { return ipc_tcp_server_task(c.address, router, t, core.dir()); });
      ASSERT_TRUE(test_ipc::eventually(
          [&] { return !capture.events_with_message("IPC server starting on TCP (token auth enabled)").empty(); }));
    }  // the warning, when due, comes between the bind and the stop
    const auto warned = capture.events_with_message(
        "IPC TCP listener is not on a loopback address; the token and every tool call travel unencrypted");
    EXPECT_EQ(warned.size(), c.warnings);
    EXPECT_EQ(capture.events_with_message("IPC server stopped").size(), 1u);
  }
}

// The guard takes the token file as it stands: a line feed written after the token by hand is part of
// what it expects, so the bare token is refused.
TEST_F(IpcListener, TcpGuardExpectsATokenFilesTrailingLineFeed) {
  const std::string token(64, 'a');
  struct Case {
    std::string file;
    std::string status;
  };
  const Case cases[] = {{token, "200"}, {token + "\n", "401"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    test::TestCore tcp_core;
    {
      std::ofstream file(tcp_core.dir() / "ipc-token", std::ios::binary);
      file << c.file;
    }
    const std::string address = "127.0.0.1:" + std::to_string(free_port());
    Router tcp_router = build_router(tcp_core.core, RouterOptions{.data_dir = tcp_core.dir()});
    test_ipc::Listener tcp_listener(
        [&](base::CancellationToken t) { return ipc_tcp_server_task(address, tcp_router, t, tcp_core.dir()); });
    const auto status = [&](const std::string& header) {
      return testing::run_child({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", header,
                                 "http://" + address + "/api/v1/help"})
          .out;
    };
    ASSERT_TRUE(test_ipc::eventually([&] { return status("X: y") == "401"; }));
    EXPECT_EQ(status("Authorization: Bearer " + token), c.status);
  }
}

}  // namespace
}  // namespace tavrel::zizaru
