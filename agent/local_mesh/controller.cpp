#include "agent/local_mesh/controller.hpp"

#include <mutex>

namespace tavrel::agent {

bool LocalMeshController::is_enabled() const {
  std::shared_lock lock(flag_mutex_);
  return enabled_;
}

std::shared_ptr<EnvelopeTransport> LocalMeshController::mesh_route() const {
  std::shared_lock lock(route_mutex_);
  return route_;
}

std::shared_ptr<PeerRegistry> LocalMeshController::registry() const {
  std::shared_lock lock(registry_mutex_);
  return registry_;
}

void LocalMeshController::install_mesh_route(std::shared_ptr<EnvelopeTransport> route) {
  std::unique_lock lock(route_mutex_);
  route_ = std::move(route);
}

void LocalMeshController::install_registry(std::shared_ptr<PeerRegistry> registry) {
  std::unique_lock lock(registry_mutex_);
  registry_ = std::move(registry);
}

}  // namespace tavrel::agent
