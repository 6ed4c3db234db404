/*
 * Walks one envelope through the configured routes until one takes it or the constraint ends the
 * walk, then turns the result into marks in the message store. publish does the walking, reads
 * each direct route's answer through judge and touches no store. try_direct_delivery sits above
 * it: with a mesh route in place it first has flush_queued_ahead push out older queued messages,
 * then publishes the new one and records delivered or failed. An empty success means the relay
 * drain still has to deliver, so callers must not read it as delivered.
 */
#include "agent/transport/composite.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kCompositeTarget = "tavrel_agent::transport::composite";
constexpr std::string_view kSendTarget = "tavrel_agent::use_cases::send_message";

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace composite_detail {

// The log texts of one direct step.
struct StepTexts {
  // Both views point at string literals in publish, so they stay valid while a coroutine is
  // suspended; a view of a temporary string would not.
  std::string_view publish_failed;
  std::string_view violates;
};

}  // namespace composite_detail

namespace {

using composite_detail::StepTexts;

// What one route's answer means for the walk: an end (delivered or refused) or go on.
std::optional<CompositeOutcome> judge(const PublishOutcome& outcome, const EnvelopeTransport& route,
                                      TransportConstraint constraint, const StepTexts& texts) {
  // A direct route's error reaches the log but not the caller, because nullopt just sends the walk
  // on to the next route.
  if (const auto* failed = std::get_if<publish_outcome::Failed>(&outcome)) {
    base::log::warn(kCompositeTarget, texts.publish_failed, {{"transport", route.name()}, {"error", failed->error}});
    return std::nullopt;
  }
  if (std::holds_alternative<publish_outcome::NoWay>(outcome)) return std::nullopt;
  // The constraint is tested against the path the route reports, not against which route was
  // asked: a LAN route answering Relay under LanOrLocal ends the walk as Refused, and no later
  // route is tried.
  const DeliveryVia via = std::get<publish_outcome::Delivered>(outcome).via;
  if (constraint_allows(constraint, via)) return CompositeOutcome(composite_outcome::Delivered{via});
  base::log::warn(kCompositeTarget, texts.violates,
                  {{"constraint", transport_constraint_text(constraint)}, {"via", delivery_via_debug(via)}});
  return CompositeOutcome(composite_outcome::Refused{});
}

}  // namespace

boost::asio::awaitable<CompositeOutcome> CompositeTransport::publish(const protocol::Envelope& envelope,
                                                                     TransportConstraint constraint) const {
  // 1. Same-host mesh: allowed under every constraint.
  std::shared_ptr<EnvelopeTransport> mesh;
  // The local shared_ptr copies keep the registry and the mesh route alive across the waits below,
  // even if the controller lets go of them meanwhile.
  std::shared_ptr<PeerRegistry> registry = routes_.registry;
  // A controller, when present, decides alone: while it is switched off, mesh stays null and
  // routes_.mesh is not consulted. Its registry replaces the configured one only when it is
  // switched on and has one installed.
  if (routes_.mesh_controller) {
    if (routes_.mesh_controller->is_enabled()) {
      mesh = routes_.mesh_controller->mesh_route();
      if (auto installed = routes_.mesh_controller->registry()) registry = std::move(installed);
    }
  } else {
    mesh = routes_.mesh;
  }
  if (mesh && registry && registry->contains(envelope.recipient_mailbox_id)) {
    const PublishOutcome answer = co_await mesh->publish(envelope);
    const StepTexts texts{"mesh transport publish failed; considering relay fallback",
                          "mesh delivery violates caller transport constraint"};
    if (auto end = judge(answer, *mesh, constraint, texts)) co_return std::move(*end);
  }

  // 2. LAN.
  if (constraint == TransportConstraint::LocalOnly) {
    base::log::trace(kCompositeTarget, "lan branch skipped because constraint disallows DeliveryVia::Lan",
                     {{"constraint", transport_constraint_text(constraint)}});
  } else if (routes_.lan) {
    const PublishOutcome answer = co_await routes_.lan->publish(envelope);
    const StepTexts texts{"lan transport publish failed; considering relay fallback",
                          "lan delivery violates caller transport constraint"};
    if (auto end = judge(answer, *routes_.lan, constraint, texts)) co_return std::move(*end);
  }

  // 3. Peer to peer.
  if (constraint == TransportConstraint::LocalOnly || constraint == TransportConstraint::LanOrLocal) {
    base::log::trace(kCompositeTarget, "p2p branch skipped because constraint disallows DeliveryVia::P2p",
                     {{"constraint", transport_constraint_text(constraint)}});
  } else if (routes_.p2p) {
    const PublishOutcome answer = co_await routes_.p2p->publish(envelope);
    const StepTexts texts{"p2p transport publish failed; considering relay fallback",
                          "p2p delivery violates caller transport constraint"};
    if (auto end = judge(answer, *routes_.p2p, constraint, texts)) co_return std::move(*end);
  }

  // 4. Last resort.
  if (constraint != TransportConstraint::Any) co_return composite_outcome::Refused{};
  // Reached under Any alone, since narrower constraints have just been refused. With no relay, lan
  // or p2p route and the peer absent from the registry, Any therefore ends as NotDelivered, while
  // LocalOnly in the same setup gives Refused.
  if (!routes_.relay) co_return composite_outcome::NotDelivered{};
  PublishOutcome answer = co_await routes_.relay->publish(envelope);
  if (auto* delivered = std::get_if<publish_outcome::Delivered>(&answer)) {
    co_return composite_outcome::Delivered{delivered->via};
  }
  // The one place where the walk yields Failed, so that outcome implies Any. The answer is not
  // const, which lets its error text be moved out.
  if (auto* failed = std::get_if<publish_outcome::Failed>(&answer)) {
    co_return composite_outcome::Failed{std::move(failed->error)};
  }
  co_return composite_outcome::NotDelivered{};
}

// Chooses the mesh route by the same precedence as publish: a controller overrides routes_.mesh.
// True does not mean the recipient is present, since the registry is not asked.
bool CompositeTransport::has_direct_route() const {
  if (routes_.mesh_controller) return routes_.mesh_controller->is_enabled() && routes_.mesh_controller->mesh_route();
  return routes_.mesh != nullptr;
}

std::string constraint_refusal_text(TransportConstraint constraint) {
  return fmt::format(
      "Message not sent: you requested transport_constraint='{}' but no same-host recipient is reachable, and you "
      "asked Tavrel not to use the internet relay. To retry, either start the recipient on this host, or omit "
      "transport_constraint (or set it to 'any') to allow the relay path.",
      transport_constraint_text(constraint));
}

namespace {

// Nothing overtakes the relay queue: offers the rows queued ahead of `envelope`, oldest first,
// under Any, marking each one that goes. False at the first that does not go (or cannot be read):
// the new message must then wait behind it.
boost::asio::awaitable<bool> flush_queued_ahead(const CompositeTransport& transport, MessagingService& messaging,
                                                const protocol::Envelope& envelope) {
  // A failed read counts as a blocked queue: with the order unknown, sending now could overtake an
  // older message.
  auto ahead = co_await messaging.queued_ahead(envelope.message_id);
  if (!ahead) {
    base::log::warn(kSendTarget, "queued_ahead read failed; leaving the message to the relay drain",
                    {{"message_id", base::hex_encode(envelope.message_id)}, {"error", ahead.error().display()}});
    co_return false;
  }
  for (const QueuedAhead& row : *ahead) {
    auto earlier = protocol::decode_envelope(row.envelope_blob);
    // A row that cannot be decoded blocks the queue like one that cannot be delivered; skipping it
    // would let later messages pass it.
    if (!earlier) co_return false;
    const CompositeOutcome outcome = co_await transport.publish(*earlier, TransportConstraint::Any);
    const auto* delivered = std::get_if<composite_outcome::Delivered>(&outcome);
    // Rows sent before this point keep their marks. With three rows ahead and the second not
    // going, the first is recorded as delivered, the third is not offered, and the new message
    // waits.
    if (delivered == nullptr) co_return false;
    auto marked = co_await messaging.mark_delivered_via(earlier->message_id, delivered->via);
    if (!marked) {
      // The relay may send it again: the peer's dedup absorbs the repeat.
      base::log::warn(kSendTarget, "mark_delivered_via failed after mesh delivery; relay drain may re-deliver",
                      {{"message_id", row.message_id}, {"error", marked.error().display()}});
    }
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<Result<std::optional<DeliveryVia>>> try_direct_delivery(const CompositeTransport& transport,
                                                                               MessagingService& messaging,
                                                                               const protocol::Envelope& envelope,
                                                                               TransportConstraint constraint) {
  const std::string message_id = base::hex_encode(envelope.message_id);
  CompositeOutcome outcome = composite_outcome::NotDelivered{};
  // Only a direct route can overtake the queue; without one the read would be wasted.
  if (transport.has_direct_route() && !co_await flush_queued_ahead(transport, messaging, envelope)) {
    // The new envelope is not published on this branch. Under Any the initial NotDelivered stands
    // and it waits behind the older ones; a narrower constraint rules the relay out, so it cannot
    // wait and takes the refusal path below.
    if (constraint != TransportConstraint::Any) outcome = composite_outcome::Refused{};
  } else {
    outcome = co_await transport.publish(envelope, constraint);
  }

  if (const auto* delivered = std::get_if<composite_outcome::Delivered>(&outcome)) {
    const DeliveryVia via = delivered->via;
    base::log::debug(kSendTarget, "composite_transport delivered envelope; stamping delivered_via + purging outbox",
                     {{"transport", delivery_via_debug(via)}, {"message_id", message_id}});
    auto marked = co_await messaging.mark_delivered_via(envelope.message_id, via);
    if (!marked) {
      // The outbox row stays, so the relay may deliver a second time: the peer's dedup absorbs it.
      base::log::warn(kSendTarget, "mark_delivered_via failed after mesh delivery; relay drain may re-deliver",
                      {{"message_id", message_id}, {"error", marked.error().display()}});
    }
    // Success is reported even if the mark failed, because the message has already gone; an error
    // would invite the caller to send it again.
    co_return std::optional<DeliveryVia>(via);
  }
  if (std::holds_alternative<composite_outcome::NotDelivered>(outcome)) co_return std::optional<DeliveryVia>{};
  if (std::holds_alternative<composite_outcome::Refused>(outcome)) {
    base::log::info(kSendTarget, "transport_constraint refused fallback; marking message failed (W175 Option A)",
                    {{"constraint", transport_constraint_text(constraint)}, {"message_id", message_id}});
    // If this mark fails, the caller still gets the refusal text.
    auto marked = co_await messaging.mark_failed(envelope.message_id);
    if (!marked) {
      base::log::warn(kSendTarget, "mark_failed after constraint refusal failed",
                      {{"message_id", message_id}, {"error", marked.error().display()}});
    }
    co_return fail(AgentError(AgentErrorKind::kMessaging, constraint_refusal_text(constraint)));
  }
  // The other three outcomes have returned above, so Failed is what remains. The caller gets the
  // same empty result as for NotDelivered; the warning is the only difference.
  const auto& failed = std::get<composite_outcome::Failed>(outcome);
  base::log::warn(kSendTarget, "composite_transport soft-failed; relay drain will handle delivery",
                  {{"constraint", transport_constraint_text(constraint)},
                   {"message_id", message_id},
                   {"error", failed.error}});
  co_return std::optional<DeliveryVia>{};
}

}  // namespace tavrel::agent
