#pragma once
// MeshTransport: the local-mesh direct route ("local-mesh-uds"). Given an outgoing envelope it
// finds the recipient's socket in its peer registry and hands the envelope over in one exchange
// (client.hpp), within one second. Never retries and never logs: the composite transport decides.
//
// Immutable and shared: the controller's slot and every delivery in flight hold references.

#include <memory>

#include "agent/transport/envelope_transport.hpp"
#include "base/time.hpp"

namespace tavrel::agent {

class MeshTransport final : public EnvelopeTransport {
 public:
  // `clock` must outlive the transport.
  MeshTransport(std::shared_ptr<PeerRegistry> registry, base::Clock& clock)
      : registry_(std::move(registry)), clock_(clock) {}

  // No way when the registry knows no socket for the recipient (nothing is opened); delivered via
  // the mesh on 0x01; otherwise failed with "mesh dial {path} failed: {why}".
  boost::asio::awaitable<PublishOutcome> publish(const protocol::Envelope& envelope) override;
  std::string_view name() const override { return "local-mesh-uds"; }

 private:
  const std::shared_ptr<PeerRegistry> registry_;
  base::Clock& clock_;
};

}  // namespace tavrel::agent
