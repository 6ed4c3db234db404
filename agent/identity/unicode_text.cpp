/*
 * Walks UTF-8 text one scalar at a time to trim, count, collapse and cut it, with a byte-wise
 * lower-casing pass beside that. One decoder validates each sequence and returns length 0 for an
 * invalid one; the trimming loops stop there, while the counting, collapsing and cutting loops
 * step over a single byte and go on. No state is kept between calls. The trimming functions return
 * views into the caller's buffer, which must outlive the result.
 */
#include "agent/identity/unicode_text.hpp"

#include <cstdint>

namespace tavrel::agent {

namespace {

// Decodes one scalar at `i`; returns its length, 0 when the bytes there are not valid UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
  else return 0;
  // Checked before the loop below reads the continuation bytes, so a sequence cut short by the end
  // of the text is invalid and nothing past the end is read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. This refuses overlong
  // forms: C0 A0 gives 0x20 with length 2, which is below 0x80, so it does not pass for a space.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2000: case 0x2001: case 0x2002: case 0x2003: case 0x2004: case 0x2005: case 0x2006: case 0x2007:
    case 0x2008: case 0x2009: case 0x200A: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return false;
  }
}

// The start of the scalar that ends at `end` (exclusive), or npos.
std::size_t previous_start(std::string_view s, std::size_t end) {
  std::size_t i = end;
  while (i > 0) {
    --i;
    if ((static_cast<std::uint8_t>(s[i]) & 0xC0) != 0x80) return i;
    // A scalar has at most four bytes, so after four continuation bytes there is no start to find.
    if (end - i >= 4) break;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  return text.substr(begin);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  text = trim_unicode_whitespace_start(text);
  const std::size_t begin = 0;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = previous_start(text, end);
    if (start == std::string_view::npos || start < begin) break;
    char32_t c = 0;
    // The scalar must end exactly at `end`. For a space followed by a stray 0x80 the start found
    // is the space, but its length 1 is not 2, so both bytes stay.
    if (decode(text, start, c) != end - start || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t c = 0;
    const std::size_t len = decode(text, i, c);
    i += len == 0 ? 1 : len;
  }
  return count;
}

std::string collapse_unicode_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode(text, i, c);
    if (len != 0 && is_white_space(c)) {
      // The run is only noted here and written before the next kept unit, so a trailing run never
      // appears; a leading one is dropped because `out` is still empty.
      pending_space = !out.empty();
      i += len;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    const std::size_t take = len == 0 ? 1 : len;
    out.append(text.substr(i, take));
    i += take;
  }
  return out;
}

std::string cut_with_ellipsis(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t kept = 0; i < text.size() && kept < max; ++kept) {
    char32_t c = 0;
    const std::size_t len = decode(text, i, c);
    i += len == 0 ? 1 : len;
  }
  // Reaching the end means nothing was cut. "abc" with max 2 stops at i = 2 and gets the ellipsis;
  // with max 3 it comes back unchanged.
  if (i >= text.size()) return std::string(text);
  return std::string(text.substr(0, i)) + "\u2026";
}

std::string spam_screen_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 3;
      continue;
    }
    // Going byte by byte is enough here: the bytes of a multi-byte sequence are all 0x80 or above
    // and cannot fall between 'A' and 'Z'.
    char ch = text[i++];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    out.push_back(ch);
  }
  return out;
}

}  // namespace tavrel::agent
