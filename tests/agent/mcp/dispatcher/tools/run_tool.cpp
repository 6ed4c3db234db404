// run_tool [--p2p-loop] --data-dir D [--ensure-identity] NAME 'JSON': runs one tool through execute_tool on the
// agent of D, opened as the server opens it (the key store of D, its auto-passphrase made on first
// use), so that consecutive runs on one D share one database. With --ensure-identity the agent's
// identity is created first when D has none, as the daemon's first start does, for tools that need
// one. With --p2p-loop a P2P loop is started and its service put in the core, as the daemon's
// start-up does, so that the tools take the daemon's branch. Prints the answer (indent 2) and exits 0, or "error: <display>" on standard error and exits
// 1; 2 for a bad command line.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "agent/agent_core.hpp"
#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/p2p/service.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using tavrel::agent::Result;

int usage() {
  std::cerr << "usage: run_tool [--p2p-loop] --data-dir DIR [--ensure-identity] NAME JSON\n";
  return 2;
}

struct Invocation {
  bool p2p_loop = false;
  std::filesystem::path data_dir;
  bool ensure_identity = false;
  std::string name;
  ordered_json args;
};

std::optional<Invocation> parse_command_line(int argc, char** argv) {
  Invocation invocation;
  int next = 1;
  if (argc > next && std::string(argv[next]) == "--p2p-loop") {
    invocation.p2p_loop = true;
    ++next;
  }
  if (argc < next + 4 || std::string(argv[next]) != "--data-dir") return std::nullopt;
  invocation.data_dir = argv[next + 1];
  next += 2;
  if (std::string(argv[next]) == "--ensure-identity") {
    invocation.ensure_identity = true;
    ++next;
  }
  if (argc != next + 2) return std::nullopt;
  invocation.name = argv[next];
  invocation.args = ordered_json::parse(argv[next + 1], nullptr, false);
  if (invocation.args.is_discarded()) return std::nullopt;
  return invocation;
}

asio::awaitable<Result<void>> ensure_identity(tavrel::agent::AgentCore& core) {
  auto present = co_await core.identity->has_identity();
  if (!present) co_return tavrel::agent::fail(present.error());
  if (*present) co_return Result<void>{};
  co_return co_await core.identity->create_identity(std::nullopt);
}

// Wrapped in an optional: the future that carries it out of the runtime needs a default value.
asio::awaitable<std::optional<Result<ordered_json>>> run(Invocation invocation) {
  const std::filesystem::path& data_dir = invocation.data_dir;
  auto keystore = tavrel::zizaru::create_keystore(data_dir, tavrel::zizaru::keystore_independent_policy());
  if (!keystore) co_return tavrel::agent::fail(tavrel::agent::AgentError::keystore(keystore.error()));
  tavrel::agent::SpawnContext spawn;
  spawn.executor = co_await asio::this_coro::executor;
  auto opened = tavrel::agent::AgentCore::open(data_dir / "agent.db", std::move(*keystore), false, spawn);
  if (!opened) co_return tavrel::agent::fail(opened.error());
  if (invocation.p2p_loop) {
    auto started = tavrel::agent::p2p::start_p2p_service((*opened)->db);
    if (!started) co_return tavrel::agent::fail(tavrel::agent::AgentError(tavrel::agent::AgentErrorKind::kP2P, started.error()));
    (*opened)->p2p = std::move(*started);
  }
  std::shared_ptr<tavrel::agent::AgentCore> core = std::move(*opened);
  if (invocation.ensure_identity) {
    if (auto created = co_await ensure_identity(*core); !created) co_return tavrel::agent::fail(created.error());
  }
  co_return co_await tavrel::agent::mcp::execute_tool(core, invocation.name, std::move(invocation.args));
}

}  // namespace

int main(int argc, char** argv) {
  auto invocation = parse_command_line(argc, argv);
  if (!invocation) return usage();
  if (sodium_init() < 0) return 2;
  std::error_code ignored;
  std::filesystem::create_directories(invocation->data_dir, ignored);

  tavrel::base::Runtime runtime(2);
  const Result<ordered_json> result = *runtime.block_on(run(std::move(*invocation)));
  if (!result) {
    std::cerr << "error: " << result.error().display() << "\n";
    return 1;
  }
  std::cout << result->dump(2) << "\n";
  return 0;
}
