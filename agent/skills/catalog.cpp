/*
 * Reads marketplace catalogues, searches them and checks downloaded packages against their
 * entries. Parsing accepts an object or an array form, and both hand the skills list to the same
 * reader, stopping at the first fault. Search lowers the query once and then scans the entries in
 * order. Verification works from the outside in: the artifact's digest must match the entry before
 * the entry's signature is looked at, and the signature covers the digest text, so the two steps
 * together tie the publisher's key to the bytes. The functions share no mutable state.
 */
#include "agent/skills/catalog.hpp"

#include <sodium.h>
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "agent/security/unicode.hpp"
#include "agent/skills/did_key.hpp"
#include "agent/skills/package.hpp"
#include "base/decode_error.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::skills {

base::Expected<SkillInstallTarget, InstallPathError> parse_install_path(std::string_view install_path,
                                                                        std::optional<std::string_view> workspace_root) {
  if (install_path == "user") return SkillInstallTarget::user();
  if (install_path != "workspace") {
    return base::unexpected(InstallPathError{InstallPathError::Kind::InvalidInstallPath, std::string(install_path)});
  }
  // An absent root and an empty one are the same error; the test also makes front() below valid.
  if (!workspace_root || workspace_root->empty()) {
    return base::unexpected(InstallPathError{InstallPathError::Kind::WorkspaceRootMissing, {}});
  }
  // Drive-letter paths are refused with every other relative form.
  if (workspace_root->front() != '/') {
    return base::unexpected(InstallPathError{InstallPathError::Kind::WorkspaceRootNotAbsolute, std::string(*workspace_root)});
  }
  const std::filesystem::path root(*workspace_root);
  std::error_code ec;
  // canonical resolves links and dot segments but needs the whole path to exist; this overload
  // reports failure in ec instead of throwing.
  auto canonical = std::filesystem::canonical(root, ec);
  return SkillInstallTarget::workspace(ec ? root : std::move(canonical));
}

}  // namespace tavrel::agent::skills

namespace tavrel::agent::skills {
namespace {

namespace json = base::json;
constexpr std::array<std::string_view, 3> kCatalogFields = {"spec_version", "source", "skills"};
constexpr std::size_t kDefaultSearchLimit = 200;

// Builds the type error: what was found, what was expected, and the place just after the offending
// value.
base::Unexpected<std::string> catalog_mistyped(const json::ValueRef& value, std::string_view expected) {
  return base::unexpected(base::decode_invalid_type(json::describe_json(value.json()), expected) +
                          value.document().after(value.place().span));
}

// A catalogue member name that occurs twice in the top-level object, at its second occurrence.
std::optional<std::string> repeated_catalog_field(const json::ValueRef& root) {
  const json::StrictDocument& document = root.document();
  for (const json::RepeatedName& repeated : document.repeated()) {
    // The reader lists repeated names of nested objects too; comparing where the object begins
    // keeps those of the top-level object.
    if (repeated.object_begin != root.place().span.begin) continue;
    const auto name = nlohmann::json::parse(document.text().substr(repeated.name.begin, repeated.name.size()),
                                            nullptr, false);
    if (!name.is_string()) continue;
    const auto& text = name.get_ref<const std::string&>();
    if (std::find(kCatalogFields.begin(), kCatalogFields.end(), text) != kCatalogFields.end()) {
      return base::decode_duplicate_field(text) + document.after(repeated.name);
    }
  }
  return std::nullopt;
}

// Appends the entries to `out` as they are read and stops at the first bad one. `out` then keeps
// those before it, but both callers return the error and drop the catalogue they were filling.
base::Expected<void, std::string> read_catalog_skills(const json::ValueRef& value,
                                                      std::vector<MarketplaceCatalogEntry>& out) {
  if (!value.json().is_array()) return catalog_mistyped(value, "a sequence");
  for (const json::ValueRef& element : value.children()) {
    auto entry = mcp::read_marketplace_entry(element);
    if (!entry) return base::unexpected(std::move(entry).error());
    out.push_back(std::move(*entry));
  }
  return {};
}

// The array form: spec_version, source and skills in that order, each optional from the end.
base::Expected<MarketplaceCatalog, std::string> read_catalog_array(const json::ValueRef& root) {
  const auto elements = root.children();
  if (elements.size() > kCatalogFields.size()) {
    const json::StrictDocument& document = root.document();
    // The message gives the total count while the place points at the first surplus value: with
    // five elements it says 5 and points at the fourth, elements[3].
    return base::unexpected(base::decode_invalid_length(elements.size(), "fewer elements in array") +
                            json::position_suffix(json::position_of(document.text(), elements[3].place().span.begin)));
  }
  MarketplaceCatalog catalog;
  // Indexes 0 and 1 map to the text members. Index 2 is taken by the skills branch before this
  // array is used, and the length check above rules out anything higher.
  std::string* texts[] = {&catalog.spec_version, &catalog.source};
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i == 2) {
      if (auto read = read_catalog_skills(elements[i], catalog.skills); !read) return base::unexpected(std::move(read).error());
      continue;
    }
    if (!elements[i].json().is_string()) return catalog_mistyped(elements[i], "a string");
    *texts[i] = elements[i].json().get<std::string>();
  }
  return catalog;
}

// Trims white space at both ends in one forward pass. `begin` keeps the start of the first
// character that is not white space, and `end` moves past the latest one: for "  ab " they finish
// at 2 and 4. If there is none, begin stays at the size and end at 0, which gives an empty result.
std::string trimmed_unicode(std::string_view text) {
  // Decode code points to find the first and last that are not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    std::uint32_t cp = 0xFFFD;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = base::utf8_sequence_length(p + i, p + text.size(), cp);
    // A byte that does not decode is treated as U+FFFD and stepped over alone, so the loop moves
    // on even in malformed text.
    if (length == 0) cp = 0xFFFD;
    i += length == 0 ? 1 : length;
    if (!security::is_unicode_space(cp)) {
      begin = std::min(begin, start);
      end = i;
    }
  }
  return begin >= end ? std::string() : std::string(text.substr(begin, end - begin));
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0x80U) == 0; });
}

char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the full lower-case form of `field` contains `needle` (already lower-cased). An ASCII
// field lowers byte by byte, so it is compared in place; only a field with other characters goes
// through the full mapping, whose round trip through UTF-16 and two fresh strings per field used
// to be most of a search's time.
bool lowered_contains(std::string_view field, const std::string& needle) {
  if (!is_ascii(field)) return security::full_lower(field).find(needle) != std::string::npos;
  const auto at = std::search(field.begin(), field.end(), needle.begin(), needle.end(),
                              [](char f, char n) { return lower_ascii_char(f) == n; });
  // std::search returns the end for no match, but an empty needle in an empty field also gives the
  // end, so the needle is tested separately to count that as a match.
  return at != field.end() || needle.empty();
}

// The needle has to lie within a single field or a single tag; text that would match only across
// two of them does not count. The tags are tried last, after the three text fields.
bool entry_matches(const MarketplaceCatalogEntry& entry, const std::string& needle) {
  auto has = [&needle](std::string_view field) { return lowered_contains(field, needle); };
  if (has(entry.slug) || has(entry.name) || has(entry.description)) return true;
  return std::any_of(entry.tags.begin(), entry.tags.end(), has);
}

// Writes eight bytes, the highest first: 300 becomes six zero bytes, then 0x01 and 0x2c.
void append_u64_be(std::string& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xffU));
}

}  // namespace

base::Expected<MarketplaceCatalog, std::string> parse_marketplace_catalog(std::string_view text) {
  json::ReadOptions options;
  // Repeats are reported by the reader so that repeated_catalog_field can refuse the known names
  // and let an unknown member repeat.
  options.repeated = json::RepeatedMembers::kReport;
  auto document = json::read_strict(text, options);
  if (!document) return base::unexpected(std::move(document).error());
  const json::ValueRef root = document->root();
  if (root.json().is_array()) return read_catalog_array(root);
  if (!root.json().is_object()) return catalog_mistyped(root, "struct MarketplaceCatalog");
  // This runs before any member is read, so a repeated known name is reported ahead of a wrongly
  // typed value.
  if (auto repeated = repeated_catalog_field(root)) return base::unexpected(std::move(*repeated));
  MarketplaceCatalog catalog;
  const auto members = root.children();
  std::size_t i = 0;
  for (const auto& member : root.json().items()) {
    // Keys come from items() and values with their places from children(), paired by position, so
    // both must follow the same order. The index steps here, before any `continue`, so a skipped
    // member does not shift the pairing.
    const json::ValueRef& value = members[i++];
    if (member.key() == "skills") {
      if (auto read = read_catalog_skills(value, catalog.skills); !read) return base::unexpected(std::move(read).error());
      continue;
    }
    std::string* field = member.key() == "spec_version" ? &catalog.spec_version
                         : member.key() == "source"     ? &catalog.source
                                                        : nullptr;
    // An unknown member is passed over before its type is looked at, so it may hold any JSON
    // value.
    if (field == nullptr) continue;
    if (!value.json().is_string()) return catalog_mistyped(value, "a string");
    *field = value.json().get<std::string>();
  }
  return catalog;
}

std::vector<const MarketplaceCatalogEntry*> search_catalog(const std::vector<MarketplaceCatalogEntry>& entries,
                                                           std::string_view query, std::size_t limit) {
  const std::size_t wanted = limit == 0 ? kDefaultSearchLimit : limit;
  // A query of nothing but white space trims to an empty needle and so lists entries like an empty
  // query.
  const std::string needle = security::full_lower(trimmed_unicode(query));
  std::vector<const MarketplaceCatalogEntry*> found;
  for (const auto& entry : entries) {
    // The limit is tested before an entry is compared, so the scan ends as soon as enough are
    // found.
    if (found.size() >= wanted) break;
    if (needle.empty() || entry_matches(entry, needle)) found.push_back(&entry);
  }
  return found;
}

std::string_view catalog_verification_text(CatalogVerification verification) {
  return verification == CatalogVerification::Verified ? "verified" : "integrity-only";
}

// The constructor is private, so an error's kind and text are paired in these factories and
// nowhere else.
CatalogError CatalogError::missing_field(std::string field) {
  return {Kind::MissingField, "catalog entry missing required field: " + field};
}
CatalogError CatalogError::sha256_mismatch(std::string catalog, std::string computed) {
  return {Kind::Sha256Mismatch, "sha256 mismatch: catalog said " + catalog + " but artifact bytes hash to " + computed};
}
CatalogError CatalogError::invalid_did_key(std::string detail) {
  return {Kind::InvalidDidKey, "invalid did:key format: " + detail};
}
CatalogError CatalogError::signature_invalid(std::string detail) {
  return {Kind::SignatureInvalid, "Ed25519 signature verification failed: " + detail};
}
CatalogError CatalogError::partial_publisher_metadata() {
  return {Kind::PartialPublisherMetadata,
          "signature provided but publisher_did missing — partial publisher metadata is treated as integrity failure"};
}
CatalogError CatalogError::signature_hex_length(std::size_t length) {
  return {Kind::SignatureHexLength,
          fmt::format("signature_hex length must be 128 hex chars (64 bytes); got {}", length)};
}

base::Expected<std::array<std::uint8_t, 32>, CatalogError> decode_did_key(std::string_view did) {
  auto key = decode_did_key_bytes(did);
  if (!key) return base::unexpected(CatalogError::invalid_did_key(std::move(key).error()));
  return *key;
}

std::string catalog_signing_body(std::string_view slug, std::string_view version, std::string_view sha256) {
  std::string body(1, '\x01');
  // 25 is the leading 0x01 byte plus three 8-byte lengths.
  body.reserve(25 + slug.size() + version.size() + sha256.size());
  for (std::string_view field : {slug, version, sha256}) {
    // The length in front of each field fixes where it ends: slug "ab" with version "c" and slug
    // "a" with version "bc" would otherwise run together into the same bytes.
    append_u64_be(body, field.size());
    body.append(field);
  }
  return body;
}

base::Expected<CatalogVerification, CatalogError> verify_catalog_entry(const MarketplaceCatalogEntry& entry,
                                                                       std::string_view artifact) {
  // Both fields are needed whether or not there is a signature: without sha256 there is nothing to
  // compare the artifact with, and slug is part of the signed body.
  if (entry.sha256.empty()) return base::unexpected(CatalogError::missing_field("sha256"));
  if (entry.slug.empty()) return base::unexpected(CatalogError::missing_field("slug"));
  std::string computed = sha256_hex(artifact);
  if (!digest_matches(entry.sha256, computed)) {
    return base::unexpected(CatalogError::sha256_mismatch(entry.sha256, std::move(computed)));
  }
  const bool has_did = !entry.publisher_did.empty();
  const bool has_signature = !entry.signature_hex.empty();
  if (!has_did && !has_signature) return CatalogVerification::IntegrityOnly;
  // At this point at least one of the two is present, so the test catches either one standing
  // alone. Such an entry fails instead of passing as IntegrityOnly.
  if (has_did != has_signature) return base::unexpected(CatalogError::partial_publisher_metadata());
  // Checked ahead of decoding so that a wrong length gets its own error kind; 128 characters of
  // bad hex reach the decoder below and become SignatureInvalid.
  if (entry.signature_hex.size() != 128) {
    return base::unexpected(CatalogError::signature_hex_length(entry.signature_hex.size()));
  }
  auto key = decode_did_key(entry.publisher_did);
  if (!key) return base::unexpected(std::move(key).error());
  // 32 decoded bytes need not be a usable key. libsodium returns 1 only for a canonically encoded
  // point in the main subgroup that is not of small order.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) {
    return base::unexpected(CatalogError::invalid_did_key("invalid Ed25519 pubkey: not a point of prime order"));
  }
  auto signature = base::hex_decode_array<crypto_sign_BYTES>(entry.signature_hex);
  if (!signature) return base::unexpected(CatalogError::signature_invalid("signature_hex decode: " + signature.error().message()));
  // The body takes the digest as the catalogue spells it, not `computed`, because the publisher
  // signed that text; a change of letter case alone would alter the body and fail the signature.
  const std::string body = catalog_signing_body(entry.slug, entry.version, entry.sha256);
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                  key->data()) != 0) {
    return base::unexpected(CatalogError::signature_invalid("signature error"));
  }
  return CatalogVerification::Verified;
}

// Fills the origin record from the entry and the source name. The verification outcome is the
// caller's `integrity_only`, which is not checked against the entry here, so it has to come from
// the result of verify_catalog_entry.
OriginSidecar marketplace_origin(const MarketplaceCatalogEntry& entry, std::string_view catalog_source,
                                 std::int64_t installed_at, bool integrity_only) {
  OriginSidecar origin;
  origin.origin = "marketplace";
  // Source "hub" gives "hub#verified" or "hub#integrity-only".
  origin.sharer_mailbox_id = std::string(catalog_source) + "#" + (integrity_only ? "integrity-only" : "verified");
  origin.sharer_display_name = "marketplace:" + std::string(catalog_source);
  // With a publisher the display name reads "marketplace:hub/" followed by its DID; without one it
  // ends after the source.
  if (!entry.publisher_did.empty()) origin.sharer_display_name += "/" + entry.publisher_did;
  origin.received_at = installed_at;
  origin.skill_sha256 = entry.sha256;
  origin.skill_name = entry.name.empty() ? entry.slug : entry.name;
  origin.message_id =
      entry.tgz_url.empty() ? "marketplace:" + entry.slug + "@" + entry.version : entry.tgz_url;
  return origin;
}

}  // namespace tavrel::agent::skills
