// Any input either fails to decode or decodes to a frame that re-encodes and decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::protocol;
  auto frame = decode_frame(std::span<const std::uint8_t>(data, size));
  if (!frame) {
    if (frame.error().message.empty()) std::abort();
    return 0;
  }
  auto bytes = encode_frame(*frame);
  if (!bytes) std::abort();
  auto again = decode_frame(*bytes);
  if (!again || !(*again == *frame)) std::abort();
  return 0;
}
