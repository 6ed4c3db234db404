/*
 * Maps the path enums to fixed texts and decides whether a constraint admits a path; the functions
 * keep no state, and the returned views point at literals, so they never expire.
 */
#include "agent/transport/delivery_path.hpp"

namespace tavrel::agent {

std::string_view transport_constraint_text(TransportConstraint constraint) {
  switch (constraint) {
    case TransportConstraint::Any: return "any";
    case TransportConstraint::LocalOnly: return "local_only";
    case TransportConstraint::LanOrLocal: return "lan_or_local";
    case TransportConstraint::P2pOrLanOrLocal: return "p2p_or_lan_or_local";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stray integer;
  // without a default label, compilers can warn about an enumerator left out above.
  return "any";
}

std::string_view delivery_via_name(DeliveryVia via) {
  switch (via) {
    case DeliveryVia::Mesh: return "mesh";
    case DeliveryVia::Lan: return "lan";
    case DeliveryVia::P2p: return "p2p";
    case DeliveryVia::Relay: return "relay";
  }
  return "relay";
}

std::string_view delivery_via_debug(DeliveryVia via) {
  switch (via) {
    case DeliveryVia::Mesh: return "Mesh";
    case DeliveryVia::Lan: return "Lan";
    case DeliveryVia::P2p: return "P2p";
    case DeliveryVia::Relay: return "Relay";
  }
  return "Relay";
}

bool constraint_allows(TransportConstraint constraint, DeliveryVia via) {
  switch (constraint) {
    case TransportConstraint::Any: return true;
    case TransportConstraint::LocalOnly: return via == DeliveryVia::Mesh;
    case TransportConstraint::LanOrLocal: return via == DeliveryVia::Mesh || via == DeliveryVia::Lan;
    case TransportConstraint::P2pOrLanOrLocal: return via != DeliveryVia::Relay;
  }
  // A constraint outside the enumerators admits no path.
  return false;
}

}  // namespace tavrel::agent
