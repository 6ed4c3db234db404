#include "zizaru/daemon/daemon.hpp"

#include <sodium.h>
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "agent/agent_core.hpp"
#include "agent/p2p/service.hpp"
#include "base/log/exit.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"
#include "zizaru/ipc/auth.hpp"
#include "zizaru/config/data_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "zizaru/daemon/recovery.hpp"
#include "zizaru/daemon/security.hpp"
#include "zizaru/daemon/shutdown.hpp"
#include "zizaru/daemon/skill_autoshare_task.hpp"
#include "zizaru/daemon/supervisor.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using Result = base::Expected<void, std::string>;

constexpr std::string_view kDaemonRunTarget = "tavrel_zizaru::daemon";

// No local candidate and no STUN/TURN server: the daemon's connections never leave "checking".
// A thread the system refuses stops the process: the daemon is not run without its P2P loop.
void start_p2p_event_loop(agent::AgentCore& core, const agent::p2p::P2pThreadStarter& starter) {
  auto started = agent::p2p::start_p2p_service(core.db, agent::p2p::P2pLoopOptions{},
                                               starter ? starter : agent::p2p::P2pThreadStarter(agent::p2p::start_plain_thread));
  if (!started) {
    const std::string message = "failed to spawn P2P thread: " + started.error();
    base::log::error(kDaemonRunTarget, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    base::exit_process(101);
  }
  core.p2p = std::move(started).value();
  base::log::info(kDaemonRunTarget, "P2P event loop started");
}
constexpr std::string_view kShutdownTarget = "tavrel_zizaru::shutdown";
constexpr std::chrono::seconds kGracePeriod{2};

// The stop conditions, in the order the wait checks them; the signal is row 0.
enum Condition : std::size_t {
  kSignal,
  kExternal,
  kIpcServer,
  kRelayClient,
  kNotificationEngine,
  kUpgradeCheck,
  kScheduledDispatch,
  kMeshServer,
  kConditionCount
};

constexpr const char* kConditionWarning[kConditionCount] = {
    nullptr,
    nullptr,
    "IPC server exited unexpectedly",
    "relay client exited unexpectedly",
    "notification engine exited unexpectedly",
    "upgrade check loop exited unexpectedly",
    "scheduled message loop exited unexpectedly",
    "LAM mesh server exited unexpectedly",
};

// Shared by the wait and its watchers; a watcher that outlives the wait only marks a flag.
struct WaitState {
  std::mutex mutex;
  std::array<bool, kConditionCount> ready{};  // guarded by mutex
  base::CancellationToken wake;
};

void mark_ready(WaitState& state, Condition condition) {
  {
    std::lock_guard lock(state.mutex);
    state.ready[condition] = true;
  }
  state.wake.cancel();
}

asio::awaitable<void> watch_task(base::TaskHandle handle, std::shared_ptr<WaitState> state, Condition condition) {
  co_await handle.wait();
  mark_ready(*state, condition);
}

asio::awaitable<void> watch_token(base::CancellationToken token, std::shared_ptr<WaitState> state) {
  co_await token.cancelled();
  mark_ready(*state, kExternal);
}

// Keeps the task set alive for as long as one of its bodies runs.
asio::awaitable<void> holding(std::shared_ptr<const DaemonTasks> tasks, asio::awaitable<void> body) {
  co_await std::move(body);
  (void)tasks;
}

// Spawns the watcher on the gate's roots and launches the task that announces its changes; the
// watcher is the caller's to keep until shutdown. Start-up goes on whatever happens here.
template <class Launch>
std::unique_ptr<agent::skills::SkillWatcher> open_skill_autoshare_watcher(const CoreRef& core,
                                                                         const base::CancellationToken& shutdown,
                                                                         const DaemonConfig& config,
                                                                         const Launch& launch) {
  auto roots = skill_watcher_gate(*core->db, config.env);
  if (!roots) return nullptr;
  auto [sender, receiver] = base::bounded_channel<agent::skills::SkillChange>(64);
  auto watcher = agent::skills::spawn_watcher(*roots, std::move(sender), *config.clock);
  if (!watcher) {
    base::log::warn(kDaemonRunTarget, "FWD-SKILL-01: spawn_watcher failed", {{"error", watcher.error()}});
    return nullptr;
  }
  std::vector<std::string> dirs;
  for (const auto& root : *roots) dirs.push_back(base::to_utf8_lossy(root.native()));
  base::log::info(kDaemonRunTarget, "FWD-SKILL-01: autoshare watcher spawned", {{"dirs", dirs}});
  (void)launch(skill_autoshare_watcher_task(core, std::move(receiver), shutdown), "skill_autoshare_watcher_task");
  return std::move(*watcher);
}

[[nodiscard]] Result fail_early(std::string message) {
  std::fprintf(stderr, "tavrel-zizaru: %s\n", message.c_str());
  return base::unexpected(std::move(message));
}

std::string last_seen_plugin_version(agent::Database& db) {
  return db.with_connection([](agent::Connection& c) noexcept -> std::string {
    auto stmt = c.prepare("SELECT value FROM metadata WHERE key = 'last_seen_plugin_version'");
    if (!stmt) return "unknown";
    auto row = stmt->step();
    if (!row || !*row || sqlite3_column_type(stmt->raw(), 0) != SQLITE_TEXT) return "unknown";
    auto value = stmt->get<std::string>(0);
    return value ? *value : std::string("unknown");
  });
}

// Waits for the first stop condition and logs its event. Whatever else was being watched is
// abandoned: those tasks keep running, detached.
asio::awaitable<void> wait_for_stop(const std::array<base::TaskHandle, 6>& watched,
                                    const std::optional<base::CancellationToken>& external_stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<WaitState>();
  for (std::size_t i = 0; i < watched.size(); ++i) {
    base::spawn_task(executor, watch_task(watched[i], state, static_cast<Condition>(kIpcServer + i)), "daemon_wait");
  }
  if (external_stop) base::spawn_task(executor, watch_token(*external_stop, state), "daemon_wait");

  base::CancellationToken wake = state->wake;
  auto race = base::on_strand(wait_for_shutdown_signal() || wake.cancelled());
  auto first = co_await std::move(race);
  if (first.index() == 0) {
    base::log::info(kDaemonRunTarget, "shutdown signal received");
    co_return;
  }
  std::array<bool, kConditionCount> ready;
  {
    std::lock_guard lock(state->mutex);
    ready = state->ready;
  }
  // Several conditions may be ready at once; none is favoured.
  const std::size_t start = base::random_uniform_u64(kConditionCount);
  for (std::size_t k = 0; k < kConditionCount; ++k) {
    const std::size_t i = (start + k) % kConditionCount;
    if (!ready[i]) continue;
    if (i == kExternal) {
      base::log::info(kDaemonRunTarget, "external cancellation received (service stop)");
    } else {
      base::log::warn(kDaemonRunTarget, kConditionWarning[i]);
    }
    co_return;
  }
}

}  // namespace

Result create_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return base::unexpected("failed to create data dir: " + ec.message());
  }
  // The directory holds the master key and the auto-passphrase: owner only from the start.
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && std::filesystem::is_directory(dir, ec))) {
    return base::unexpected(std::string("failed to create data dir: ") + std::strerror(errno));
  }
  return {};
}

namespace {

// File-local, so that its frame may hold the launch helpers' lambdas.
asio::awaitable<Result> start_and_serve(bool accept_intro, std::optional<base::CancellationToken> external_stop,
                                        const DaemonConfig& config) {
  const std::shared_ptr<const DaemonTasks> tasks = config.tasks;
  if (!tasks || !tasks->relay_client) co_return base::unexpected(std::string("daemon started without a relay client"));
  const auto resolve_dir = [&config] { return config.data_dir ? config.data_dir() : resolve_data_dir(); };
  const auto executor = co_await asio::this_coro::executor;

  // 1-2. Directory and instance lock.
  const std::filesystem::path data_dir = resolve_dir();
  if (auto created = create_data_dir(data_dir); !created) co_return fail_early(std::move(created).error());
  auto acquired = acquire_instance_lock(data_dir);
  if (!acquired) co_return base::unexpected(std::move(acquired).error());
  InstanceLock lock = std::move(acquired).value();
  install_shutdown_signals(executor);
  remove_stale_token_tmp(data_dir);

  // 3-6. Hardening and the proxy snapshot.
  disable_core_dumps();
  enforce_keystore_file_mode(data_dir);
  warn_if_security_bypassed();
  log_proxy_snapshot(config.env);

  // 7. Key store and agent core. Nothing else runs yet, so the blocking unlock may hold this thread.
  auto keystore = create_keystore(data_dir, keystore_independent_policy(), config.deriver);
  if (!keystore) co_return base::unexpected(std::move(keystore).error());
  agent::SpawnContext spawn;
  spawn.executor = executor;
  auto opened = agent::AgentCore::open(data_dir / "agent.db", std::move(keystore).value(), accept_intro, spawn);
  if (!opened) co_return base::unexpected(opened.error().display());
  std::unique_ptr<agent::AgentCore> owned = std::move(opened).value();

  // 8-10. Identity defaults, key-file modes again, a first checkpoint, the first-run identity.
  // The daemon goes on without the default: the failure has been logged.
  (void)co_await agent::ensure_unified_identity_default(*owned);
  enforce_keystore_file_mode(data_dir);
  checkpoint_wal(*owned->db);
  auto has_identity = co_await owned->identity->has_identity();
  if (!has_identity) co_return base::unexpected(has_identity.error().display());
  if (!*has_identity) {
    base::log::info(kDaemonRunTarget, "first run — creating agent identity");
    auto created = co_await owned->identity->create_identity(std::nullopt);
    if (!created) co_return base::unexpected(created.error().display());
  }

  // 11-14. Language, recovery, accept-intro key.
  apply_interface_language(*owned->db, config.env);
  co_await recover_sessions(*owned);
  co_await recover_agent_task_messages(*owned);
  if (accept_intro) ensure_accept_intro_step(*owned);

  // 15. The P2P event loop on its own thread, its service in the core; then the core becomes
  // shared and the stop request exists.
  start_p2p_event_loop(*owned, config.p2p_thread_starter);
  const CoreRef core = std::move(owned);
  base::CancellationToken shutdown;

  const auto launch = [&](asio::awaitable<void> body, const char* name) {
    return base::spawn_task(executor, holding(tasks, std::move(body)), name);
  };

  // 16. The skill-watcher gate; launch 1, detached, when it opens the watcher.
  std::unique_ptr<agent::skills::SkillWatcher> skill_watcher =
      open_skill_autoshare_watcher(core, shutdown, config, launch);
  const auto wrapped = [&](const char* name, base::Criticality criticality, asio::awaitable<void> body) {
    return launch(supervised(name, criticality, std::move(body)), name);
  };
  const auto restart = base::Criticality::restart();

  // 17. Launch 2, detached.
  if (config.before_first_launch) config.before_first_launch();
  (void)launch(tasks->feedback_psk(core), "startup_feedback_psk_task");

  // 18-20. Boot identity, IPC token, transport.
  const std::string boot = boot_identity(config.boot_id_path, config.sysctl);
  // Only the file is needed (the TCP listener and the clients read it): no copy stays here.
  if (auto token = generate_ipc_token(data_dir, boot)) sodium_memzero(token->data(), token->size());
  const IpcListenerChoice transport = choose_ipc_listener(config.env, resolve_dir());

  std::array<base::TaskHandle, 6> watched;
  std::vector<base::TaskHandle> kept_until_end;
  Router router = build_router(core, RouterOptions{.data_dir = data_dir, .clock = config.clock});
  watched[0] = launch(tasks->ipc_server(transport, std::move(router), shutdown, data_dir), "ipc_server");
  watched[1] = wrapped("zizaru_relay_client", base::Criticality::fatal(), tasks->relay_client(core, shutdown));
  watched[2] = wrapped("zizaru_notification_engine", restart, tasks->notification_engine(core, shutdown));
  watched[3] = wrapped("zizaru_upgrade_check", restart, tasks->upgrade_check(core, shutdown));
  watched[4] = wrapped("zizaru_scheduled_dispatch", restart, tasks->scheduled_dispatch(core, shutdown));
  kept_until_end.push_back(wrapped("zizaru_install_proof_dispatch_once", base::Criticality::best_effort(),
                                   tasks->install_proof_once(data_dir)));
  kept_until_end.push_back(
      wrapped("zizaru_install_proof_dispatch_poll", restart, tasks->install_proof_poll(data_dir, shutdown)));
  kept_until_end.push_back(
      wrapped("zizaru_log_heartbeat", base::Criticality::best_effort(), tasks->log_heartbeat(shutdown)));
  // The sweeper's launcher wraps it itself, under the agent library's supervisor.
  kept_until_end.push_back(launch(tasks->confirmation_gc(core, shutdown), "agent_confirmation_gc"));
  kept_until_end.push_back(launch(tasks->mesh_controller(core, shutdown), "local_mesh_controller"));
  watched[5] = launch(mesh_server_task(tasks->run_mesh_server, core, shutdown), "mesh_server");
  (void)launch(tasks->p2p_signal_bridge(core, shutdown), "p2p_signal_bridge");
  kept_until_end.push_back(launch(tasks->lan_server(core, shutdown), "lan_server"));

  // Running.
  base::log::info(kDaemonRunTarget, "tavrel-zizaru daemon running");
  base::log::info("tavrel_zizaru::version_check",
                  "P1-18 Layer 2: startup version check (use tavrel_reconcile to inspect drift)",
                  {{"zizaru_version", agent::kAgentVersion}, {"last_seen_plugin_version", last_seen_plugin_version(*core->db)}});
  co_await wait_for_stop(watched, external_stop);

  // Graceful shutdown: nothing is joined or aborted; tasks end on the stop request.
  base::log::info(kShutdownTarget, "initiating graceful shutdown");
  shutdown.cancel();
  co_await config.clock->sleep_for(kGracePeriod);
  {
    // The checkpoint may wait out the busy timeout behind another process's reader.
    agent::Database& db = *core->db;
    auto checkpoint = base::spawn_blocking([&db] { checkpoint_wal(db); });
    co_await std::move(checkpoint);
  }
  base::log::info(kShutdownTarget, "shutdown complete");
  kept_until_end.clear();
  skill_watcher.reset();
  co_return Result{};
}

}  // namespace

asio::awaitable<Result> run_daemon(bool accept_intro, std::optional<base::CancellationToken> external_stop,
                                   const DaemonConfig& config) {
  return start_and_serve(accept_intro, std::move(external_stop), config);
}

}  // namespace tavrel::zizaru
