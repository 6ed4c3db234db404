// A STUN datagram from anyone: decoding never reads out of bounds, verifying with a fixed password
// never crashes, and what decodes is encoded again by us into a message that decodes and verifies.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "agent/p2p/rtc/stun.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::agent::p2p::rtc;
  static const std::string kPassword = "VOkJxbRl1RmTxUk/WvJxBt";
  const std::span<const std::uint8_t> datagram(data, size);
  const auto decoded = decode_stun(datagram);
  if (!decoded) {
    if (decoded.error().empty()) std::abort();
    return 0;
  }
  if (!looks_like_stun(datagram)) std::abort();
  (void)verify_message_integrity(datagram, *decoded, stun_key(kPassword));
  const auto ours = encode_stun(decoded->message, stun_key(kPassword));
  const auto again = decode_stun(ours);
  if (!again || !again->has_fingerprint || !verify_message_integrity(ours, *again, stun_key(kPassword))) std::abort();
  if (again->message.username != decoded->message.username ||
      again->message.xor_mapped_address != decoded->message.xor_mapped_address ||
      again->message.transaction_id != decoded->message.transaction_id) {
    std::abort();
  }
  return 0;
}
