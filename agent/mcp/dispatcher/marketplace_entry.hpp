#pragma once
// One entry of a skill marketplace's catalogue and its strict JSON reader. The host hands the
// catalogue, or one entry of it verbatim, to the marketplace tools; the reader only gives the entry
// its shape (its digest and signature are checked later, against the downloaded package). Values;
// safe from any thread.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::mcp {

// Every field but `slug` may be left out and is then empty: later code tests for empty text.
struct MarketplaceCatalogEntry {
  std::string slug;
  std::string name;
  std::string description;
  std::string version;
  std::string license;
  std::string sha256;         // hexadecimal SHA-256 of the package archive
  std::string tgz_url;        // where the package archive is downloaded from
  std::string publisher_did;  // did:key of the publisher's Ed25519 key
  std::string signature_hex;  // hexadecimal Ed25519 signature
  std::vector<std::string> tags;
  bool operator==(const MarketplaceCatalogEntry&) const = default;
};

// The field names in their order, which is also the order of the array form.
inline constexpr std::array<std::string_view, 10> kMarketplaceEntryFields = {
    "slug", "name", "description", "version", "license", "sha256", "tgz_url", "publisher_did", "signature_hex", "tags"};

// Reads one entry from `value`: an object whose members are matched by name (unknown ones skipped,
// a known one repeated refused) or an array of up to ten values in field order. Texts 1 to 9 must be
// strings and `tags` an array of strings; null is refused like any other type. The error is the
// reading fault ("missing field `slug`", "invalid type: integer `5`, expected a string", ...) with
// " at line {l} column {c}". A repeated known name is seen in a document read with
// RepeatedMembers::kReport (kFail refuses every repetition already).
base::Expected<MarketplaceCatalogEntry, std::string> read_marketplace_entry(const base::json::ValueRef& value);

// Reads the whole of `text` as one entry: only white space may follow it ("trailing characters").
base::Expected<MarketplaceCatalogEntry, std::string> parse_marketplace_entry(std::string_view text);

}  // namespace tavrel::agent::mcp
