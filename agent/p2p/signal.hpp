#pragma once
// The P2P signalling message another agent sends in the body of a P2PSignal message, and the
// bounded queue that carries received signals from the inbound pipeline to the P2P signal bridge.
// Pure functions; the queue's ends are thread-safe.

#include <string>
#include <string_view>
#include <utility>

#include "agent/core/shared_types.hpp"
#include "base/expected.hpp"
#include "base/runtime/channel.hpp"

namespace tavrel::agent::p2p {

// {"type":"Offer"|"Answer","sdp":text} or {"type":"IceCandidate","candidate":text}.
struct P2PSignal {
  P2PSignalKind type = P2PSignalKind::Offer;
  std::string text;  // the sdp of an Offer or Answer, the candidate of an IceCandidate
  bool operator==(const P2PSignal&) const = default;
};

// One whole JSON document holding one signal; members other than "type" and the one it needs are
// ignored. Anything but white space after the object, a missing or mistyped member, or an unknown
// "type" is refused with a text saying which.
base::Expected<P2PSignal, std::string> parse_p2p_signal(std::string_view json);

// (contact_id, signal): what the inbound pipeline hands to the bridge.
using InboundP2PSignal = std::pair<std::string, P2PSignal>;
using P2PSignalSender = base::ChannelSender<InboundP2PSignal>;
using P2PSignalReceiver = base::ChannelReceiver<InboundP2PSignal>;
inline constexpr std::size_t kP2PSignalQueueCapacity = 64;

}  // namespace tavrel::agent::p2p
