/*
 * Cuts a text after a number of code points by stepping over UTF-8 continuation bytes, so no
 * sequence is split.
 */
#include "zizaru/cli/text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace tavrel::zizaru {

std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tavrel::zizaru
