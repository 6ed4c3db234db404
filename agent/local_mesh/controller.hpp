#pragma once
// LocalMeshController: the local-mesh switchboard of one process. It carries whether the mesh is
// enabled (the operator flag metadata local_mesh_enabled, kept in step by the watcher, which polls
// it every 10 seconds and signals each change) and the two slots the local-mesh server fills while
// it serves: its route and its peer registry. Both slots start empty.
//
// Thread-safe: the flag and each slot sit behind their own std::shared_mutex, held only to copy a
// value in or out, never across a suspension; readers act on their copy after the lock is released.
// Changes are counted behind a monitor, so that a waiter that read the count before the flag never
// misses a change signalled in between.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "agent/transport/envelope_transport.hpp"
#include "base/runtime/cancellation.hpp"
#include "base/runtime/monitor.hpp"
#include "base/runtime/runtime.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

class Database;

inline constexpr std::chrono::seconds kLocalMeshPollInterval{10};

class LocalMeshController {
 public:
  explicit LocalMeshController(bool enabled) : enabled_(enabled) {}

  bool is_enabled() const;
  // Stores `enabled`; when it differs from the stored value, counts one change and wakes every
  // waiter (after the flag's lock is released). Returns the previous value.
  bool set_enabled(bool enabled);

  // The number of changes signalled so far.
  std::uint64_t changes() const;
  // Completes once the change count differs from `seen`. Passing the count read before the flag
  // keeps a change signalled in between; passing changes() waits for the next change.
  boost::asio::awaitable<void> wait_changed(std::uint64_t seen) const;
  boost::asio::awaitable<void> wait_changed() const { return wait_changed(changes()); }

  // Copies of the installed values; null while nothing is installed.
  std::shared_ptr<EnvelopeTransport> mesh_route() const;
  std::shared_ptr<PeerRegistry> registry() const;
  // Replace the slot's value (null empties it).
  void install_mesh_route(std::shared_ptr<EnvelopeTransport> route);
  void install_registry(std::shared_ptr<PeerRegistry> registry);

 private:
  mutable std::shared_mutex flag_mutex_;
  bool enabled_;  // guarded by flag_mutex_; read from metadata at construction
  base::Monitor changed_;
  std::uint64_t change_count_ = 0;  // guarded by changed_.mutex()
  mutable std::shared_mutex route_mutex_;
  std::shared_ptr<EnvelopeTransport> route_;  // guarded by route_mutex_
  mutable std::shared_mutex registry_mutex_;
  std::shared_ptr<PeerRegistry> registry_;  // guarded by registry_mutex_
};

// The watcher's body: logs its start, then polls is_local_mesh_enabled(db) every 10 seconds on
// `clock` (the first poll 10 s after the start) and stores what it reads in the controller, with
// one INFO record per transition, until `stop` is cancelled. `clock` must outlive the task.
boost::asio::awaitable<void> watch_local_mesh_flag(std::shared_ptr<LocalMeshController> controller,
                                                   std::shared_ptr<Database> db, base::CancellationToken stop,
                                                   base::Clock& clock);

// Starts watch_local_mesh_flag on the calling coroutine's executor and returns its handle.
boost::asio::awaitable<base::TaskHandle> spawn_watcher(std::shared_ptr<LocalMeshController> controller,
                                                       std::shared_ptr<Database> db, base::CancellationToken stop,
                                                       base::Clock& clock);

}  // namespace tavrel::agent
