#include "agent/skills/did_key.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrel::agent::skills {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDidKeyPrefix = "did:key:";

int base58_digit(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

base::Expected<std::vector<std::uint8_t>, std::string> base58btc_decode(std::string_view text) {
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Big-endian base-256 digits of the number, grown one base-58 digit at a time.
  std::vector<std::uint8_t> number;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int digit = base58_digit(text[i]);
    if (digit < 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x80) return base::unexpected(fmt::format("non-ASCII byte 0x{:02x} at position {}", byte, i));
      return base::unexpected(fmt::format("invalid character '{}' at position {}", text[i], i));
    }
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += 58U * *it;
      *it = static_cast<std::uint8_t>(carry & 0xffU);
      carry >>= 8U;
    }
    while (carry != 0) {
      number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xffU));
      carry >>= 8U;
    }
  }
  std::vector<std::uint8_t> out(zeros, 0);
  out.insert(out.end(), number.begin(), number.end());
  return out;
}

base::Expected<std::array<std::uint8_t, 32>, std::string> decode_did_key_bytes(std::string_view did) {
  if (!did.starts_with(kDidKeyPrefix)) return base::unexpected(fmt::format("missing did:key: prefix in {}", did));
  const std::string_view payload = did.substr(kDidKeyPrefix.size());
  if (!payload.starts_with('z')) {
    return base::unexpected(fmt::format("did:key payload must start with 'z' (base58btc); got {}", payload));
  }
  auto decoded = base58btc_decode(payload.substr(1));
  if (!decoded) return base::unexpected("base58btc decode failed: " + decoded.error());
  if (decoded->size() != 34) {
    return base::unexpected(
        fmt::format("decoded length must be 34 bytes (2 multicodec prefix + 32 pubkey); got {}", decoded->size()));
  }
  if ((*decoded)[0] != 0xed || (*decoded)[1] != 0x01) {
    return base::unexpected(fmt::format("multicodec prefix must be 0xed 0x01 (Ed25519); got 0x{:02x} 0x{:02x}",
                                        (*decoded)[0], (*decoded)[1]));
  }
  std::array<std::uint8_t, 32> key{};
  std::copy(decoded->begin() + 2, decoded->end(), key.begin());
  return key;
}

}  // namespace tavrel::agent::skills
