#pragma once
// The whole-word search that reads a user's confirmation reply: a word counts only where the
// characters on both sides of it are not word characters, by a test the caller picks. Pure
// functions on UTF-8 text; safe from any thread.

#include <string_view>

namespace tavrel::agent::mcp {

using WordCharacterTest = bool (*)(char32_t);

// Latin letters only (ASCII, Latin-1 letters, Latin Extended-A/B and Additional): the test for the
// negative reply words, so that "no" stands alone in "no好".
bool is_latin_letter(char32_t c);
// The Unicode Alphabetic property (CJK ideographs included): the test for the positive and action
// words, so that "yes" is no whole word in "yes好".
bool is_alphabetic(char32_t c);

// Whether `word` occurs in `text` with no word character right before or after it. An empty word
// never matches; overlapping occurrences are tried. Bytes that do not decode count as non-word.
bool contains_whole_word(std::string_view text, std::string_view word, WordCharacterTest is_word_character);

}  // namespace tavrel::agent::mcp
