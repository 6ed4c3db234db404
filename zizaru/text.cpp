/*
 * Turns arbitrary bytes into UTF-8 and cuts UTF-8 text between code points, each in one forward
 * pass.
 */
#include "zizaru/text.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace tavrel::zizaru {

std::string to_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    std::uint32_t cp = 0;
    const std::size_t len = base::utf8_sequence_length(p, end, cp);
    if (len > 0) {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    } else {
      // Advancing a single byte retries decoding at the very next one; three bytes replace one, so
      // `out` can outgrow its reservation.
      out += "\xEF\xBF\xBD";
      ++p;
    }
  }
  return out;
}

std::string first_code_points(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    // Takes the lead byte, then its 10xxxxxx continuation bytes: "é!" with n = 1 stops at i = 2.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

}  // namespace tavrel::zizaru
