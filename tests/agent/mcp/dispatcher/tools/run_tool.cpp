// run_tool --data-dir D NAME 'JSON': runs one tool through execute_tool on the agent of D, opened
// as the server opens it (the key store of D, its auto-passphrase made on first use), so that
// consecutive runs on one D share one database. Prints the answer (indent 2) and exits 0, or
// "error: <display>" on standard error and exits 1; 2 for a bad command line.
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
#include "base/runtime/runtime.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using tavrel::agent::Result;

int usage() {
  std::cerr << "usage: run_tool --data-dir DIR NAME JSON\n";
  return 2;
}

// Wrapped in an optional: the future that carries it out of the runtime needs a default value.
asio::awaitable<std::optional<Result<ordered_json>>> run(const std::filesystem::path& data_dir, std::string name,
                                          ordered_json args) {
  auto keystore = tavrel::zizaru::create_keystore(data_dir, tavrel::zizaru::keystore_independent_policy());
  if (!keystore) co_return tavrel::agent::fail(tavrel::agent::AgentError::keystore(keystore.error()));
  tavrel::agent::SpawnContext spawn;
  spawn.executor = co_await asio::this_coro::executor;
  auto opened = tavrel::agent::AgentCore::open(data_dir / "agent.db", std::move(*keystore), false, spawn);
  if (!opened) co_return tavrel::agent::fail(opened.error());
  std::shared_ptr<tavrel::agent::AgentCore> core = std::move(*opened);
  co_return co_await tavrel::agent::mcp::execute_tool(core, name, std::move(args));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[1]) != "--data-dir") return usage();
  if (sodium_init() < 0) return 2;
  const auto args = ordered_json::parse(argv[4], nullptr, false);
  if (args.is_discarded()) return usage();
  const std::filesystem::path data_dir = argv[2];
  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);

  tavrel::base::Runtime runtime(2);
  const Result<ordered_json> result = *runtime.block_on(run(data_dir, argv[3], args));
  if (!result) {
    std::cerr << "error: " << result.error().display() << "\n";
    return 1;
  }
  std::cout << result->dump(2) << "\n";
  return 0;
}
