/*
 * Turns a did:key string into the 32 raw bytes of an Ed25519 key, or into a text saying which
 * check failed. decode_did_key_bytes strips the fixed text, bounds the digit count and hands the
 * digits to base58btc_decode, then checks the size and multicodec prefix of what comes back before
 * copying the key out. The checks run in that order because each one bounds the cost or the
 * indexing of the next step.
 */
#include "agent/skills/did_key.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tavrel::agent::skills {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kDidKeyPrefix = "did:key:";
constexpr std::size_t kKeyBytes = 34;  // the multicodec prefix and the 32 key bytes
// 58^46 < 2^272 < 58^47, so 34 bytes need at most 47 digits. Some 47-digit texts still exceed 34
// bytes, which is why the decoder gets its own byte limit as well.
constexpr std::size_t kMaxKeyDigits = 47;

int base58_digit(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

base::Expected<std::vector<std::uint8_t>, std::string> base58btc_decode(std::string_view text,
                                                                        std::size_t max_bytes) {
  const auto too_long = [max_bytes](std::size_t position) {
    return base::unexpected(fmt::format("decodes to more than {} bytes by position {}", max_bytes, position));
  };
  std::size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // With a limit of 34, a 35th leading '1', at position 34, is the first that cannot fit.
  // Returning here also keeps the subtraction for room from wrapping below zero.
  if (zeros > max_bytes) return too_long(max_bytes);
  // Big-endian base-256 digits of the number, grown one base-58 digit at a time. It never holds
  // more than the room the leading zeros leave, so each character costs at most that many steps.
  const std::size_t room = max_bytes - zeros;
  std::vector<std::uint8_t> number;
  for (std::size_t i = zeros; i < text.size(); ++i) {
    const int digit = base58_digit(text[i]);
    if (digit < 0) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte >= 0x80) return base::unexpected(fmt::format("non-ASCII byte 0x{:02x} at position {}", byte, i));
      return base::unexpected(fmt::format("invalid character '{}' at position {}", text[i], i));
    }
    // Multiplies the number by 58 and adds the digit, from the last byte up. "5R" has the digits 4
    // and 24: 4 * 58 + 24 = 256 leaves 0x00 and carries 1, giving 0x01 0x00.
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += 58U * *it;
      *it = static_cast<std::uint8_t>(carry & 0xffU);
      carry >>= 8U;
    }
    // The carry is at most 57 here, since (57 + 58 * 255) >> 8 is 57, so one digit adds at most
    // one byte.
    while (carry != 0) {
      if (number.size() == room) return too_long(i);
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
  // The longest Base58 text of a 34-byte value has 47 characters; anything longer is refused
  // before a digit of it is decoded.
  const auto digits = payload.substr(1);
  if (digits.size() > kMaxKeyDigits) {
    return base::unexpected(fmt::format("did:key payload has {} characters after 'z'; a 34-byte key has at most {}",
                                        digits.size(), kMaxKeyDigits));
  }
  auto decoded = base58btc_decode(digits, kKeyBytes);
  if (!decoded) return base::unexpected("base58btc decode failed: " + decoded.error());
  // Only shorter results get this far, as the decoder stops past 34 bytes. The check has to
  // precede the reads of bytes 0 and 1.
  if (decoded->size() != kKeyBytes) {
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
