/*
 * Finds a word in UTF-8 text where it is not part of a longer one. The search goes through the
 * byte matches in turn, decodes the character on each side and puts both to the caller's test,
 * stopping at the first match that is clear on both sides. Matching is byte for byte, so letter
 * case must already agree.
 */
#include "agent/mcp/confirmation/whole_word.hpp"

#include <unicode/uchar.h>

#include <cstdint>
#include <optional>

#include "base/utf8.hpp"

namespace tavrel::agent::mcp {
namespace {

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The character starting at `at`, when a well-formed one starts there.
std::optional<char32_t> character_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  std::uint32_t cp = 0;
  if (base::utf8_sequence_length(bytes(text) + at, bytes(text) + text.size(), cp) == 0) return std::nullopt;
  return static_cast<char32_t>(cp);
}

// The character that ends right before `end`: its first byte lies at most four bytes back.
std::optional<char32_t> character_before(std::string_view text, std::size_t end) {
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    if ((bytes(text)[start] & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::uint32_t cp = 0;
    const std::size_t length = base::utf8_sequence_length(bytes(text) + start, bytes(text) + end, cp);
    // The sequence must fill the whole gap up to `end`. For "é" (C3 A9) the lead byte is found at
    // back 2 with length 2, giving U+00E9; an "a" followed by a stray 0x80 has length 1 at back 2,
    // so nothing is returned.
    return length == back ? std::optional<char32_t>(static_cast<char32_t>(cp)) : std::nullopt;
  }
  return std::nullopt;
}

std::size_t first_character_length(std::string_view word) {
  std::uint32_t cp = 0;
  const std::size_t length = base::utf8_sequence_length(bytes(word), bytes(word) + word.size(), cp);
  // Never 0, or the search would find the same match forever.
  return length == 0 ? 1 : length;
}

}  // namespace

bool is_latin_letter(char32_t c) {
  // The gaps at 0xD7 and 0xF7 leave out the signs × and ÷, which sit among the Latin-1 letters.
  return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF);
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

bool contains_whole_word(std::string_view text, std::string_view word, WordCharacterTest is_word_character) {
  if (word.empty()) return false;
  const std::size_t step = first_character_length(word);
  // Moves on by one character, not by the whole word: "a a" in "ba a a" fails at 1 because of the
  // "b", and the overlapping match at 3 succeeds.
  for (std::size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + step)) {
    const auto before = character_before(text, p);
    const auto after = character_at(text, p + word.size());
    const bool left_clear = p == 0 || !before || !is_word_character(*before);
    const bool right_clear = p + word.size() == text.size() || !after || !is_word_character(*after);
    if (left_clear && right_clear) return true;
  }
  return false;
}

}  // namespace tavrel::agent::mcp
