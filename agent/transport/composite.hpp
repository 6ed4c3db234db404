#pragma once
// CompositeTransport: offers a stored message's envelope to the direct routes that the caller's
// transport constraint allows, in a fixed order (same-host mesh, LAN, peer to peer, then an
// optional relay route under Any), and try_direct_delivery, which turns the walk's outcome into
// store marks: delivered with its path, or failed with a refusal when the relay is forbidden.
//
// Shared by every sending task; holds no lock of its own and no per-message state. The mesh route
// and registry are copied out of the controller on every call, so a route installed later is used.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "agent/core/error.hpp"
#include "agent/local_mesh/controller.hpp"
#include "agent/services/messaging.hpp"
#include "agent/transport/envelope_transport.hpp"

namespace tavrel::agent {

namespace composite_outcome {
struct Delivered {
  DeliveryVia via = DeliveryVia::Mesh;
};
struct NotDelivered {};
struct Refused {};
struct Failed {
  std::string error;
};
}  // namespace composite_outcome
using CompositeOutcome = std::variant<composite_outcome::Delivered, composite_outcome::NotDelivered,
                                      composite_outcome::Refused, composite_outcome::Failed>;

struct CompositeRoutes {
  std::shared_ptr<PeerRegistry> registry = std::make_shared<NoopRegistry>();
  std::shared_ptr<EnvelopeTransport> mesh;
  std::shared_ptr<EnvelopeTransport> lan;
  std::shared_ptr<EnvelopeTransport> p2p;
  std::shared_ptr<EnvelopeTransport> relay;
  std::shared_ptr<LocalMeshController> mesh_controller;
};

class CompositeTransport {
 public:
  explicit CompositeTransport(CompositeRoutes routes) : routes_(std::move(routes)) {}

  // Never writes to the store. The first route that delivers ends the walk; a failing route is
  // logged and the next allowed one tried.
  boost::asio::awaitable<CompositeOutcome> publish(const protocol::Envelope& envelope,
                                                   TransportConstraint constraint) const;

  // Whether a same-host mesh route is installed and switched on right now.
  bool has_direct_route() const;

 private:
  const CompositeRoutes routes_;
};

// Before a direct route is offered the message, the same contact's messages still queued ahead
// of it are offered first, oldest first, each marked delivered when it goes; the first that does
// not go keeps the new message off the direct routes too (left to the relay under Any, refused
// under a narrower constraint).
// The path that delivered, none when the relay drain is left to do it, or Messaging "Message not
// sent: you requested transport_constraint='{}' ..." when the constraint forbids the relay and no
// allowed route delivered (the message is then 'failed' without an outbox row). Store failures
// after the walk are logged only.
boost::asio::awaitable<Result<std::optional<DeliveryVia>>> try_direct_delivery(const CompositeTransport& transport,
                                                                               MessagingService& messaging,
                                                                               const protocol::Envelope& envelope,
                                                                               TransportConstraint constraint);

// The refusal's text for `constraint`.
std::string constraint_refusal_text(TransportConstraint constraint);

}  // namespace tavrel::agent
