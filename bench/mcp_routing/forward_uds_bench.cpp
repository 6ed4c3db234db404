// Forwarding one tool call to a daemon on the Unix socket, against its floor on the same server:
//   forward_tool_to_daemon("tavrel_status")   vs resolve_data_dir() + a status query of "ipc-token"
//     through the process's own setup             and "ipc.sock" + a raw Asio connect, the same
//                                                 request written, the reply read to its end (one
//                                                 coroutine on the same kind of loop, no timer) and
//                                                 one ordered_json parse of its body, timed
//                                                 beside it in the same benchmark
// The server is a bare Asio loop on its own thread answering every request with one fixed 1 KiB
// envelope. The data directory is a tmpfs folder where there is one, named by TAVREL_DATA_DIR.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/core/data_dir.hpp"
#include "agent/mcp/dispatcher/forwarding.hpp"
#include "bench/support/bare_http_server.hpp"
#include "bench/support/paired_sides.hpp"
#include "bench/support/ratio.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
using namespace tavrel;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// {"data":{"status":"ok","pad":"xxx…"}}, 1024 bytes of body.
std::string fixed_reply() {
  const std::string start = R"({"data":{"status":"ok","pad":")";
  const std::string end = R"("}})";
  const std::string body = start + std::string(1024 - start.size() - end.size(), 'x') + end;
  return "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

class BareDaemon {
 public:
  BareDaemon() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = root / ("tavrel-forward-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("TAVREL_DATA_DIR", dir_.c_str(), 1);
    acceptor_.open(Local());
    acceptor_.bind(Local::endpoint((dir_ / "ipc.sock").string()));
    acceptor_.listen();
    asio::co_spawn(io_, bench::answer_every_connection(acceptor_, reply_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BareDaemon() {
    io_.stop();
    thread_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  BareDaemon(const BareDaemon&) = delete;
  BareDaemon& operator=(const BareDaemon&) = delete;

 private:
  fs::path dir_;
  const std::string reply_ = fixed_reply();
  asio::io_context io_;
  Local::acceptor acceptor_{io_};
  std::thread thread_;
};

void prepare() { static BareDaemon daemon; }

const nlohmann::ordered_json& arguments() {
  static const nlohmann::ordered_json args = {{"verbose", false}};
  return args;
}

bool forward_once(asio::io_context& io) {
  auto done = asio::co_spawn(io, agent::mcp::forward_tool_to_daemon("tavrel_status", arguments()), asio::use_future);
  io.restart();
  io.run();
  const agent::mcp::ForwardOutcome outcome = done.get();
  benchmark::DoNotOptimize(outcome);
  return std::holds_alternative<nlohmann::ordered_json>(outcome);
}

// The same exchange with nothing around it: the connect, the two writes and the reads to the close,
// awaited on the same loop as the subject's.
asio::awaitable<std::string> bare_exchange(fs::path socket_path, const std::string& request,
                                           const std::string& body) {
  Local::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(Local::endpoint(socket_path.string()), use_tuple);
  co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  co_await asio::async_write(socket, asio::buffer(body), use_tuple);
  std::string reply;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
    if (ec) co_return reply;
    reply.append(buffer.data(), n);
  }
}

class BareForward {
 public:
  bool once(asio::io_context& io) const {
    const fs::path dir = agent::resolve_data_dir();
    struct stat st {};
    const bool token = ::stat((dir / "ipc-token").c_str(), &st) == 0;
    const bool socket_file = ::stat((dir / "ipc.sock").c_str(), &st) == 0;
    auto done = asio::co_spawn(io, bare_exchange(dir / "ipc.sock", request_, body_), asio::use_future);
    io.restart();
    io.run();
    const std::string reply = done.get();
    const auto parsed = nlohmann::ordered_json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    benchmark::DoNotOptimize(parsed);
    return !token && socket_file && parsed.contains("data");
  }

 private:
  std::string body_ = arguments().dump();
  std::string request_ = "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
};

// The forward and its floor side by side (see run_sides_in_pairs), each on a loop of its own. Each
// call is a round trip to the server's thread: measured as two benchmarks beside a build, the
// wake-ups of one side's repetitions landed at other moments than the other's (1.615 once where
// it reads 1.01-1.04 on a quiet machine).
void BM_ForwardUds(benchmark::State& state) {
  prepare();
  asio::io_context subject_io;
  asio::io_context floor_io;
  const BareForward bare;
  bench::time_sides_in_pairs(
      state, "no answer", [&] { return forward_once(subject_io); }, [&] { return bare.once(floor_io); });
}

}  // namespace

BENCHMARK(BM_ForwardUds)->Unit(benchmark::kMicrosecond)->Repetitions(11);

static const tavrel::bench::RatioRegistration kForwardUds(
    tavrel::bench::paired_check("BM_ForwardUds", 1.5, "ForwardUds"));
