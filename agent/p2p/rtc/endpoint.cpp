/*
 * Converts between IP address text and a 16-byte binary form shared by both families. Formatting
 * and parsing go through inet_ntop and inet_pton, with the family field choosing how many bytes
 * count.
 */
#include "agent/p2p/rtc/endpoint.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tavrel::agent::p2p::rtc {

Endpoint Endpoint::ipv4(std::array<std::uint8_t, 4> octets, std::uint16_t port) {
  Endpoint endpoint;
  // Only four bytes are written; the other twelve keep their zero initialisation, which the
  // defaulted comparison relies on because it compares all sixteen.
  std::copy(octets.begin(), octets.end(), endpoint.address.begin());
  endpoint.port = port;
  return endpoint;
}

bool Endpoint::is_unspecified() const {
  return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

std::string Endpoint::address_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_ipv4() ? AF_INET : AF_INET6, address.data(), text, sizeof text);
  return text;
}

std::string Endpoint::to_string() const {
  // Built by appending: g++ 12 reports a false -Wrestrict on `"[" + std::string` in optimised builds.
  std::string text;
  if (is_ipv4()) {
    text = address_string();
  } else {
    text.append("[").append(address_string()).append("]");
  }
  return text.append(":").append(std::to_string(port));
}

std::optional<Endpoint> parse_ip_address(std::string_view text, std::uint16_t port) {
  // inet_pton needs a terminated string; anything longer than an IPv6 text is no address.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // The zero fill supplies the terminator: accepted text has at most 45 bytes and the buffer has
  // 46.
  char buffer[INET6_ADDRSTRLEN] = {};
  std::memcpy(buffer, text.data(), text.size());
  Endpoint endpoint;
  endpoint.port = port;
  // IPv4 is tried first, under the default family.
  if (::inet_pton(AF_INET, buffer, endpoint.address.data()) == 1) return endpoint;
  endpoint.family = Endpoint::Family::kIpv6;
  if (::inet_pton(AF_INET6, buffer, endpoint.address.data()) == 1) return endpoint;
  return std::nullopt;
}

}  // namespace tavrel::agent::p2p::rtc
