#pragma once
// A UDP transport address (IPv4 or IPv6 and a port) as the WebRTC stack passes it around: the
// source and destination of datagrams, candidate addresses and STUN mapped addresses. A value type.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::agent::p2p::rtc {

struct Endpoint {
  enum class Family : std::uint8_t { kIpv4 = 4, kIpv6 = 6 };
  Family family = Family::kIpv4;
  std::array<std::uint8_t, 16> address{};  // IPv4 uses the first 4 bytes, the rest stay zero
  std::uint16_t port = 0;

  static Endpoint ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port);
  bool is_ipv4() const { return family == Family::kIpv4; }
  // 0.0.0.0 or ::, the "any local address" a socket bound to all interfaces reports.
  bool is_unspecified() const;
  // "a.b.c.d" or the IPv6 text, without the port.
  std::string address_string() const;
  // "a.b.c.d:port", or "[v6]:port".
  std::string to_string() const;
  auto operator<=>(const Endpoint&) const = default;
};

// A dotted IPv4 or textual IPv6 address (no host names) with the given port; nothing for any
// other text.
std::optional<Endpoint> parse_ip_address(std::string_view text, std::uint16_t port);

}  // namespace tavrel::agent::p2p::rtc
