#pragma once
// run_daemon: the body of `serve`. It starts in a fixed order under the data directory's instance
// lock (directory, lock, hardening, proxy snapshot, key store and agent core, identity, language,
// session recovery, accept-intro key, IPC token and transport), launches the background tasks of
// its DaemonTasks set, waits for the first stop condition (a termination signal, the external stop
// token, or the end of one of the six watched tasks) and shuts down in order: stop request, a
// 2-second grace period, a write-ahead-log checkpoint, release of the lock.
//
// Runs on one task of the process runtime; may be called again in the same process after it has
// returned (the watchdog does), each run taking and releasing its own lock and core.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/storage/keystore.hpp"
#include "base/expected.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"
#include "zizaru/daemon/daemon_tasks.hpp"
#include "agent/p2p/service.hpp"
#include "zizaru/relay/proxy.hpp"
#include "zizaru/daemon/startup.hpp"

namespace tavrel::zizaru {

// What a daemon run reads from its surroundings. The defaults are the process's own; tests replace
// them so that several runs can share one test process without touching its environment.
struct DaemonConfig {
  // Must hold a relay client body. Shared with every launched task, which keeps it alive.
  std::shared_ptr<const DaemonTasks> tasks;
  // Times the grace period; must outlive the run.
  base::Clock* clock = &base::system_clock();
  EnvReader env = process_env_reader();
  // resolve_data_dir() by default; called at the first step and again for the IPC socket.
  std::function<std::filesystem::path()> data_dir;
  // Unlocks the key store (Argon2id by default).
  agent::PassphraseDeriver deriver = agent::derive_passphrase_key;
  std::filesystem::path boot_id_path = "/proc/sys/kernel/random/boot_id";
  BootTimeRunner sysctl = run_sysctl_boottime;
  // Called once, right before the first launch (for measuring the start-up alone).
  std::function<void()> before_first_launch;
  // Starts the P2P event loop's thread (a plain std::thread when empty).
  agent::p2p::P2pThreadStarter p2p_thread_starter;
};

// Success after any orderly shutdown; an error (its display text) only when the start-up failed
// before the launches, with everything it had acquired released. The errors of the first two
// steps are also written to standard error as "tavrel-zizaru: {}".
boost::asio::awaitable<base::Expected<void, std::string>> run_daemon(bool accept_intro,
                                                                     std::optional<base::CancellationToken> external_stop,
                                                                     const DaemonConfig& config);

// Creates the data directory with mode 0700 (missing parents as usual); an existing one is left as
// it is. The error is "failed to create data dir: {}".
base::Expected<void, std::string> create_data_dir(const std::filesystem::path& dir);

}  // namespace tavrel::zizaru
