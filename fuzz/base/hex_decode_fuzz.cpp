// Any text either fails to decode or decodes to bytes whose encoding is the text in lower case.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = tavrel::base::hex_decode(text);
  if (!decoded) return 0;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (tavrel::base::hex_encode(*decoded) != lower) std::abort();
  return 0;
}
