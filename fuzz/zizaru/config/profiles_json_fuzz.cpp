// The strict registry reader on arbitrary text: it answers a registry or a message, never more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zizaru/config/profiles_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto r = tavrel::zizaru::parse_registry_text(std::string_view(reinterpret_cast<const char*>(data), size),
                                                     "profiles.json");
  if (r && r->schema_version != 1) std::abort();
  return 0;
}
