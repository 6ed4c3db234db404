#pragma once
// The bodies of the daemon's background tasks, as a set of factories. run_daemon launches whatever
// the set holds, under its own names, classes and handles, so a test can replace any body and
// still see the daemon's launch order, supervision lines and stop rules.
//
// A factory is called once per daemon run, on the start-up task, and returns the body to launch.
// Factories must not be coroutines themselves: they return the awaitable of a free coroutine whose
// arguments are values, so that no body refers to the factory object. The set must outlive every
// body it made (the entry keeps its set for the process; run_daemon keeps a share for its tasks).

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "base/expected.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"
#include "zizaru/ipc/ipc.hpp"
#include "zizaru/daemon/startup.hpp"

namespace tavrel::zizaru {

namespace asio = boost::asio;

using CoreRef = std::shared_ptr<agent::AgentCore>;
using CoreBody = std::function<asio::awaitable<void>(CoreRef core, base::CancellationToken shutdown)>;
using MeshServerRunner =
    std::function<asio::awaitable<base::Expected<void, std::string>>(CoreRef core, base::CancellationToken shutdown)>;

struct DaemonTasks {
  // Launch 2, given the core; no stop request.
  std::function<asio::awaitable<void>(CoreRef core)> feedback_psk;
  // Launch 3: the IPC server on the chosen transport.
  std::function<asio::awaitable<void>(IpcListenerChoice transport, Router router, base::CancellationToken shutdown,
                                      std::filesystem::path data_dir)>
      ipc_server;
  CoreBody relay_client;         // launch 4; no default: the entry binds the process's relay context
  CoreBody notification_engine;  // launch 5
  CoreBody upgrade_check;        // launch 6
  CoreBody scheduled_dispatch;   // launch 7
  // Launch 8, given the data directory; no stop request.
  std::function<asio::awaitable<void>(std::filesystem::path data_dir)> install_proof_once;
  // Launch 9. Ends with the daemon's stop request, which is never counted as a shutdown cause.
  std::function<asio::awaitable<void>(std::filesystem::path data_dir, base::CancellationToken shutdown)>
      install_proof_poll;
  std::function<asio::awaitable<void>(base::CancellationToken shutdown)> log_heartbeat;  // launch 10
  CoreBody confirmation_gc;  // launch 11
  CoreBody mesh_controller;  // launch 12
  // Launch 13 runs mesh_server_task around this.
  MeshServerRunner run_mesh_server;
  // Launch 14: the P2P signal bridge between the core's P2P service and the relay.
  CoreBody p2p_signal_bridge;
  CoreBody lan_server;         // launch 15
};

// The real bodies, without a relay client.
// `clock` (for the heartbeat and the IPC listener's time limits) must outlive the bodies.
DaemonTasks default_daemon_tasks(base::Clock& clock = base::system_clock());

// Runs `run_mesh_server`; an error is logged once at ERROR ("LAM mesh server task exited with
// error", field `error`). The runner must outlive the task.
asio::awaitable<void> mesh_server_task(const MeshServerRunner& run_mesh_server, CoreRef core,
                                       base::CancellationToken shutdown);

// Writes one DEBUG line and waits for the stop request: this build has no LAN server.
asio::awaitable<void> lan_server_task(CoreRef core, base::CancellationToken shutdown);

}  // namespace tavrel::zizaru
