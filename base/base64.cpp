#include "base/base64.hpp"

#include <sodium.h>

#include <array>

namespace tavrel::base {
namespace {

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_alphabet_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotInAlphabet;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return table;
}

constexpr std::array<std::uint8_t, 256> kAlphabetTable = make_alphabet_table();

std::uint8_t sextet(char c) { return kAlphabetTable[static_cast<unsigned char>(c)]; }

// libsodium 1.0.18 takes every byte above 0x7F for "/" (its character test works on a sign-extended
// char), so such bytes are refused before it sees them.
bool is_ascii(std::string_view text) {
  unsigned char seen = 0;
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  // Every strict text is whole groups of four; checking that first bounds the buffer by the text.
  if (text.size() % 4 != 0 || !is_ascii(text)) return std::nullopt;
  // libsodium wants a buffer even for nothing to decode.
  if (text.empty()) return std::vector<std::uint8_t>{};
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(written);
  return out;
}

std::optional<std::size_t> base64_strict_decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t digits = 0;
  while (digits < text.size() && sextet(text[digits]) != kNotInAlphabet) ++digits;
  const std::size_t padding = text.size() - digits;
  // One "=" completes three digits, two complete two; a lone digit in a group holds no byte.
  if (padding > 2 || (padding > 0 && padding != 4 - digits % 4)) return std::nullopt;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] != '=') return std::nullopt;
  }
  if (padding > 0) {
    // The bits of the last digit below the final byte must be zero.
    const std::uint8_t unused_bits_mask = padding == 2 ? 0x0F : 0x03;
    if ((sextet(text[digits - 1]) & unused_bits_mask) != 0) return std::nullopt;
  }
  return text.size() / 4 * 3 - padding;
}

}  // namespace tavrel::base
