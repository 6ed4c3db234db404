#pragma once
// The caller's restriction of delivery paths and the path that delivered a message. Plain values.

#include <cstdint>
#include <string_view>

namespace tavrel::agent {

enum class TransportConstraint : std::uint8_t { Any = 0, LocalOnly = 1, LanOrLocal = 2, P2pOrLanOrLocal = 3 };
enum class DeliveryVia : std::uint8_t { Mesh = 0, Lan = 1, P2p = 2, Relay = 3 };

// "any", "local_only", "lan_or_local", "p2p_or_lan_or_local": the text the refusal quotes.
std::string_view transport_constraint_text(TransportConstraint constraint);
// "mesh", "lan", "p2p", "relay": the value stored in messages.delivered_via.
std::string_view delivery_via_name(DeliveryVia via);
// "Mesh", "Lan", "P2p", "Relay".
std::string_view delivery_via_debug(DeliveryVia via);
// Any allows every path; each narrower constraint allows the paths up to its own.
bool constraint_allows(TransportConstraint constraint, DeliveryVia via);

}  // namespace tavrel::agent
