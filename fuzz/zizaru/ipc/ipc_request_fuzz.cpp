// Raw bytes as requests to the daemon's router, served on one end of a socket pair with a tool front
// that records what reaches it: every input ends in an answer or a close, never a hang, and the
// front only ever sees an accepted body (one JSON value at most 127 deep).
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "agent/agent_core.hpp"
#include "base/strict_json.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/ipc/ipc.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using tavrel::zizaru::Router;

// Plays each input as a client's raw bytes against the router, with both socket ends driven by one
// io_context on one thread. The fixture is built once and kept, so its core and database carry
// over between inputs while the recorded arguments are cleared. Once both coroutines have
// finished, the reply's first bytes and the depth of each recorded argument value are checked.
struct Fixture {
  tavrel::test::TempDir dir;
  std::shared_ptr<tavrel::agent::AgentCore> core;
  std::vector<ordered_json> seen;  // one io thread: no lock
  Router router;

  Fixture() {
    auto opened = tavrel::agent::AgentCore::open(dir.path() / "agent.db",
                                                 std::make_shared<tavrel::test::InMemoryKeyStore>(), false);
    if (!opened) std::abort();
    core = std::move(*opened);
    // The lambda holds this, so the fixture must keep its address for as long as the router can
    // call the front.
    tavrel::zizaru::ToolFront front = [this](std::shared_ptr<tavrel::agent::AgentCore>, std::string,
                                             ordered_json arguments,
                                             std::string, tavrel::base::AfterAnswer&)
        -> asio::awaitable<tavrel::agent::Result<ordered_json>> {
      seen.push_back(arguments);
      co_return ordered_json::object();
    };
    router = tavrel::zizaru::build_router(core, {.data_dir = dir.path(), .tool_front = std::move(front)});
  }
};

// Counts container levels: a scalar is 0, an empty array 1, and [[1]] is 2.
std::size_t depth(const ordered_json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) deepest = std::max(deepest, depth(child));
    return deepest + 1;
  }
  return 0;
}

// The socket and request are taken by value to live in the coroutine frame; reply is a reference
// and must outlive the run.
asio::awaitable<void> client(asio::local::stream_protocol::socket socket, std::string request, std::string& reply) {
  constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
  // A write error is dropped, since the server may answer and close before taking all the bytes;
  // the answer is still read below.
  co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  boost::system::error_code ignored;
  // Half-closing marks the end of input; otherwise a server expecting more of a truncated request
  // could keep waiting.
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
  std::array<char, 4096> chunk{};
  for (;;) {
    auto [err, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    reply.append(chunk.data(), n);
    if (err) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  fixture.seen.clear();
  asio::io_context io;
  asio::local::stream_protocol::socket server(io), peer(io);
  asio::local::connect_pair(server, peer);
  std::string reply;
  auto limits = std::make_shared<tavrel::zizaru::IpcConnectionLimits>();
  asio::co_spawn(asio::make_strand(io), tavrel::zizaru::serve_ipc_connection(std::move(server), fixture.router, limits),
                 asio::detached);
  asio::co_spawn(io, client(std::move(peer), std::string(reinterpret_cast<const char*>(data), size), reply),
                 asio::detached);
  io.run();  // ends once both ends have closed
  // An empty reply is accepted, because closing without an answer is a valid outcome.
  if (!reply.empty() && !reply.starts_with("HTTP/1.")) std::abort();
  for (const ordered_json& arguments : fixture.seen) {
    if (depth(arguments) > 127) std::abort();
  }
  return 0;
}
