/*
 * Decodes, checks and repairs UTF-8, and lowers ASCII letters. Two decoders stand side by side:
 * utf8_sequence_length reads a whole sequence and then judges its code point, for the validity
 * check and the lossy copy, while utf8_error judges byte by byte, since it has to tell how far a
 * bad sequence got. Both accept the same sequences, so a change to one has to be matched in the
 * other.
 */
#include "base/utf8.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tavrel::base {

std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end, std::uint32_t& cp) {
  const unsigned char c = *p;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  if ((c & 0xe0) == 0xc0) {
    len = 2, min = 0x80, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, min = 0x800, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  // Tested before a continuation byte is read, so a sequence cut off by `end` is refused without
  // reading past it.
  if (static_cast<std::size_t>(end - p) < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // The form must be the shortest one: C0 80 has the right bit pattern but decodes to 0, below the
  // two-byte minimum 0x80.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const unsigned char* p = bytes.data();
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Runs of ASCII are the common case: test eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      // A set top bit in any of the eight bytes ends the run, whatever the byte order.
      if ((word & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::uint32_t cp;
    const std::size_t len = utf8_sequence_length(p, end, cp);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

bool is_valid_utf8(std::string_view text) {
  return is_valid_utf8(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence_length(p, end, cp);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      // Only one byte is skipped, so decoding resumes inside the broken sequence: E2 82 41 becomes
      // two U+FFFD and an 'A'.
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return out;
}

namespace {

// The accepted range of the byte after lead byte `c`: overlong forms, surrogates and code points
// past U+10FFFF are ruled out by the second byte already.
bool second_byte_fits(unsigned char c, unsigned char next) {
  switch (c) {
    case 0xE0: return next >= 0xA0 && next <= 0xBF;
    case 0xED: return next >= 0x80 && next <= 0x9F;
    case 0xF0: return next >= 0x90 && next <= 0xBF;
    case 0xF4: return next >= 0x80 && next <= 0x8F;
    default: return next >= 0x80 && next <= 0xBF;
  }
}

std::size_t sequence_width(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::optional<Utf8Error> utf8_error(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const std::size_t width = sequence_width(bytes[i]);
    if (width == 0) return Utf8Error{i, 1};
    for (std::size_t k = 1; k < width; ++k) {
      // Reached only when the bytes so far fitted: E2 82 at the end is incomplete, while ED A0 has
      // already failed with length 1.
      if (i + k >= size) return Utf8Error{i, std::nullopt};
      const bool fits = k == 1 ? second_byte_fits(bytes[i], bytes[i + k]) : (bytes[i + k] & 0xC0) == 0x80;
      // k counts the good bytes before the bad one, so E2 82 41 gives index 0 and length 2.
      if (!fits) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8Error& error) {
  if (!error.bad_length) return fmt::format("incomplete utf-8 byte sequence from index {}", error.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error.bad_length, error.index);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tavrel::base
