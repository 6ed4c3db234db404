#pragma once
// STUN messages (RFC 8489) as ICE connectivity checks use them: Binding requests and responses
// with short-term credentials. Encoding appends MESSAGE-INTEGRITY (HMAC-SHA1) and FINGERPRINT
// (CRC-32 xor 0x5354554e); decoding reads the attributes ICE needs, checks the FINGERPRINT when
// present and leaves MESSAGE-INTEGRITY to verify_message_integrity, which needs the key the
// caller picks from USERNAME or the transaction. Pure functions; any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/p2p/rtc/endpoint.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::p2p::rtc {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kStunBindingMethod = 0x0001;
inline constexpr std::size_t kStunHeaderSize = 20;

namespace stun_attribute {
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace stun_attribute

enum class StunClass : std::uint8_t { kRequest = 0, kIndication = 1, kSuccessResponse = 2, kErrorResponse = 3 };

using TransactionId = std::array<std::uint8_t, 12>;

struct StunMessage {
  StunClass message_class = StunClass::kRequest;
  std::uint16_t method = kStunBindingMethod;
  TransactionId transaction_id{};
  std::optional<std::string> username;
  std::optional<std::uint32_t> priority;
  std::optional<std::uint64_t> ice_controlling;  // the sender's tie-breaker
  std::optional<std::uint64_t> ice_controlled;
  bool use_candidate = false;
  std::optional<Endpoint> xor_mapped_address;
  std::optional<std::uint16_t> error_code;  // e.g. 487
  std::string error_reason;
  // Decoding only: an attribute below 0x8000 this decoder does not know (the sender required it
  // to be understood). Attributes from 0x8000 up that it does not know are passed over.
  bool has_unknown_required_attribute = false;
  bool operator==(const StunMessage&) const = default;
};

// The wire form: the message's attributes, then MESSAGE-INTEGRITY keyed with `integrity_key` when
// that is not empty, then FINGERPRINT.
std::vector<std::uint8_t> encode_stun(const StunMessage& message, std::span<const std::uint8_t> integrity_key);

struct DecodedStun {
  StunMessage message;
  std::optional<std::size_t> integrity_offset;  // where the MESSAGE-INTEGRITY attribute starts
  bool has_fingerprint = false;
};

// Reads one whole datagram. Errors: not a STUN message (header, magic cookie, length), an
// attribute that runs past the end or has the wrong size, an attribute after FINGERPRINT, a
// FINGERPRINT that does not match. Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are
// ignored, as they are not covered by it.
base::Expected<DecodedStun, std::string> decode_stun(std::span<const std::uint8_t> datagram);

// True when the decoded message carries MESSAGE-INTEGRITY and it is the HMAC-SHA1 under `key` of
// the datagram up to that attribute, with the header's length adjusted to end after it. Compared in
// constant time.
bool verify_message_integrity(std::span<const std::uint8_t> datagram, const DecodedStun& decoded,
                              std::span<const std::uint8_t> key);

// The cheap test of a datagram's first bytes: two zero top bits, the magic cookie and a length
// that matches the datagram. Used to tell STUN from DTLS before decoding.
bool looks_like_stun(std::span<const std::uint8_t> datagram);

// The short-term credential key: the ICE password's bytes.
std::span<const std::uint8_t> stun_key(const std::string& password);

}  // namespace tavrel::agent::p2p::rtc
