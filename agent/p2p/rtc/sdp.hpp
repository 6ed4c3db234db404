#pragma once
// The session descriptions two peers exchange to set up one data channel: our writer, which
// always produces one application section, and a tolerant reader for what a standard WebRTC peer
// sends (CRLF or LF line ends, lines it does not know, attributes at the session level), plus the
// ICE candidate attribute both carry. Pure functions on values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/p2p/rtc/endpoint.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::p2p::rtc {

inline constexpr std::uint16_t kDefaultSctpPort = 5000;
inline constexpr std::uint32_t kMaxMessageSize = 262144;
// The most remote candidates one connection keeps (RFC 8445's default limit on candidate pairs): a
// description with more candidate lines is refused before it is read.
inline constexpr std::size_t kMaxRemoteCandidates = 100;

// One ICE candidate: "candidate:<foundation> <component> <transport> <priority> <address> <port>
// typ <type>" and extension pairs, which are read past and not kept.
struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport;  // lower case, e.g. "udp", "tcp"
  std::uint32_t priority = 0;
  std::string address;  // as written: an IPv4 or IPv6 address, or an mDNS ".local" name
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  bool operator==(const Candidate&) const = default;

  // The transport address of a component-1 UDP candidate with an IPv4 address, the only kind the
  // ICE agent checks; nothing for every other candidate.
  std::optional<Endpoint> usable_endpoint() const;
};

// Reads the attribute with or without the leading "a=" and "candidate:". Errors name the field.
base::Expected<Candidate, std::string> parse_candidate(std::string_view text);
// "candidate:..." without "a=" and without extensions.
std::string write_candidate(const Candidate& candidate);

enum class SdpType : std::uint8_t { kOffer, kAnswer };
enum class DtlsSetup : std::uint8_t { kActpass, kActive, kPassive };
std::string_view dtls_setup_name(DtlsSetup setup);

using CertificateFingerprint = std::array<std::uint8_t, 32>;  // SHA-256 of the DER certificate

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  CertificateFingerprint fingerprint{};
  std::optional<DtlsSetup> setup;  // absent when the peer wrote none
  std::string mid = "0";
  std::uint16_t sctp_port = kDefaultSctpPort;
  std::uint32_t max_message_size = kMaxMessageSize;
  std::vector<Candidate> candidates;  // in the order written, unusable ones included
  bool operator==(const SessionDescription&) const = default;
};

// Our form: session lines, then one "m=application 9 UDP/DTLS/SCTP webrtc-datachannel" section
// with the credentials, fingerprint, setup, mid, ports and one line per candidate; CRLF line ends.
std::string write_sdp(const SessionDescription& description);

// Reads the first application section of a description of the given type. The ICE credentials,
// fingerprint and setup come from that section, else from the session level; an unknown line, a
// candidate that does not read and a fingerprint of another hash are passed over. Errors: no
// application section, missing ICE credentials, no sha-256 fingerprint, a malformed value of a
// line this reader uses, more than kMaxRemoteCandidates candidate lines (in any section; counted
// before anything else is read).
base::Expected<SessionDescription, std::string> parse_sdp(SdpType type, std::string_view text);

// "AB:CD:..." as written in the fingerprint attribute.
std::string format_fingerprint(const CertificateFingerprint& fingerprint);

}  // namespace tavrel::agent::p2p::rtc
