#pragma once
// LocalMeshController: the local-mesh feature flag and the two slots the local-mesh server fills
// when it starts: its route and its peer registry. Both slots start empty.
//
// Thread-safe: the flag and each slot sit behind their own std::shared_mutex, held only to copy a
// value in or out, never across a suspension; readers act on their copy after the lock is released.

#include <memory>
#include <shared_mutex>

#include "agent/transport/envelope_transport.hpp"

namespace tavrel::agent {

class LocalMeshController {
 public:
  explicit LocalMeshController(bool enabled) : enabled_(enabled) {}

  bool is_enabled() const;

  // Copies of the installed values; null while nothing is installed.
  std::shared_ptr<EnvelopeTransport> mesh_route() const;
  std::shared_ptr<PeerRegistry> registry() const;
  // Replace the slot's value (null empties it).
  void install_mesh_route(std::shared_ptr<EnvelopeTransport> route);
  void install_registry(std::shared_ptr<PeerRegistry> registry);

 private:
  mutable std::shared_mutex flag_mutex_;
  bool enabled_;  // guarded by flag_mutex_; read from metadata at construction
  mutable std::shared_mutex route_mutex_;
  std::shared_ptr<EnvelopeTransport> route_;  // guarded by route_mutex_
  mutable std::shared_mutex registry_mutex_;
  std::shared_ptr<PeerRegistry> registry_;  // guarded by registry_mutex_
};

}  // namespace tavrel::agent
