// The IPC API against its floors, medians of five interleaved repetitions; exits 1 on a missed ratio.
//   BM_GenericToolRoute: call_tool("tavrel_status") over ipc.sock to an in-process listener, a new
//     connection per call, vs BM_GenericToolRouteFloor: the tool front called directly (session
//     "ipc_http") plus a bare Asio connect, the same request and reply bytes exchanged with a bare
//     server, and the close. ≤ 1.5×. Both run the daemon's own front on the process's services but
//     for the rate-limit buckets, whose clock moves a second per reading: the process's bucket
//     (300 tokens, 5 a second) would otherwise be empty after 300 calls, and both sides would time
//     the refusal rather than the tool.
//   BM_GenericToolRouteTcp: the same call over TCP with its token; informational, same floor.
//   BM_JsonBody1MiB: the body reader (content type, limit, depth, trailing text) on a 1 MiB JSON
//     object vs BM_JsonBody1MiBFloor: ordered_json::parse of the same bytes. ≤ 1.3×.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/support/bare_http_server.hpp"
#include "bench/support/ratio.hpp"
#include "ipc-client/lib/call_tool.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/ipc/body_reader.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Local = asio::local::stream_protocol;
using nlohmann::ordered_json;
using namespace tavrel;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

template <class T>
asio::awaitable<void> store(asio::awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}

// Runs `task` to its end on `io`, a loop of the calling thread.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, store(std::move(task), &out), asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

fs::path scratch(const std::string& name) {
  const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = root / ("tavrel-ipc-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A clock whose every steady reading is a second after the one before. A bucket on it refills five
// tokens between two charges, so it never runs dry, and each charge does the work it does in the
// daemon. Nothing sleeps on it.
class SecondPerReadingClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override {
    return base::SteadyTime{} + std::chrono::seconds(readings_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  base::SystemTime system_now() const override { return base::system_clock().system_now(); }
  asio::awaitable<void> sleep_until(base::SteadyTime) override { std::abort(); }

 private:
  mutable std::atomic<std::int64_t> readings_{0};
};

// The daemon's tool front (handle_tools_call) with the bench's buckets in place of the process's.
class BenchToolFront {
 public:
  asio::awaitable<agent::Result<ordered_json>> operator()(std::shared_ptr<agent::AgentCore> core, std::string name,
                                                          ordered_json arguments, std::string session_type) {
    base::AfterAnswer after;
    auto outcome = co_await (*this)(std::move(core), std::move(name), std::move(arguments), std::move(session_type),
                                    after);
    co_await after.run();
    co_return outcome;
  }
  // As the daemon's router calls it: the audit row's commit left in `after`.
  asio::awaitable<agent::Result<ordered_json>> operator()(std::shared_ptr<agent::AgentCore> core, std::string name,
                                                          ordered_json arguments, std::string session_type,
                                                          base::AfterAnswer& after) {
    agent::mcp::ToolCallServices services = agent::mcp::process_tool_call_services(*core);
    services.buckets = &buckets_;
    co_return co_await agent::mcp::handle_tools_call_on(services, std::move(core), std::move(name),
                                                        std::move(arguments), std::move(session_type), after);
  }

 private:
  SecondPerReadingClock clock_;
  agent::mcp::RateLimitBuckets buckets_{clock_};
};

// One agent core, the daemon's listeners on it (Unix socket and TCP), and a bare server that
// answers every request with the reply bytes the Unix listener gave for tavrel_status.
class Servers {
 public:
  Servers() : runtime_(2) {
    auto opened = agent::AgentCore::open(dir_ / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    if (!opened) std::abort();
    core = std::move(*opened);
    auto token = zizaru::generate_ipc_token(dir_, "bench");
    if (!token) std::abort();
    tcp = ipc::Tcp{"127.0.0.1", free_port(), ipc::BearerToken(*token)};
    zizaru::ToolFront front = [this](std::shared_ptr<agent::AgentCore> c, std::string name, ordered_json arguments,
                                     std::string session_type, base::AfterAnswer& after) {
      return tool_front(std::move(c), std::move(name), std::move(arguments), std::move(session_type), after);
    };
    zizaru::Router router = zizaru::build_router(core, {.data_dir = dir_, .tool_front = std::move(front)});
    uds_task_ = runtime_.spawn(zizaru::ipc_uds_server_task(uds.path, router, shutdown_, dir_), "ipc_uds");
    tcp_task_ = runtime_.spawn(
        zizaru::ipc_tcp_server_task("127.0.0.1:" + std::to_string(tcp.port), router, shutdown_, dir_), "ipc_tcp");
    for (int i = 0; i < 2000 && !fs::exists(uds.path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    request = "POST /api/v1/tool/tavrel_status HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
              "Connection: close\r\n\r\n";
    reply_ = exchange(uds.path);
    bare_acceptor_.open(Local());
    bare_acceptor_.bind(Local::endpoint(bare_path.string()));
    bare_acceptor_.listen();
    asio::co_spawn(bare_io_, bench::answer_every_connection(bare_acceptor_, reply_), asio::detached);
    bare_thread_ = std::thread([this] { bare_io_.run(); });
  }
  ~Servers() {
    shutdown_.cancel();
    bare_io_.stop();
    bare_thread_.join();
  }
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // The connect, the head and body written, the reply read to the close, on a loop of its own.
  std::string exchange(const fs::path& socket_path) {
    return run_on(io, bare_exchange(socket_path));
  }

  asio::awaitable<std::string> bare_exchange(fs::path socket_path) {
    Local::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(Local::endpoint(socket_path.string()), use_tuple);
    co_await asio::async_write(socket, asio::buffer(request), use_tuple);
    co_await asio::async_write(socket, asio::buffer(std::string_view("{}")), use_tuple);
    std::string reply;
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return reply;
      reply.append(buffer.data(), n);
    }
  }

 private:
  const fs::path dir_ = scratch("d");

 public:
  BenchToolFront tool_front;

 private:
  base::Runtime runtime_;
  base::CancellationToken shutdown_;
  base::TaskHandle uds_task_;
  base::TaskHandle tcp_task_;
  std::string reply_;
  asio::io_context bare_io_;
  Local::acceptor bare_acceptor_{bare_io_};
  std::thread bare_thread_;

 public:
  std::shared_ptr<agent::AgentCore> core;
  const ipc::Uds uds{dir_ / "ipc.sock"};
  const fs::path bare_path = dir_ / "bare.sock";
  ipc::Tcp tcp;
  std::string request;
  asio::io_context io;  // the client loop of every row
};

Servers& servers() {
  static Servers s;
  return s;
}

// A rate-limit refusal is an ordinary result; a row timing it would not time the tool.
bool refused(const ordered_json& data) {
  return data.is_object() && data.value("status", std::string()) == "rate_limited";
}

void call_row(benchmark::State& state, const ipc::IpcEndpoint& endpoint) {
  Servers& s = servers();
  const ordered_json arguments = ordered_json::object();
  for (auto _ : state) {
    const ipc::CallResult result =
        run_on(s.io, ipc::call_tool(endpoint, "tavrel_status", arguments, base::system_clock()));
    if (!result || refused(*result)) state.SkipWithError("no result, or the call refused");
    benchmark::DoNotOptimize(result);
  }
}

void BM_GenericToolRoute(benchmark::State& state) { call_row(state, servers().uds); }
void BM_GenericToolRouteTcp(benchmark::State& state) { call_row(state, servers().tcp); }

void BM_GenericToolRouteFloor(benchmark::State& state) {
  Servers& s = servers();
  for (auto _ : state) {
    const auto result =
        run_on(s.io, s.tool_front(s.core, "tavrel_status", ordered_json::object(), "ipc_http"));
    const std::string reply = s.exchange(s.bare_path);
    if (!result || refused(*result) || reply.empty()) state.SkipWithError("no result, or the call refused");
    benchmark::DoNotOptimize(reply);
  }
}

// {"items":[{"id":n,"name":"item-n","tags":["a","b"],"score":n.5}, ...]} up to 1 MiB.
const std::string& body_1mib() {
  static const std::string body = [] {
    std::string text = R"({"items":[)";
    for (int i = 0; text.size() < (1u << 20) - 100; ++i) {
      if (i > 0) text += ',';
      text += R"({"id":)" + std::to_string(i) + R"(,"name":"item-)" + std::to_string(i) +
              R"(","tags":["a","b"],"score":)" + std::to_string(i) + ".5}";
    }
    text += "]}";
    return text;
  }();
  return body;
}

void BM_JsonBody1MiB(benchmark::State& state) {
  asio::io_context io;
  for (auto _ : state) {
    zizaru::MemoryBody body(body_1mib());
    zizaru::IpcRequest request;
    request.method = "POST";
    request.content_type = "application/json";
    request.body = &body;
    const auto value = run_on(io, zizaru::read_json_body(request, base::json::RepeatedMembers::kKeepLast));
    if (!value) state.SkipWithError("refused");
    benchmark::DoNotOptimize(value);
  }
}

void BM_JsonBody1MiBFloor(benchmark::State& state) {
  for (auto _ : state) {
    const std::string bytes = body_1mib();  // the subject takes its copy too
    auto value = ordered_json::parse(bytes);
    benchmark::DoNotOptimize(value);
  }
}

}  // namespace

BENCHMARK(BM_GenericToolRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenericToolRouteTcp)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GenericToolRouteFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonBody1MiB)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JsonBody1MiBFloor)->Unit(benchmark::kMicrosecond);

static const tavrel::bench::RatioRegistration kGenericToolRoute(
    {"BM_GenericToolRoute", "BM_GenericToolRouteFloor", 1.5, false, "GenericToolRoute"});
static const tavrel::bench::RatioRegistration kGenericToolRouteTcp(
    {"BM_GenericToolRouteTcp", "BM_GenericToolRouteFloor", 1.5, true, "GenericToolRouteTcp"});
static const tavrel::bench::RatioRegistration kJsonBody1MiB(
    {"BM_JsonBody1MiB", "BM_JsonBody1MiBFloor", 1.3, false, "JsonBody1MiB"});

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  return tavrel::bench::run_benchmarks_with_ratios(argc, argv, {.repetitions = 5, .interleave = true});
}
