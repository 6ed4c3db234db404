#pragma once
// The P2P signalling message another agent sends in the body of a P2PSignal message, and the
// bounded queue that carries received signals from the inbound pipeline to the P2P signal bridge.
// Pure functions; the queue's ends are thread-safe.

#include <optional>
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

// Compact, "type" first: {"type":"Offer","sdp":"..."}.
std::string write_p2p_signal(const P2PSignal& signal);

// The JSON an IceCandidate signal carries in its "candidate" text.
struct CandidateInfo {
  std::string candidate;                         // the candidate in its SDP attribute form
  std::optional<std::string> username_fragment;  // "usernameFragment", a string or null
  bool operator==(const CandidateInfo&) const = default;
};

// An object {"candidate": ..., "usernameFragment": ...} or the array [candidate, fragment]. Other
// members are ignored. Errors (the strict reader's texts, with their place): not JSON, text after
// the value, a repeated member, a missing or mistyped "candidate", a fragment neither string nor null.
base::Expected<CandidateInfo, std::string> read_candidate_info(std::string_view json);

// (contact_id, signal): what the inbound pipeline hands to the bridge.
using InboundP2PSignal = std::pair<std::string, P2PSignal>;
using P2PSignalSender = base::ChannelSender<InboundP2PSignal>;
using P2PSignalReceiver = base::ChannelReceiver<InboundP2PSignal>;
inline constexpr std::size_t kP2PSignalQueueCapacity = 64;

}  // namespace tavrel::agent::p2p
