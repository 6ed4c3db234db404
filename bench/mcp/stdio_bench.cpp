// The stdio loop's answers against floors made of the work they cannot avoid, each pair measured in
// the same run (rows of mcp_bench, whose main runs the ratios):
//   StdioToolsCall  one tools/call line written to the running   vs the same line written to a pipe
//                   loop's input pipe, its answer line read back    and read by a thread blocked on it,
//                   from the output pipe; the entry returns a       which makes one nlohmann parse,
//                   fixed 1 KiB object                              dump(2) of the same value and dump()
//                                                                   of the same answer, writes it once,
//                                                                   and the line read back
//   ToolsList       one tools/list line written to the running   vs the same line written to a pipe
//                   loop's input pipe, its answer (~100 KiB)        and read by a thread blocked on it,
//                   read back from the output pipe                  which answers with one write of the
//                                                                   prepared answer line, read back
// A stdio server is another process than its host: whatever it does, the request wakes it and its
// answer wakes the host. So every floor crosses the same two threads as its row does. The output
// pipes hold 1 MiB, so that the answer goes out in one write on either side. The tools/list pair runs
// with every thread held to the caller's processor (see OneProcessor).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/agent_core.hpp"
#include "agent/mcp/server.hpp"
#include "base/runtime/runtime.hpp"
#include "bench/mcp/pipe_io.hpp"
#include "bench/support/one_processor.hpp"
#include "bench/support/ratio.hpp"
#include "tests/support/in_memory_keystore.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tavrel;
using ordered_json = nlohmann::ordered_json;
using bench::LineReader;
using bench::make_pipe;
using bench::make_wide_pipe;
using bench::write_all;

const bench::RatioRegistration kStdioToolsCall({"BM_StdioToolsCall", "BM_StdioToolsCallFloor", 2.0});
// The floor is one pipe write of 100 KiB between two wake-ups, which a loaded machine stretches at
// will: against itself (medians of five interleaved repetitions, two rows of the same floor) it
// differed by up to 1.18 at load average 6-15 (1.55 once at 21), and the row's ratio was 1.00-1.39
// there. The target is 1.2 times that spread of 1.18. Both take the median of nine repetitions
// rather than the program's five, which a burst of load moved by up to 30 % of the row. Left free,
// the ratio still swung beside a heavy build (1.91 once in five runs, a sanitizer link beside it):
// where each side's thread woke decided it, so both sides are now held to one processor.
const bench::RatioRegistration kToolsList({"BM_ToolsList", "BM_ToolsListFloor", 1.4});

constexpr std::string_view kToolsCallLine =
    R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"tavrel_status","arguments":{}}})"
    "\n";
constexpr std::string_view kToolsListLine = R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})"
                                            "\n";

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "mcp_bench: %s failed\n", what);
  std::abort();
}

// A status-like answer whose compact text is exactly 1024 bytes.
ordered_json fixed_tool_value() {
  ordered_json value = ordered_json::object();
  value["status"] = "ok";
  value["identity"] = {{"display_name", "Ann"}, {"mailbox", "8e5f1a0c3b7d29e4f6a8c0b2d4e6f8a1"}};
  ordered_json messages = ordered_json::array();
  for (int i = 0; i < 4; ++i) {
    messages.push_back({{"id", "m-" + std::to_string(i)},
                        {"from", "Bob"},
                        {"text", "see you at the station at six, and bring the tickets"},
                        {"unread", i % 2 == 0}});
  }
  value["messages"] = std::move(messages);
  value["pad"] = "";
  const std::size_t size = value.dump().size();
  require(size <= 1024, "the fixed value's size");
  value["pad"] = std::string(1024 - size, 'x');
  return value;
}


asio::awaitable<void> idle_until_cancelled(base::CancellationToken cancel) { co_await cancel.cancelled(); }

asio::awaitable<agent::Result<ordered_json>> fixed_entry(std::shared_ptr<const ordered_json> value) { co_return *value; }

// A core on tmpfs for the loop, which only asks it where its database is.
struct LoopCore {
  LoopCore() {
    const fs::path root = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = root / ("tavrel-mcp-stdio-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto opened = agent::AgentCore::open(dir / "agent.db", std::make_shared<test::InMemoryKeyStore>(), false);
    require(opened.has_value(), "opening the core");
    core = std::move(*opened);
  }
  ~LoopCore() {
    core.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;

  fs::path dir;
  std::shared_ptr<agent::AgentCore> core;
};

LoopCore& loop_core() {
  static LoopCore core;
  return core;
}

// The loop's parts: the fixed entry, and an engine and a bridge that only wait for the end.
agent::mcp::McpServerParts bench_parts(int input_fd, int output_fd) {
  agent::mcp::McpServerParts parts;
  auto value = std::make_shared<const ordered_json>(fixed_tool_value());
  parts.call_tool = [value](std::shared_ptr<agent::AgentCore>, std::string, ordered_json, std::string,
                            base::AfterAnswer&) {
    return fixed_entry(value);
  };
  parts.notification_engine = [](std::shared_ptr<agent::AgentCore>, std::shared_ptr<agent::mcp::McpOutput>,
                                 base::CancellationToken cancel) { return idle_until_cancelled(std::move(cancel)); };
  parts.daemon_bridge = [](fs::path, std::shared_ptr<agent::mcp::McpOutput>, base::CancellationToken cancel) {
    return idle_until_cancelled(std::move(cancel));
  };
  parts.input_fd = input_fd;
  parts.output_fd = output_fd;
  return parts;
}

// The loop running on its own runtime between two pipes, as a host sees an mcp-server process.
class RunningLoop {
 public:
  RunningLoop() : input_(make_pipe()), output_(make_wide_pipe()), reader_(output_[0]) {
    loop_ = runtime_.spawn(serve(loop_core().core, bench_parts(input_[0], output_[1])));
  }
  ~RunningLoop() {
    ::close(input_[1]);  // the end of the input ends the loop
    // The loop runs on a thread of its own and hands its end back to the runtime: the runtime goes
    // only once it has.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!loop_.is_finished()) {
      require(std::chrono::steady_clock::now() < bound, "the loop's end");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    runtime_.shutdown(std::chrono::seconds(2));
    for (const int fd : {input_[0], output_[0], output_[1]}) ::close(fd);
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;

  std::string_view answer(std::string_view line) {
    write_all(input_[1], line);
    return reader_.read(1);
  }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<agent::AgentCore> core, agent::mcp::McpServerParts parts) {
    (void)co_await agent::mcp::run_mcp_server(std::move(core), std::move(parts));
  }

  base::Runtime runtime_{2};
  std::array<int, 2> input_;
  std::array<int, 2> output_;
  LineReader reader_;
  base::TaskHandle loop_;
};

// The answer line the floor builds, as the loop must write it.
std::string floor_tools_call_answer(const ordered_json& value, const ordered_json& request) {
  ordered_json item = ordered_json::object();
  item["type"] = "text";
  item["text"] = value.dump(2);
  ordered_json result = ordered_json::object();
  result["content"] = ordered_json::array({std::move(item)});
  ordered_json answer = ordered_json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = request["id"];
  answer["result"] = std::move(result);
  return answer.dump() + "\n";
}

void BM_StdioToolsCall(benchmark::State& state) {
  RunningLoop loop;
  const ordered_json request = ordered_json::parse(kToolsCallLine);
  require(loop.answer(kToolsCallLine) == floor_tools_call_answer(fixed_tool_value(), request), "the loop's answer");
  for (auto _ : state) benchmark::DoNotOptimize(loop.answer(kToolsCallLine).size());
}
BENCHMARK(BM_StdioToolsCall);


// The tools/list answer as the loop writes it, with its newline.
std::string loop_tools_list_answer(RunningLoop& loop) {
  std::string line(loop.answer(kToolsListLine));
  const ordered_json parsed = ordered_json::parse(line);
  require(parsed["result"]["tools"].size() == 129 && parsed.dump() + "\n" == line, "the tools/list answer");
  return line;
}

void BM_ToolsList(benchmark::State& state) {
  RunningLoop loop;
  const std::string expected = loop_tools_list_answer(loop);
  const bench::OneProcessor placed;  // after the loop's threads have started, so that they are held too
  for (auto _ : state) benchmark::DoNotOptimize(loop.answer(kToolsListLine).size());
  require(loop.answer(kToolsListLine) == expected, "the loop's last answer");
}
BENCHMARK(BM_ToolsList)->Unit(benchmark::kMicrosecond)->Repetitions(9);

// The least a stdio server does per request: a thread of its own, blocked on the input pipe, wakes for
// the request line and writes the line `answer` makes of it at once.
class LineServer {
 public:
  using Answer = std::function<std::string_view(std::string_view request)>;

  explicit LineServer(Answer answer)
      : answer_(std::move(answer)), input_(make_pipe()), output_(make_wide_pipe()), reader_(output_[0]) {
    thread_ = std::thread([this] {
      LineReader requests(input_[0]);
      for (;;) {
        const std::string_view request = requests.read_or_end(1);
        if (request.empty()) return;
        write_all(output_[1], answer_(request));
      }
    });
  }
  ~LineServer() {
    ::close(input_[1]);  // the end of the input ends the thread
    thread_.join();
    for (const int fd : {input_[0], output_[0], output_[1]}) ::close(fd);
  }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  std::string_view answer(std::string_view line) {
    write_all(input_[1], line);
    return reader_.read(1);
  }

 private:
  const Answer answer_;
  std::array<int, 2> input_;
  std::array<int, 2> output_;
  LineReader reader_;
  std::thread thread_;
};

void BM_StdioToolsCallFloor(benchmark::State& state) {
  const ordered_json value = fixed_tool_value();
  std::string answer;  // the server thread's
  LineServer server([&value, &answer](std::string_view request) -> std::string_view {
    answer = floor_tools_call_answer(value, ordered_json::parse(request));
    return answer;
  });
  const ordered_json request = ordered_json::parse(kToolsCallLine);
  require(server.answer(kToolsCallLine) == floor_tools_call_answer(value, request), "the floor's answer");
  for (auto _ : state) benchmark::DoNotOptimize(server.answer(kToolsCallLine).size());
}
BENCHMARK(BM_StdioToolsCallFloor);

void BM_ToolsListFloor(benchmark::State& state) {
  std::string prepared;
  {
    RunningLoop loop;
    prepared = loop_tools_list_answer(loop);
  }
  LineServer server([&prepared](std::string_view) -> std::string_view { return prepared; });
  const bench::OneProcessor placed;
  for (auto _ : state) benchmark::DoNotOptimize(server.answer(kToolsListLine).size());
}
BENCHMARK(BM_ToolsListFloor)->Unit(benchmark::kMicrosecond)->Repetitions(9);

}  // namespace
