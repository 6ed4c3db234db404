// The content-type rule on arbitrary header values: an accepted value is printable ASCII (tabs
// allowed) and names type application with subtype json or a +json suffix, in any case.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zizaru/ipc/body_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  if (!tavrel::zizaru::is_json_content_type(value)) return 0;
  std::string lower;
  for (const char c : value) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) std::abort();
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const auto start = lower.find_first_not_of(" \t");
  if (start == std::string::npos || lower.compare(start, 12, "application/") != 0) std::abort();
  const std::string media = lower.substr(start, lower.find_first_of("; \t", start) - start);
  if (media != "application/json" && !media.ends_with("+json")) std::abort();
  return 0;
}
