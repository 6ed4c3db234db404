// Any text given as a marketplace entry: an accepted entry has a slug, and every field it holds is
// what nlohmann's own parse of the same text holds there (an object member by name, an array value by
// place), the others empty; a refusal always names its place.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/mcp/dispatcher/marketplace_entry.hpp"

namespace {

using tavrel::agent::mcp::kMarketplaceEntryFields;
using tavrel::agent::mcp::MarketplaceCatalogEntry;

const std::string* text_of(const MarketplaceCatalogEntry& e, std::size_t index) {
  const std::string* fields[] = {&e.slug,   &e.name,    &e.description,   &e.version,      &e.license,
                                 &e.sha256, &e.tgz_url, &e.publisher_did, &e.signature_hex};
  return fields[index];
}

// The value that field `index` was read from, or null when the text gives none.
const nlohmann::json* source_of(const nlohmann::json& parsed, std::size_t index) {
  if (parsed.is_array()) return index < parsed.size() ? &parsed[index] : nullptr;
  const auto found = parsed.find(std::string(kMarketplaceEntryFields[index]));
  return found == parsed.end() ? nullptr : &*found;
}

void check_accepted(std::string_view text, const MarketplaceCatalogEntry& entry) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded()) std::abort();
  if (parsed.is_array() && (parsed.empty() || parsed.size() > kMarketplaceEntryFields.size())) std::abort();
  if (!parsed.is_array() && !parsed.is_object()) std::abort();
  if (source_of(parsed, 0) == nullptr) std::abort();  // no entry without a slug
  for (std::size_t i = 0; i < 9; ++i) {
    const nlohmann::json* source = source_of(parsed, i);
    const std::string expected = source == nullptr ? std::string() : source->get<std::string>();
    if (*text_of(entry, i) != expected) std::abort();
  }
  const nlohmann::json* tags = source_of(parsed, 9);
  const std::vector<std::string> expected_tags =
      tags == nullptr ? std::vector<std::string>{} : tags->get<std::vector<std::string>>();
  if (entry.tags != expected_tags) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = tavrel::agent::mcp::parse_marketplace_entry(text);
  if (read) {
    check_accepted(text, *read);
  } else if (read.error().find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
