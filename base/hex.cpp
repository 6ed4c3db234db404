/*
 * Converts bytes to hex text and back, with decoding split into two passes: check_digits proves
 * the text well formed, then decode_checked converts it without error handling. Both decoders
 * share these passes; one allocates its result, the other fills the caller's buffer. The first
 * fault found decides the error, so an odd length hides a bad character.
 */
#include "base/hex.hpp"

#include <fmt/format.h>

namespace tavrel::base {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Validates every character first so that a failure writes nothing.
Expected<void, HexError> check_digits(std::string_view text) {
  if (text.size() % 2 != 0) return unexpected(HexError{HexErrorKind::kOddLength});
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (digit_value(text[i]) < 0) return unexpected(HexError{HexErrorKind::kInvalidCharacter, text[i], i});
  }
  return {};
}

// Needs a text that check_digits accepted and room for half its size: the loop reads pairs, and
// the -1 of a bad digit would corrupt the byte. "4f" gives 4 << 4 | 15 = 0x4f.
void decode_checked(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out[i / 2] = static_cast<std::uint8_t>((digit_value(text[i]) << 4) | digit_value(text[i + 1]));
  }
}

}  // namespace

std::string HexError::message() const {
  switch (kind) {
    case HexErrorKind::kOddLength:
      return "Odd number of digits";
    case HexErrorKind::kInvalidCharacter:
      return fmt::format("Invalid character '{}' at position {}", character, index);
    case HexErrorKind::kInvalidLength:
      return "Invalid string length";
  }
  return "Invalid string length";
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

Expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  if (auto ok = check_digits(text); !ok) return unexpected(ok.error());
  std::vector<std::uint8_t> out(text.size() / 2);
  decode_checked(text, out.data());
  return out;
}

Expected<void, HexError> hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (auto ok = check_digits(text); !ok) return unexpected(ok.error());
  // Compared after the digits, so "zz" for a four-byte buffer reports the character, not the
  // length, and before decoding, so nothing is written past `out`.
  if (text.size() / 2 != out.size()) return unexpected(HexError{HexErrorKind::kInvalidLength});
  decode_checked(text, out.data());
  return {};
}

}  // namespace tavrel::base
