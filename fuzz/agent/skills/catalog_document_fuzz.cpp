// Marketplace catalogues handed over by the host: reading any text never crashes, and every entry
// read searches and verifies without crashing.
#include <cstdint>
#include <string_view>

#include "agent/skills/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = tavrel::agent::skills::parse_marketplace_catalog(text);
  if (!catalog) return 0;
  (void)tavrel::agent::skills::search_catalog(catalog->skills, catalog->source, 0);
  for (const auto& entry : catalog->skills) (void)tavrel::agent::skills::verify_catalog_entry(entry, text);
  return 0;
}
