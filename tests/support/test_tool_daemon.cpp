// test_tool_daemon: the daemon's tool route as a second process on a data directory, for the tests
// where a confirmation crosses processes.
//
//   test_tool_daemon <dir>
//     Opens the core of <dir> (tests/support/shared_agent_dir.hpp), listens on <dir>/ipc.sock and
//     answers POST /api/v1/tool/{name} as the daemon does: the confirmation marker removed, the call
//     passed to handle_tools_call with "ipc_http", {"data": ...} with 200 or {"error": {"code",
//     "message"}} with the error's status. The tools themselves are replaced by a recorder: every
//     call that reaches execution appends {"tool": name, "args": arguments} as one line to
//     <dir>/executed.jsonl and answers {"executed": name}. Prints "listening" once the socket
//     accepts; ends when its standard input closes, so it never outlives the test that started it.
//
//   test_tool_daemon take <dir> <id> <n>
//     Opens the core, prints "ready", waits for one line on standard input, then runs n takes of the
//     pending confirmation <id> at once on the process's store, one thread each, and prints each
//     success as {"tool_name": ..., "tool_args": ...} on a line of its own.
//
// One request per connection: the IPC client sends "Connection: close" and reads to the close.
#include <fcntl.h>
#include <sodium.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "agent/mcp/json_object.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/shared_agent_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using ordered_json = nlohmann::ordered_json;
using tavrel::agent::AgentCore;
using tavrel::agent::Result;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kToolPrefix = "/api/v1/tool/";
constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

// Appends one line per executed call; a single write on an O_APPEND descriptor, so lines of
// concurrent calls never interleave.
class ExecutionLog {
 public:
  explicit ExecutionLog(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  ~ExecutionLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  ExecutionLog(const ExecutionLog&) = delete;
  ExecutionLog& operator=(const ExecutionLog&) = delete;

  bool is_open() const { return fd_ >= 0; }
  void record(std::string_view tool, const ordered_json& args) const {
    const std::string line = ordered_json{{"tool", tool}, {"args", args}}.dump() + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::fprintf(stderr, "test_tool_daemon: cannot record %s\n", line.c_str());
    }
  }

 private:
  int fd_;
};

// The recording executor: the call goes to the log instead of a tool.
asio::awaitable<Result<ordered_json>> record_call(std::shared_ptr<ExecutionLog> log, std::string name,
                                                  ordered_json args) {
  log->record(name, args);
  co_return ordered_json{{"executed", std::move(name)}};
}

http::response<http::string_body> plain(http::status status, std::string text) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(text);
  return response;
}

http::response<http::string_body> envelope(unsigned status, const ordered_json& body) {
  http::response<http::string_body> response(static_cast<http::status>(status), 11);
  response.set(http::field::content_type, "application/json");
  response.body() = body.dump();
  return response;
}

asio::awaitable<http::response<http::string_body>> answer(std::shared_ptr<AgentCore> core,
                                                          const http::request<http::string_body>& request) {
  const std::string_view target = request.target();
  if (request.method() != http::verb::post || !target.starts_with(kToolPrefix)) {
    co_return plain(http::status::not_found, "");
  }
  const std::string name(target.substr(kToolPrefix.size()));
  ordered_json arguments = ordered_json::parse(request.body(), nullptr, false);
  if (arguments.is_discarded()) {
    co_return plain(http::status::bad_request, "Failed to parse the request body as JSON");
  }
  tavrel::agent::mcp::strip_confirmed_via_pending_id(arguments);
  auto outcome =
      co_await tavrel::agent::mcp::handle_tools_call(std::move(core), name, std::move(arguments), "ipc_http");
  if (outcome) co_return envelope(200, ordered_json{{"data", std::move(*outcome)}});
  const auto& error = outcome.error();
  co_return envelope(error.http_status(),
                     ordered_json{{"error", {{"code", error.error_code()}, {"message", error.display()}}}});
}

asio::awaitable<void> serve(local::socket socket, std::shared_ptr<AgentCore> core) {
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  auto [read_error, read] = co_await http::async_read(socket, buffer, parser, use_tuple);
  if (read_error) co_return;
  auto response = co_await answer(std::move(core), parser.get());
  response.keep_alive(false);
  response.prepare_payload();
  // A client gone before the answer is no concern of the test that follows it.
  (void)co_await http::async_write(socket, response, use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(local::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(local::acceptor& acceptor, std::shared_ptr<AgentCore> core) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(use_tuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), core), asio::detached);
  }
}

std::shared_ptr<AgentCore> open_core(const fs::path& dir) {
  auto core = tavrel::test::open_shared_core(dir);
  if (!core) {
    std::fprintf(stderr, "test_tool_daemon: cannot open %s: %s\n", dir.c_str(), core.error().display().c_str());
    return nullptr;
  }
  return std::move(*core);
}

// Blocks until standard input reaches its end (or fails).
void wait_for_end_of_input() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int run_daemon(const fs::path& dir) {
  auto core = open_core(dir);
  if (!core) return 1;
  auto log = std::make_shared<ExecutionLog>(dir / "executed.jsonl");
  if (!log->is_open()) {
    std::fprintf(stderr, "test_tool_daemon: cannot open %s/executed.jsonl\n", dir.c_str());
    return 1;
  }
  tavrel::agent::mcp::install_tool_executor(
      [log](std::shared_ptr<AgentCore>, std::string name, ordered_json args) {
        return record_call(log, std::move(name), std::move(args));
      });

  tavrel::base::Runtime runtime(2);
  const fs::path socket_path = dir / "ipc.sock";
  ::unlink(socket_path.c_str());
  local::acceptor acceptor(runtime.context());
  boost::system::error_code error;
  acceptor.open(local(), error);
  if (!error) acceptor.bind(local::endpoint(socket_path.string()), error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "test_tool_daemon: cannot listen on %s: %s\n", socket_path.c_str(), error.message().c_str());
    return 1;
  }
  asio::co_spawn(runtime.context(), accept_loop(acceptor, core), asio::detached);
  std::cout << "listening" << std::endl;

  wait_for_end_of_input();
  asio::post(acceptor.get_executor(), [&acceptor] {
    boost::system::error_code ignored;
    acceptor.close(ignored);
  });
  const bool stopped = runtime.shutdown(std::chrono::seconds(5));
  tavrel::agent::mcp::install_tool_executor({});
  ::unlink(socket_path.c_str());
  return stopped ? 0 : 1;
}

int run_takes(const fs::path& dir, const std::string& id, int count) {
  auto core = open_core(dir);
  if (!core) return 1;
  auto& store = tavrel::agent::mcp::pending_confirmations(*core);
  std::cout << "ready" << std::endl;
  std::string go;
  if (!std::getline(std::cin, go)) return 1;

  std::mutex mutex;
  std::vector<ordered_json> successes;
  std::latch start(count);
  std::vector<std::thread> takers;
  for (int i = 0; i < count; ++i) {
    takers.emplace_back([&] {
      start.arrive_and_wait();
      auto taken = store.take_pending_confirmation(id);
      if (!taken) return;
      std::lock_guard lock(mutex);
      successes.push_back(ordered_json{{"tool_name", taken->tool_name}, {"tool_args", taken->tool_args}});
    });
  }
  for (auto& taker : takers) taker.join();
  for (const auto& success : successes) std::cout << success.dump() << "\n";
  std::cout.flush();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (sodium_init() < 0) return 1;
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1) return run_daemon(args[0]);
  if (args.size() == 4 && args[0] == "take") {
    const int count = std::atoi(args[3].c_str());
    if (count > 0) return run_takes(args[1], args[2], count);
  }
  std::fprintf(stderr, "usage: test_tool_daemon <dir> | test_tool_daemon take <dir> <id> <n>\n");
  return 2;
}
