#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/mcp/confirmation/whole_word.hpp"

namespace tavrel::agent::mcp {
namespace {

TEST(WholeWord, Search) {
  struct Case {
    std::string text;
    std::string word;
    WordCharacterTest test;
    bool found;
  };
  const std::vector<Case> cases = {
      {"anything", "", is_latin_letter, false},
      {"", "", is_alphabetic, false},
      {"i don't want", "don't", is_latin_letter, true},
      {"don't!", "don't", is_latin_letter, true},
      {"cancellation", "cancel", is_latin_letter, false},
      {"nothing", "no", is_latin_letter, false},
      {"no.", "no", is_latin_letter, true},
      {"no-thanks", "no", is_latin_letter, true},
      {"no好", "no", is_latin_letter, true},
      {"yes好", "yes", is_alphabetic, false},
      {"好yes", "yes", is_alphabetic, false},
      {"yes 好", "yes", is_alphabetic, true},
      {"yes2", "yes", is_alphabetic, true},    // digits are not alphabetic
      {"no_way", "no", is_latin_letter, true},  // nor is the underscore a letter
      {"ÉNO", "NO", is_latin_letter, false},    // a Latin-1 letter before it
      {"ñno", "no", is_latin_letter, false},
      {"ḁno", "no", is_latin_letter, false},    // Latin Extended Additional
      {"αno", "no", is_latin_letter, true},     // Greek is not Latin
      {"αyes", "yes", is_alphabetic, false},    // but it is alphabetic
      // The first occurrence is inside a word; a later, overlapping one stands alone.
      {"nonono no", "no", is_latin_letter, true},
      {"aaa", "aa", is_latin_letter, false},
      {"ok", "ok", is_alphabetic, true},
      {"OK", "ok", is_alphabetic, false},  // byte-exact: the caller lower-cases first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_whole_word(c.text, c.word, c.test), c.found) << "'" << c.word << "' in '" << c.text << "'";
  }
}

TEST(WholeWord, CharacterTests) {
  for (const char32_t c : {U'A', U'z', U'\u00C0', U'\u00D6', U'\u00D8', U'\u00F6', U'\u00F8', U'\u024F', U'\u1E00',
                           U'\u1EFF'}) {
    EXPECT_TRUE(is_latin_letter(c)) << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {U'0', U'_', U'@', U'\u00D7', U'\u00F7', U'\u0250', U'\u4E00', U'\u03B1', U'\u00AA'}) {
    EXPECT_FALSE(is_latin_letter(c)) << static_cast<std::uint32_t>(c);
  }
  for (const char32_t c : {U'a', U'Z', U'\u00AA', U'\u4E00', U'\u03B1'}) EXPECT_TRUE(is_alphabetic(c));
  for (const char32_t c : {U'0', U'_', U' ', U'!', U'\u00A9'}) EXPECT_FALSE(is_alphabetic(c));
}

}  // namespace
}  // namespace tavrel::agent::mcp
