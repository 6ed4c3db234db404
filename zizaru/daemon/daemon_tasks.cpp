/*
 * Assembles the stock set of background bodies for a daemon run and adds the thin wrappers some of
 * them need. An entry is either a pointer to a free coroutine or a plain lambda that binds what
 * the launcher does not pass, chiefly the clock, and moves the launch arguments into the coroutine
 * it returns. The coroutine frame then owns the core share and the stop token, while the clock
 * stays a shared reference. The wrappers choose the IPC transport, keep the core alive for a
 * callee that takes a reference, and turn a mesh server error into a log line.
 */
#include "zizaru/daemon/daemon_tasks.hpp"

#include <variant>

#include "agent/host_adapters/claude_code_inbox.hpp"
#include "agent/host_adapters/claude_desktop.hpp"
#include "agent/mcp/confirmation/sweeper.hpp"
#include "agent/notifications/daemon_engine.hpp"
#include "agent/services/scheduled_dispatch.hpp"
#include "base/log/log.hpp"
#include "base/runtime/strand.hpp"
#include "zizaru/daemon/install_proof_tasks.hpp"
#include "zizaru/daemon/mesh_server.hpp"
#include "zizaru/daemon/p2p_bridge.hpp"
#include "zizaru/daemon/upgrade_tasks.hpp"
#include "zizaru/daemon/supervisor.hpp"

namespace tavrel::zizaru {
namespace {

constexpr std::string_view kTarget = "tavrel_zizaru::daemon";

// Takes everything by value because the frame must own it across the wait: socket_path and address
// are read from this frame's own copy of the transport.
asio::awaitable<void> ipc_server_body(IpcListenerChoice transport, Router router, base::CancellationToken shutdown,
                                      std::filesystem::path data_dir, std::shared_ptr<IpcConnectionLimits> limits) {
  if (const auto* uds = std::get_if<UdsTransport>(&transport)) {
    co_await ipc_uds_server_task(uds->socket_path, std::move(router), std::move(shutdown), std::move(data_dir),
                                 std::move(limits));
  } else {
    co_await ipc_tcp_server_task(std::get<TcpTransport>(transport).address, std::move(router), std::move(shutdown),
                                 std::move(data_dir), std::move(limits));
  }
}

// The callee gets a plain reference, so the share held in this frame is what keeps the core alive
// until the dispatch loop returns.
asio::awaitable<void> scheduled_dispatch_body(CoreRef core, base::CancellationToken shutdown) {
  co_await agent::run_scheduled_dispatch(*core, std::move(shutdown));
}

}  // namespace

asio::awaitable<void> mesh_server_task(const MeshServerRunner& run_mesh_server, CoreRef core,
                                       base::CancellationToken shutdown) {
  auto run = run_mesh_server(std::move(core), std::move(shutdown));
  base::Expected<void, std::string> result = co_await std::move(run);
  // The error stops here: the task ends normally after logging, so its launcher sees no difference
  // between a failed and a finished mesh server.
  if (!result) base::log::error(kTarget, "LAM mesh server task exited with error", {{"error", result.error()}});
}

asio::awaitable<void> lan_server_task(CoreRef, base::CancellationToken shutdown) {
  base::log::debug("tavrel_zizaru::lan_server",
                   "LAM Phase 3 lan_server: phase3-lam-wire feature OFF or non-Unix; no-op task (parks on cancel)");
  // Waiting rather than returning keeps the task from ending before the stop request.
  co_await shutdown.cancelled();
}

// relay_client is left an empty std::function, and calling one throws std::bad_function_call, so
// the caller must fill it before the set is launched.
DaemonTasks default_daemon_tasks(base::Clock& clock) {
  DaemonTasks t;
  t.feedback_psk = [&clock](CoreRef core) { return startup_feedback_psk_task(std::move(core), clock); };
  t.ipc_server = [&clock](IpcListenerChoice transport, Router router, base::CancellationToken shutdown,
                          std::filesystem::path data_dir) {
    // The limits object is made per factory call, so a second daemon run in the same process
    // starts with fresh connection limits.
    return ipc_server_body(std::move(transport), std::move(router), std::move(shutdown), std::move(data_dir),
                           std::make_shared<IpcConnectionLimits>(clock));
  };
  // The subscription is taken here, when the daemon launches the task, so that the engine misses
  // nothing sent before its body first runs.
  t.notification_engine = [](CoreRef core, base::CancellationToken shutdown) {
    agent::notifications::NotificationSetup setup{agent::host_adapters::inbox_path(), base::ChildEnv{},
                                                  agent::host_adapters::claude_desktop_show_sender()};
    // Must precede the return statement, which moves `core` away and would leave nothing to
    // subscribe through.
    auto receiver = core->notification->subscribe();
    return agent::notifications::run_daemon_notification_engine(std::move(core), std::move(receiver),
                                                                std::move(shutdown), std::move(setup));
  };
  t.upgrade_check = [&clock](CoreRef core, base::CancellationToken shutdown) {
    return upgrade_check_task(std::move(core), std::move(shutdown), clock);
  };
  t.scheduled_dispatch = &scheduled_dispatch_body;
  t.install_proof_once = [&clock](std::filesystem::path data_dir) {
    return install_proof_once_task(std::move(data_dir), clock);
  };
  t.install_proof_poll = [&clock](std::filesystem::path data_dir, base::CancellationToken shutdown) {
    return install_proof_poll_task(std::move(data_dir), std::move(shutdown), clock);
  };
  t.log_heartbeat = [&clock](base::CancellationToken shutdown) { return log_heartbeat(std::move(shutdown), clock); };
  t.confirmation_gc = [&clock](CoreRef core, base::CancellationToken shutdown) {
    return agent::mcp::confirmation_gc_task(std::move(core), std::move(shutdown), clock);
  };
  t.mesh_controller = [&clock](CoreRef core, base::CancellationToken shutdown) {
    // Hands over just the flag controller and the database, the two parts of the core the watcher
    // takes.
    return agent::watch_local_mesh_flag(core->local_mesh, core->db, std::move(shutdown), clock);
  };
  t.run_mesh_server = &run_mesh_server;
  t.p2p_signal_bridge = &p2p_signal_bridge;
  t.lan_server = &lan_server_task;
  return t;
}

}  // namespace tavrel::zizaru
