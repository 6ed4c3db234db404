// The event streams' rows of ipc_bench:
//   BM_EventsFanout8: one SseChannel::deliver until 8 /api/v1/events followers on the Unix socket
//     have read it, vs one Broadcast send plus 8 writes and reads of the same framed bytes over 8
//     bare socket pairs (≤ 2.0×);
//   BM_PushEvent: emit_push_event until the /v1/push/subscribe follower has read it, vs one
//     Broadcast send, one dump of the same JSON and one write and read over a bare socket pair
//     (≤ 2.0×).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/agent_core.hpp"
#include "agent/notifications/channels/sse.hpp"
#include "agent/notifications/push_params.hpp"
#include "agent/push/push_bus.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "zizaru/ipc/event_stream.hpp"
#include "zizaru/ipc/ipc.hpp"
#include "zizaru/ipc/router.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

int connect_unix(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads from `fd` until `needle` has arrived in what it holds, and drops what it holds up to the
// needle's end; false after 10 s or at the end. It waits in poll only when nothing is there yet:
// the subject writes before the read starts, and a poll before every read (or a search of the
// held bytes from their start after each read) would be this harness's cost, which the floor's
// plain reads do not pay.
bool read_until(int fd, std::string& held, std::string_view needle) {
  char buffer[16384];
  std::size_t searched = 0;
  for (;;) {
    const void* found = ::memmem(held.data() + searched, held.size() - searched, needle.data(), needle.size());
    if (found != nullptr) {
      held.erase(0, static_cast<const char*>(found) - held.data() + needle.size());
      return true;
    }
    searched = held.size() < needle.size() ? 0 : held.size() - needle.size() + 1;
    auto n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) return false;
      n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    }
    if (n <= 0) return false;
    held.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads exactly `size` bytes.
bool read_exactly(int fd, std::size_t size) {
  char buffer[16384];
  while (size > 0) {
    const auto n = ::recv(fd, buffer, std::min(size, sizeof(buffer)), 0);
    if (n <= 0) return false;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A core on a fresh directory, its router served on the Unix socket, 8 event followers and one
// push follower, each with its head read.
struct StreamServer {
  fs::path dir;
  base::Runtime runtime{2};
  std::shared_ptr<agent::AgentCore> core;
  base::CancellationToken shutdown;
  std::optional<base::TaskHandle> task;
  std::array<int, 8> events{};
  int pushes = -1;

  StreamServer() {
    char pattern[] = "/tmp/tavrel-bench-streams-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    std::array<std::uint8_t, 32> key{};
    key.fill(0x5a);
    auto keystore = std::make_shared<test::InMemoryKeyStore>(std::span<const std::uint8_t, 32>(key));
    auto opened = agent::AgentCore::open(dir / "agent.db", keystore, false);
    if (!opened) std::abort();
    core = std::shared_ptr<agent::AgentCore>(std::move(*opened));
    std::ofstream(dir / "ipc-token") << kToken;
    zizaru::RouterOptions options;
    options.data_dir = dir;
    const fs::path socket = dir / "ipc.sock";
    task = runtime.spawn(zizaru::ipc_uds_server_task(socket, zizaru::build_router(core, options), shutdown, dir),
                         "ipc_server");
    for (int i = 0; i < 4000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int& fd : events) {
      fd = connect_unix(socket);
      send_all(fd, "GET /api/v1/events HTTP/1.1\r\nHost: l\r\n\r\n");
      std::string head;
      if (!read_until(fd, head, "\r\n\r\n")) std::abort();
    }
    pushes = connect_unix(socket);
    send_all(pushes, "GET /v1/push/subscribe HTTP/1.1\r\nHost: l\r\nAuthorization: Bearer " + std::string(kToken) +
                         "\r\n\r\n");
    std::string head;
    if (!read_until(pushes, head, " 200 ") || !read_until(pushes, head, "\r\n\r\n")) std::abort();
    while (core->event_stream_count->load() != events.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamServer() {
    for (const int fd : events) ::close(fd);
    ::close(pushes);
    shutdown.cancel();
    runtime.block_on(wait());
    core.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  boost::asio::awaitable<bool> wait() {
    co_await task->wait();
    co_return true;
  }
};

StreamServer& server() {
  static StreamServer s;
  return s;
}

agent::McpNotification sample_notification(std::uint64_t n) {
  agent::PushParams p;
  p.type = agent::NotificationKind::NewMessage;
  p.contact_name = "Ana";
  p.preview = "a short preview of the message";
  p.timestamp = 1'780'000'000;
  p.message_id = "m-" + std::to_string(n);
  p.sender_id = "c-1";
  return {p, "notifications/tavrel/message"};
}

agent::PushBusEvent sample_push(std::uint64_t n) {
  return {agent::NewInboxMessage{"m-" + std::to_string(n), "c-1", "Ana", "Text", "a short preview", std::nullopt},
          1'780'000'000'000};
}

void BM_EventsFanout8(benchmark::State& state) {
  StreamServer& s = server();
  agent::notifications::SseChannel channel(*s.core->notification_sender, s.core->event_stream_count);
  std::array<std::string, 8> held;
  std::uint64_t n = 0;
  // The engine calls deliver on its own loop; here the bench's thread runs it in place, as the floor
  // sends in place, rather than handing each call to a runtime thread and back.
  boost::asio::io_context caller;
  for (auto _ : state) {
    const auto notification = sample_notification(++n);
    const std::string needle = "\"m-" + std::to_string(n) + "\"";
    bool delivered = false;
    boost::asio::co_spawn(caller, [&]() -> boost::asio::awaitable<void> {
      auto r = co_await channel.deliver(notification);
      delivered = r && *r;
    }(), boost::asio::detached);
    caller.run();
    caller.restart();
    for (std::size_t i = 0; i < s.events.size(); ++i) {
      if (!delivered || !read_until(s.events[i], held[i], needle)) {
        state.SkipWithError("an event did not arrive");
        return;
      }
    }
  }
}

void BM_EventsFanout8Floor(benchmark::State& state) {
  auto sender = base::BroadcastSender<agent::NotificationEvent>::create(agent::kNotificationChannelCapacity);
  auto receiver = sender.subscribe();
  std::array<std::array<int, 2>, 8> pairs{};
  for (auto& pair : pairs) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) std::abort();
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    sender.send(sample_notification(++n));
    auto item = receiver.try_receive();
    const auto& got = std::get<agent::McpNotification>(**item);
    const std::string framed = zizaru::sse_event(
        "new_message", agent::notifications::push_params_to_json(got.params).dump());
    for (auto& pair : pairs) {
      send_all(pair[0], framed);
      if (!read_exactly(pair[1], framed.size())) std::abort();
    }
  }
  for (auto& pair : pairs) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
}

void BM_PushEvent(benchmark::State& state) {
  StreamServer& s = server();
  std::string held;
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const std::string needle = "\"m-" + std::to_string(n) + "\"";
    if (agent::emit_push_event(*s.core->push_bus, sample_push(n)) != 1 || !read_until(s.pushes, held, needle)) {
      state.SkipWithError("the push event did not arrive");
      return;
    }
  }
}

void BM_PushEventFloor(benchmark::State& state) {
  auto sender = base::BroadcastSender<agent::PushBusEvent>::create(agent::kPushBusCapacity);
  auto receiver = sender.subscribe();
  std::array<int, 2> pair{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) std::abort();
  std::uint64_t n = 0;
  for (auto _ : state) {
    sender.send(sample_push(++n));
    auto item = receiver.try_receive();
    const std::string framed = zizaru::sse_event("push", agent::push_bus_event_json(**item).dump());
    send_all(pair[0], framed);
    if (!read_exactly(pair[1], framed.size())) std::abort();
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

BENCHMARK(BM_EventsFanout8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EventsFanout8Floor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushEvent)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PushEventFloor)->Unit(benchmark::kMicrosecond);

const bench::RatioRegistration kFanout({"BM_EventsFanout8", "BM_EventsFanout8Floor", 2.0});
const bench::RatioRegistration kPush({"BM_PushEvent", "BM_PushEventFloor", 2.0});

}  // namespace
}  // namespace tavrel
