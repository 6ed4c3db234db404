/*
 * Turns JSON text, or a value already parsed, into a catalogue entry or into an error text with
 * its position. parse_marketplace_entry reads the document strictly and passes its root to
 * read_marketplace_entry, which picks the object or the array form; both store their values
 * through put_field and stop at the first error it returns. A field's index in
 * kMarketplaceEntryFields ties together its name, its place in the array form and its slot in
 * text_field, so these have to change together.
 */
#include "agent/mcp/dispatcher/marketplace_entry.hpp"

#include <algorithm>
#include <optional>

#include "base/decode_error.hpp"
#include "base/json_scan.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace json = base::json;
using Read = base::Expected<MarketplaceCatalogEntry, std::string>;

constexpr std::string_view kExpectation = "struct MarketplaceCatalogEntry";
// The position of "tags" in kMarketplaceEntryFields, the one field that is not a text.
constexpr std::size_t kTagsField = 9;

std::optional<std::size_t> field_index(std::string_view name) {
  // The comparison is exact, so "Slug" counts as an unknown name.
  const auto* found = std::find(kMarketplaceEntryFields.begin(), kMarketplaceEntryFields.end(), name);
  if (found == kMarketplaceEntryFields.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kMarketplaceEntryFields.begin());
}

std::string& text_field(MarketplaceCatalogEntry& entry, std::size_t index) {
  // Same order as kMarketplaceEntryFields: index 5 is sha256 in both. The table ends at index 8,
  // so the tags index must not get here; put_field branches on it first.
  std::string* fields[] = {&entry.slug,    &entry.name,    &entry.description,   &entry.version,      &entry.license,
                           &entry.sha256, &entry.tgz_url, &entry.publisher_did, &entry.signature_hex};
  return *fields[index];
}

// "invalid type: {found}, expected {expected}" at the value's last byte.
base::Unexpected<std::string> mistyped(const json::ValueRef& value, std::string_view expected) {
  return base::unexpected(base::decode_invalid_type(json::describe_json(value.json()), expected) +
                          value.document().after(value.place().span));
}

// Puts `value` into field `index`, or tells why it does not fit.
base::Expected<void, std::string> put_field(MarketplaceCatalogEntry& entry, std::size_t index,
                                            const json::ValueRef& value) {
  if (index != kTagsField) {
    if (!value.json().is_string()) return mistyped(value, "a string");
    text_field(entry, index) = value.json().get<std::string>();
    return {};
  }
  if (!value.json().is_array()) return mistyped(value, "a sequence");
  entry.tags.clear();
  entry.tags.reserve(value.json().size());
  for (const json::ValueRef& tag : value.children()) {
    // The error points at the offending element, not at the whole array.
    if (!tag.json().is_string()) return mistyped(tag, "a string");
    entry.tags.push_back(tag.json().get<std::string>());
  }
  return {};
}

// A known name that the document saw twice in this very object, at its second occurrence.
std::optional<std::string> repeated_field(const json::ValueRef& object) {
  const json::StrictDocument& document = object.document();
  const std::size_t begin = object.place().span.begin;
  for (const json::RepeatedName& repeated : document.repeated()) {
    // The list covers the whole document, so the object's start offset picks out its own
    // repetitions and leaves out those of nested or neighbouring objects.
    if (repeated.object_begin != begin) continue;
    // The span holds the name as written, quotes and escapes included.
    const auto name = nlohmann::json::parse(document.text().substr(repeated.name.begin, repeated.name.size()),
                                            nullptr, false);
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    // A repeated unknown name is passed over, as unknown members are ignored anyway.
    if (field_index(text)) return base::decode_duplicate_field(text) + document.after(repeated.name);
  }
  return std::nullopt;
}

Read read_object(const json::ValueRef& object) {
  // Needs the document's own list, because a parsed JSON object keeps one member per name and the
  // loop below could not notice a repetition.
  if (auto repeated = repeated_field(object)) return base::unexpected(std::move(*repeated));
  MarketplaceCatalogEntry entry;
  bool has_slug = false;
  const auto members = object.children();
  std::size_t i = 0;
  // Members in text order, so that the first fault in the text is the one reported.
  for (const auto& member : object.json().items()) {
    // The counter has to advance for unknown members too, before the continue, or each later name
    // would be paired with the wrong value.
    const json::ValueRef& value = members[i++];
    const auto index = field_index(member.key());
    if (!index) continue;
    if (auto put = put_field(entry, *index, value); !put) return base::unexpected(std::move(put).error());
    // Index 0 is slug. Only its presence is required, so an empty string passes.
    has_slug = has_slug || *index == 0;
  }
  if (!has_slug) {
    return base::unexpected(base::decode_missing_field("slug") + object.document().after(object.place().span));
  }
  return entry;
}

Read read_array(const json::ValueRef& array) {
  const auto elements = array.children();
  const json::StrictDocument& document = array.document();
  // Refusing the empty array also guarantees a slug, since element 0 is then always read. ["a"]
  // gives slug "a" and leaves the other fields empty.
  if (elements.empty()) {
    return base::unexpected(
        base::decode_invalid_length(0, base::record_length_expectation(kExpectation, kMarketplaceEntryFields.size())) +
        document.after(array.place().span));
  }
  MarketplaceCatalogEntry entry;
  const std::size_t used = std::min(elements.size(), kMarketplaceEntryFields.size());
  for (std::size_t index = 0; index < used; ++index) {
    if (auto put = put_field(entry, index, elements[index]); !put) return base::unexpected(std::move(put).error());
  }
  // Checked after the first ten values, so a wrong type among them is reported first. With 12
  // elements the error gives length 12 and the position where element 10, the first surplus one,
  // begins.
  if (elements.size() > kMarketplaceEntryFields.size()) {
    const json::Span surplus = elements[kMarketplaceEntryFields.size()].place().span;
    return base::unexpected(base::decode_invalid_length(elements.size(), "fewer elements in array") +
                            json::position_suffix(json::position_of(document.text(), surplus.begin)));
  }
  return entry;
}

}  // namespace

Read read_marketplace_entry(const json::ValueRef& value) {
  if (value.json().is_object()) return read_object(value);
  if (value.json().is_array()) return read_array(value);
  // Numbers, strings, booleans and null end here.
  return mistyped(value, kExpectation);
}

Read parse_marketplace_entry(std::string_view text) {
  // Only the entry's own names count as repeated; a repetition inside an unknown member is skipped
  // with that member.
  json::ReadOptions options;
  options.repeated = json::RepeatedMembers::kRefuseListedAtTop;
  options.refused_at_top = kMarketplaceEntryFields;
  auto document = json::read_strict(text, options);
  if (!document) return base::unexpected(std::move(document).error());
  // The entry holds copies of its texts, so it outlives the document that is released on return.
  return read_marketplace_entry(document->root());
}

}  // namespace tavrel::agent::mcp
