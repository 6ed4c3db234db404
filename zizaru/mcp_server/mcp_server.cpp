#include "zizaru/mcp_server/mcp_server.hpp"

#include <csignal>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "agent/agent_core.hpp"
#include "agent/mcp/server.hpp"
#include "base/log/log.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/config/data_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "zizaru/daemon/daemon_tasks.hpp"
#include "zizaru/daemon/security.hpp"
#include "zizaru/daemon/upgrade_tasks.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;
using CommandResult = base::Expected<void, std::string>;

namespace {

constexpr const char* kMcpServerTarget = "tavrel_zizaru::mcp_server";

// The daemon's own task bodies, kept for the whole process: the sweeper started here is the one
// the daemon launches, and it must not outlive the set that made it.
const DaemonTasks& process_tasks() {
  static const DaemonTasks* tasks = new DaemonTasks(default_daemon_tasks());
  return *tasks;
}

// The prepared agent: key store, core, the unified-identity default and an identity.
asio::awaitable<base::Expected<CoreRef, std::string>> prepare_agent() {
  auto keystore = create_keystore(resolve_data_dir(), keystore_independent_policy());
  if (!keystore) co_return base::unexpected(std::move(keystore).error());
  agent::SpawnContext spawn;
  spawn.executor = co_await asio::this_coro::executor;
  auto opened = agent::AgentCore::open(resolve_data_dir() / "agent.db", std::move(keystore).value(), false, spawn);
  if (!opened) co_return base::unexpected(opened.error().display());
  std::unique_ptr<agent::AgentCore> owned = std::move(opened).value();
  auto defaulted = co_await agent::ensure_unified_identity_default(*owned);
  if (!defaulted) co_return base::unexpected(defaulted.error().display());
  auto has_identity = co_await owned->identity->has_identity();
  if (!has_identity) co_return base::unexpected(has_identity.error().display());
  if (!*has_identity) {
    auto created = co_await owned->identity->create_identity(std::nullopt);
    if (!created) co_return base::unexpected(created.error().display());
  }
  co_return CoreRef(std::move(owned));
}

// Empties the write-ahead logs of the agent database and its side database. A host starts a
// server per session, and each start would otherwise read back, before its first answer, the log
// the last one left: SQLite empties it only when the last connection closes, and the process-wide
// holders of the database (and the exit that skips a blocking job still in flight) never close
// theirs. The connections stay open: a task that outlives the session may still write, into an
// empty log.
void checkpoint_databases(agent::AgentCore& core) {
  if (auto done = core.db->checkpoint(); !done) {
    base::log::warn(kMcpServerTarget, "agent database checkpoint failed", {{"error", done.error().display()}});
  }
  const auto& side = core.handle_incoming != nullptr ? core.handle_incoming->delivery_state() : nullptr;
  if (side == nullptr) return;
  if (auto done = side->checkpoint(); !done) {
    base::log::warn(kMcpServerTarget, "delivery-state database checkpoint failed", {{"error", done.error().display()}});
  }
}

}  // namespace

asio::awaitable<CommandResult> run_mcp_server_command() {
  disable_core_dumps();
  // Already ignored since the process began; a closed standard output must show as a write error
  // whatever happened to the disposition since.
  std::signal(SIGPIPE, SIG_IGN);

  auto prepared = co_await prepare_agent();
  if (!prepared) co_return base::unexpected(std::move(prepared).error());
  const CoreRef core = std::move(prepared).value();
  const auto executor = co_await asio::this_coro::executor;

  const base::CancellationToken stop;
  const DaemonTasks& tasks = process_tasks();
  base::TaskHandle sweeper = base::spawn_task(executor, tasks.confirmation_gc(core, stop), "agent_confirmation_gc");
  // A spawned task runs on the spawning thread until its first wait, and the check sets up its TLS
  // client before that: tens of milliseconds the host would wait for its first answer. Posted, it
  // starts on another of the runtime's threads while this one goes on to serve.
  asio::post(executor, [core, executor] {
    (void)base::spawn_task(executor, startup_upgrade_check_task(core), "startup_upgrade_check_task");
  });

  auto served = co_await agent::mcp::run_mcp_server(core);
  // The sweeper ends on its token; its handle goes without waiting for that.
  stop.cancel();
  sweeper = base::TaskHandle();
  auto checkpoint = base::spawn_blocking([&core] { checkpoint_databases(*core); });
  co_await std::move(checkpoint);
  if (!served) co_return base::unexpected(served.error().display());
  co_return CommandResult{};
}

}  // namespace tavrel::zizaru
