// An accepted payload re-encodes, and decoding that output and encoding it again gives the same
// bytes (compared as bytes: a NaN in the metadata never equals itself).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/payload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto decoded = tavrel::protocol::decode_plaintext_payload(std::span<const std::uint8_t>(data, size));
  if (!decoded) return 0;
  auto once = tavrel::protocol::encode_plaintext_payload(*decoded);
  if (!once) std::abort();
  auto again = tavrel::protocol::decode_plaintext_payload(*once);
  if (!again) std::abort();
  auto twice = tavrel::protocol::encode_plaintext_payload(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
