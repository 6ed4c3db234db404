#pragma once
// The skill marketplace: the catalogue document a host fetched and hands over, its search, the
// check of a downloaded package against its catalogue entry (SHA-256, and an Ed25519 publisher
// signature whose key is a did:key), the origin record of a marketplace install, and where a skill
// is installed (the install target both install tools read from their `install_path` and
// `workspace_root` arguments). Nothing here fetches anything. Stateless; safe from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/mcp/dispatcher/marketplace_entry.hpp"
#include "agent/skills/origin.hpp"
#include "base/expected.hpp"

namespace tavrel::agent::skills {

// User: the user's skills root (home, ".openclaw", "skills"). Workspace: `workspace_root`/skills.
struct SkillInstallTarget {
  enum class Kind : std::uint8_t { User, Workspace };
  Kind kind = Kind::User;
  std::filesystem::path workspace_root;  // for Workspace

  static SkillInstallTarget user() { return {}; }
  static SkillInstallTarget workspace(std::filesystem::path root) { return {Kind::Workspace, std::move(root)}; }
  bool operator==(const SkillInstallTarget&) const = default;
};

struct InstallPathError {
  enum class Kind : std::uint8_t { WorkspaceRootMissing, WorkspaceRootNotAbsolute, InvalidInstallPath };
  Kind kind;
  std::string value;  // the root text, or the install_path text; empty for WorkspaceRootMissing
  bool operator==(const InstallPathError&) const = default;
};

// "user" gives User whatever the root. "workspace" needs a non-empty root whose first byte is "/";
// the root is canonicalised, or kept as given when that fails (a directory not made yet). Any other
// text, other letter cases included, is InvalidInstallPath.
base::Expected<SkillInstallTarget, InstallPathError> parse_install_path(std::string_view install_path,
                                                                        std::optional<std::string_view> workspace_root);

using MarketplaceCatalogEntry = mcp::MarketplaceCatalogEntry;

// The catalogue document; every member may be left out.
struct MarketplaceCatalog {
  std::string spec_version;
  std::string source;
  std::vector<MarketplaceCatalogEntry> skills;
};

// Reads the whole of `text` as one catalogue: an object whose unknown members are skipped, or an
// array of up to three values in member order; a known member repeated, in the catalogue or in an
// entry, is refused. Only white space may follow the
// value. The error is the reader's text with its place.
base::Expected<MarketplaceCatalog, std::string> parse_marketplace_catalog(std::string_view text);

// Up to `limit` entries (200 when 0) whose slug, name, description or a tag contains the query, in
// catalogue order. The query is trimmed of Unicode white space and both sides are compared after
// full Unicode lower-casing; an empty query matches every entry. The pointers borrow `entries`.
std::vector<const MarketplaceCatalogEntry*> search_catalog(const std::vector<MarketplaceCatalogEntry>& entries,
                                                           std::string_view query, std::size_t limit);

enum class CatalogVerification : std::uint8_t { Verified, IntegrityOnly };
// "verified", "integrity-only".
std::string_view catalog_verification_text(CatalogVerification verification);

class CatalogError {
 public:
  enum class Kind : std::uint8_t {
    MissingField,
    Sha256Mismatch,
    InvalidDidKey,
    SignatureInvalid,
    PartialPublisherMetadata,
    SignatureHexLength
  };

  static CatalogError missing_field(std::string field);
  static CatalogError sha256_mismatch(std::string catalog, std::string computed);
  static CatalogError invalid_did_key(std::string detail);
  static CatalogError signature_invalid(std::string detail);
  static CatalogError partial_publisher_metadata();
  static CatalogError signature_hex_length(std::size_t length);

  Kind kind() const { return kind_; }
  // "catalog entry missing required field: {}", "sha256 mismatch: catalog said {} but artifact bytes
  // hash to {}", "invalid did:key format: {}", "Ed25519 signature verification failed: {}",
  // "signature provided but publisher_did missing — partial publisher metadata is treated as
  // integrity failure", "signature_hex length must be 128 hex chars (64 bytes); got {}".
  const std::string& display() const { return text_; }
  bool operator==(const CatalogError&) const = default;

 private:
  CatalogError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// The Ed25519 public key a did:key names; every fault is InvalidDidKey.
base::Expected<std::array<std::uint8_t, 32>, CatalogError> decode_did_key(std::string_view did);

// What a publisher signs: 0x01, then slug, version and sha256, each as its length (u64 big-endian)
// and its bytes. `sha256` is the catalogue's text as written, letter case included.
std::string catalog_signing_body(std::string_view slug, std::string_view version, std::string_view sha256);

// Checks `artifact` against the entry: the digest always, the publisher signature when the entry
// carries one. Errors in the order checked: MissingField (sha256, then slug), Sha256Mismatch,
// PartialPublisherMetadata, SignatureHexLength, InvalidDidKey (a key that is no valid curve point
// of prime order included: small-order keys, which would accept forged signatures, are refused),
// SignatureInvalid.
base::Expected<CatalogVerification, CatalogError> verify_catalog_entry(const MarketplaceCatalogEntry& entry,
                                                                       std::string_view artifact);

// The origin record of a skill installed from the catalogue `catalog_source` at `installed_at`.
OriginSidecar marketplace_origin(const MarketplaceCatalogEntry& entry, std::string_view catalog_source,
                                 std::int64_t installed_at, bool integrity_only);

}  // namespace tavrel::agent::skills
