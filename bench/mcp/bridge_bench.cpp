// The daemon event bridge's path for one event against a floor made of the work it cannot avoid,
// measured in the same run (a row of mcp_bench, whose main runs the ratios):
//   BridgeEvent  one chunked event written by a Unix-socket peer, through the running bridge, to its
//                two lines read back from the output pipe
//   floor        the same bytes written to a Unix socket pair and read by a thread blocked on it,
//                which makes one PushParams parse, builds and dumps the two lines and writes them to
//                a pipe in one write; the lines read back
// The bridge waits for the daemon's bytes and the host for the bridge's lines, so a thread wakes on
// each side of every event whatever the bridge does; the floor makes the same two wake-ups, and
// the row measures what the bridge adds to them. (Measured with the floor on one thread, which
// makes no wake-up at all, the row is 3.0 at a load average of 13 to 21, and the hand-offs are
// all of the difference.)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/mcp/daemon_bridge.hpp"
#include "agent/notifications/push_params.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"
#include "bench/mcp/pipe_io.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrel;
using bench::LineReader;
using bench::write_all;

const bench::RatioRegistration kBridgeEvent({"BM_BridgeEvent", "BM_BridgeEventFloor", 2.0});

constexpr std::string_view kData =
    R"({"type":"new_message","contact_name":"Ann","preview":"see you at the station at six, and bring the tickets",)"
    R"("contact_tier":"warm","priority":"normal","timestamp":1780000000,"message_id":"m-1","sender_id":"c-1"})";

// One event in one chunk, as the daemon's chunked stream carries it.
std::string chunked_event() {
  const std::string event = "event: new_message\ndata: " + std::string(kData) + "\n\n";
  char size[16];
  std::snprintf(size, sizeof size, "%zx\r\n", event.size());
  return size + event + "\r\n";
}

// A data directory whose ipc.sock is our listener, a running bridge on it, and the connection the
// bridge opened, answered with a chunked event-stream head.
class RunningBridge {
 public:
  RunningBridge() {
    std::string pattern = (fs::temp_directory_path() / "tavrel-bridge-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir_ / "ipc.sock").c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    if (::listen(listener_, 1) != 0) std::abort();
    std::array<int, 2> out{};
    if (::pipe2(out.data(), O_CLOEXEC) != 0) std::abort();
    output_read_ = out[0];
    reader_.emplace(output_read_);
    auto output = agent::mcp::McpOutput::over_descriptor(out[1], runtime_.executor());
    ::close(out[1]);
    base::EnvReader no_env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    bridge_ = runtime_.spawn(agent::mcp::run_daemon_notification_bridge(dir_, std::move(output), cancel_, base::system_clock(),
                                                              std::move(no_env)));
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer_ < 0) std::abort();
    std::string request;
    std::array<char, 1024> buffer{};
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(peer_, buffer.data(), buffer.size());
      if (n <= 0) std::abort();
      request.append(buffer.data(), static_cast<std::size_t>(n));
    }
    write_all(peer_, "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ntransfer-encoding: chunked\r\n\r\n");
  }
  ~RunningBridge() {
    cancel_.cancel();
    ::close(peer_);
    // The bridge runs on a thread of its own and hands its end back to the runtime: the runtime
    // goes only once it has.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bridge_.is_finished()) {
      if (std::chrono::steady_clock::now() >= bound) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runtime_.shutdown(std::chrono::seconds(2));
    ::close(output_read_);
    ::close(listener_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  RunningBridge(const RunningBridge&) = delete;
  RunningBridge& operator=(const RunningBridge&) = delete;

  std::string_view one_event(std::string_view wire) {
    write_all(peer_, wire);
    return reader_->read(2);
  }

 private:
  fs::path dir_;
  int listener_ = -1;
  int peer_ = -1;
  int output_read_ = -1;
  std::optional<LineReader> reader_;
  base::Runtime runtime_{2};
  base::CancellationToken cancel_;
  base::TaskHandle bridge_;
};

// The two lines of one event, built as the floor builds them.
std::string floor_lines(std::string_view data) {
  using ordered_json = nlohmann::ordered_json;
  auto params = agent::notifications::read_push_params(data);
  if (!params) std::abort();
  ordered_json body = agent::notifications::push_params_to_json(*params);
  ordered_json standard = {{"jsonrpc", "2.0"},
                           {"method", "notifications/message"},
                           {"params", {{"level", "info"}, {"logger", "tavrel.push"}, {"data", body}}}};
  standard["params"]["data"]["_meta"] = {{"method_source", "standard"}};
  body["_meta"] = {{"method_source", "custom-deprecated"}};
  const ordered_json custom = {{"jsonrpc", "2.0"}, {"method", "notifications/tavrel/message"}, {"params", body}};
  return standard.dump() + "\n" + custom.dump() + "\n";
}

void BM_BridgeEvent(benchmark::State& state) {
  const std::string wire = chunked_event();
  RunningBridge bridge;
  // The first delivery logs the deprecation warning; it also shows the bridge writes what the floor does.
  if (bridge.one_event(wire) != floor_lines(kData)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(bridge.one_event(wire).size());
}
BENCHMARK(BM_BridgeEvent);

void BM_BridgeEventFloor(benchmark::State& state) {
  const std::string wire = chunked_event();
  const std::size_t data_at = wire.find("data: ") + 6;
  std::array<int, 2> socket{};
  std::array<int, 2> pipe{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket.data()) != 0) std::abort();
  if (::pipe2(pipe.data(), O_CLOEXEC) != 0) std::abort();
  // Forwards each event until the socket closes.
  std::thread forwarder([&] {
    std::array<char, 8192> buffer{};
    for (;;) {
      std::size_t got = 0;
      while (got < wire.size()) {
        const ssize_t n = ::read(socket[1], buffer.data() + got, buffer.size() - got);
        if (n == 0 && got == 0) return;
        if (n <= 0) std::abort();
        got += static_cast<std::size_t>(n);
      }
      write_all(pipe[1], floor_lines(std::string_view(buffer.data() + data_at, kData.size())));
    }
  });
  LineReader reader(pipe[0]);
  for (auto _ : state) {
    write_all(socket[0], wire);
    benchmark::DoNotOptimize(reader.read(2).size());
  }
  ::shutdown(socket[0], SHUT_WR);
  forwarder.join();
  for (const int fd : {socket[0], socket[1], pipe[0], pipe[1]}) ::close(fd);
}
BENCHMARK(BM_BridgeEventFloor);

}  // namespace
