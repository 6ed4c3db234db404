#pragma once
// Byte-vector fixtures written by hand: hex with optional spaces, plus helpers for the few
// recurring pieces (a str header with its text, n copies of a byte).

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::protocol::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes H(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex fixture");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd hex fixture");
  return out;
}

// The raw bytes of `text`, with no header.
inline Bytes T(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A fixstr: 0xa0 + length, then the text (fixtures only use texts shorter than 32 bytes).
inline Bytes S(std::string_view text) {
  Bytes out(text.size() + 1);
  out[0] = static_cast<std::uint8_t>(0xa0 | text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i + 1] = static_cast<std::uint8_t>(text[i]);
  return out;
}

inline Bytes Rep(std::uint8_t byte, std::size_t n) { return Bytes(n, byte); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class... P>
Bytes Cat(const P&... parts) {
  Bytes out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    if (!s.empty()) s.push_back(' ');
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

}  // namespace tavrel::protocol::test
