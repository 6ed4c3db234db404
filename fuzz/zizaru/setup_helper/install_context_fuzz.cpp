// Reading any bytes as an install context never crashes, and a context that reads is written back
// in the saved form and reads again as the same context.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zizaru/setup_helper/install_context.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel::zizaru::setup_helper;
  const auto first = parse_install_context(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!first) return 0;
  const auto text = install_context_text(*first);
  if (!text) std::abort();  // what was read as UTF-8 can always be written
  const auto second = parse_install_context(*text);
  if (!second || !(*second == *first)) std::abort();
  return 0;
}
