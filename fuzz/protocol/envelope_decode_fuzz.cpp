// Any input either fails to decode or decodes to an envelope that re-encodes and decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::protocol;
  auto envelope = decode_envelope(std::span<const std::uint8_t>(data, size));
  if (!envelope) {
    if (envelope.error().message.empty()) std::abort();
    return 0;
  }
  auto bytes = encode_envelope(*envelope);
  if (!bytes) std::abort();
  auto again = decode_envelope(*bytes);
  if (!again || !(*again == *envelope)) std::abort();
  return 0;
}
