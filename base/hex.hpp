#pragma once
// Lower-case hex encoding, and a decoder whose error texts are part of the system's messages
// ("Odd number of digits", "Invalid character 'z' at position 0", "Invalid string length").

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::base {

enum class HexErrorKind { kOddLength, kInvalidCharacter, kInvalidLength };

struct HexError {
  HexErrorKind kind;
  char character = 0;    // the offending character, for kInvalidCharacter
  std::size_t index = 0;  // its zero-based position, for kInvalidCharacter

  // The display text, e.g. "Invalid character 'z' at position 0".
  std::string message() const;
  bool operator==(const HexError&) const = default;
};

std::string hex_encode(std::span<const std::uint8_t> bytes);

// Accepts both letter cases. The length is checked before any character.
Expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);

// Decodes into exactly `out.size()` bytes; a text of any other decoded length gives kInvalidLength.
// `out` is left unchanged on failure.
Expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
Expected<std::array<std::uint8_t, N>, HexError> hex_decode_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  auto result = hex_decode_into(text, out);
  if (!result) return unexpected(result.error());
  return out;
}

}  // namespace tavrel::base
