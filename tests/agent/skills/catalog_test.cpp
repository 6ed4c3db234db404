// The marketplace catalogue: its document reader, the search, did:key decoding, and the check of a
// downloaded package against its entry with keys and signatures made here with libsodium.

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/skills/catalog.hpp"
#include "agent/skills/did_key.hpp"
#include "agent/skills/package.hpp"
#include "base/hex.hpp"

namespace catalog_test {
using namespace tavrel::agent::skills;

// Base58 (Bitcoin alphabet) written independently of the decoder under test.
std::string catalog_base58_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<std::uint8_t> digits;  // little-endian base 58
  // Each byte multiplies the number so far by 256 and is added, with the carry moving up through
  // the base-58 digits. The carry stays at 255 or less between digits. For the bytes 1, 0 the
  // value is 256 = 4 * 58 + 24, so the digits are 24 and 4 and the text is "5R".
  for (std::uint8_t byte : bytes) {
    unsigned carry = byte;
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8U;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    // The rest can need two more digits, for instance 255 = 4 * 58 + 23, so this is a loop and not
    // a single push.
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  // Leading zero bytes add nothing to the number and would be lost; each is written as one '1',
  // the digit for zero.
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) out.push_back('1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

// Two multicodec bytes and the 32 key bytes make the 34 that the decoder expects; the 'z' marks
// base58btc. The prefix bytes are parameters so that a test can build a well-formed did with the
// wrong key type.
std::string catalog_did_of(const std::array<std::uint8_t, 32>& key, std::uint8_t first = 0xed,
                           std::uint8_t second = 0x01) {
  std::vector<std::uint8_t> bytes{first, second};
  bytes.insert(bytes.end(), key.begin(), key.end());
  return "did:key:z" + catalog_base58_encode(bytes);
}

struct CatalogPublisher {
  CatalogPublisher() { crypto_sign_keypair(public_key.data(), secret_key.data()); }
  std::string did() const { return catalog_did_of(public_key); }
  // Signs the body built by catalog_signing_body, which the verification relies on too. A change
  // of layout would go unnoticed between the two, which is why SigningBodyLayout pins the bytes
  // separately.
  std::string sign(const std::string& slug, const std::string& version, const std::string& sha256) const {
    const std::string body = catalog_signing_body(slug, version, sha256);
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                         secret_key.data());
    return tavrel::base::hex_encode(signature);
  }
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key{};
};

// Leaves the did and the signature empty, so an entry from here can reach integrity-only at most
// until a test adds both.
MarketplaceCatalogEntry catalog_entry(std::string slug, std::string sha256) {
  MarketplaceCatalogEntry entry;
  entry.slug = std::move(slug);
  entry.version = "1.0.0";
  entry.sha256 = std::move(sha256);
  return entry;
}

TEST(SkillDidKey, RoundTripAndFaults) {
  CatalogPublisher publisher;
  auto key = decode_did_key(publisher.did());
  ASSERT_TRUE(key.has_value()) << key.error().display();
  EXPECT_EQ(*key, publisher.public_key);

  std::array<std::uint8_t, 32> zeros{};
  const std::string prefix = "invalid did:key format: ";
  // The rows follow the decoder's stages: prefix, 'z', character count, Base58, decoded length,
  // multicodec. "z111" decodes to three zero bytes and so fails on length. 35 ones would be 35
  // zero bytes, so decoding stops at the last of them, position 34.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"did:web:x", prefix + "missing did:key: prefix in did:web:x"},
      {"did:key:", prefix + "did:key payload must start with 'z' (base58btc); got "},
      {"did:key:Mabc", prefix + "did:key payload must start with 'z' (base58btc); got Mabc"},
      {"did:key:z", prefix + "decoded length must be 34 bytes (2 multicodec prefix + 32 pubkey); got 0"},
      {"did:key:z111", prefix + "decoded length must be 34 bytes (2 multicodec prefix + 32 pubkey); got 3"},
      {"did:key:z" + std::string(35, '1'), prefix + "base58btc decode failed: decodes to more than 34 bytes by position 34"},
      // Past the 47 characters of the longest 34-byte value nothing is decoded, not even a
      // character outside the alphabet.
      {"did:key:z" + std::string(47, 'z') + "0",
       prefix + "did:key payload has 48 characters after 'z'; a 34-byte key has at most 47"},
      {"did:key:z" + std::string(100'000, '2'),
       prefix + "did:key payload has 100000 characters after 'z'; a 34-byte key has at most 47"},
      {catalog_did_of(zeros, 0xec, 0x01), prefix + "multicodec prefix must be 0xed 0x01 (Ed25519); got 0xec 0x01"},
  };
  for (const auto& [did, text] : cases) {
    auto decoded = decode_did_key(did);
    ASSERT_FALSE(decoded.has_value()) << did;
    EXPECT_EQ(decoded.error().kind(), CatalogError::Kind::InvalidDidKey) << did;
    EXPECT_EQ(decoded.error().display(), text) << did;
  }
  // '0', 'O', 'I', 'l' and non-ASCII bytes are outside the alphabet.
  for (const std::string did : {"did:key:z0abc", "did:key:zabcl", "did:key:zé"}) {
    auto decoded = decode_did_key(did);
    ASSERT_FALSE(decoded.has_value()) << did;
    // Just the start is compared because the rest depends on the offending character.
    EXPECT_TRUE(decoded.error().display().starts_with(prefix + "base58btc decode failed: ")) << decoded.error().display();
  }
}

TEST(SkillDidKey, LeadingOnesAreZeroBytes) {
  auto decoded = base58btc_decode("11z", 34);
  ASSERT_TRUE(decoded.has_value());
  // Two leading ones give two zero bytes, and 'z' gives 57.
  EXPECT_EQ(*decoded, (std::vector<std::uint8_t>{0, 0, 57}));
  // Empty text decodes to no bytes and is not an error here; refusing a bare "did:key:z" is left
  // to the length check in decode_did_key.
  EXPECT_EQ(base58btc_decode("", 34)->size(), 0U);
}

TEST(SkillDidKey, DecodingStopsOnceTheValuePassesItsBound) {
  // The largest 34-byte value, 256^34 - 1, in Base58 is 47 characters; one more digit overflows.
  const std::string largest = catalog_base58_encode(std::vector<std::uint8_t>(34, 0xff));
  ASSERT_EQ(largest.size(), 47U);
  EXPECT_EQ(base58btc_decode(largest, 34)->size(), 34U);
  struct Case {
    std::string text;
    std::size_t max_bytes;
    std::string error;  // empty: decodes
  };
  // Positions count from 0 and name the character at which the value no longer fits. In "111z" the
  // three ones already fill three bytes, so the z at position 3 is one too many. For the long row,
  // 46 z's still fit into 34 bytes and the 47th, at position 46, does not; the invalid '0' at the
  // end is not reached.
  const std::vector<Case> cases = {
      {"111", 3, ""},
      {"1111", 3, "decodes to more than 3 bytes by position 3"},
      {"11z", 3, ""},
      {"111z", 3, "decodes to more than 3 bytes by position 3"},
      {largest + "1", 34, "decodes to more than 34 bytes by position 47"},
      // A hundred thousand digits stop where the value passes 34 bytes, whatever follows.
      {std::string(100'000, 'z') + "0", 34, "decodes to more than 34 bytes by position 46"},
  };
  for (const auto& c : cases) {
    auto result = base58btc_decode(c.text, c.max_bytes);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.text;
    } else {
      // The text is cut for the failure message, since one row is 100,001 characters long.
      ASSERT_FALSE(result.has_value()) << c.text.substr(0, 60);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(SkillCatalog, SigningBodyLayout) {
  const std::string body = catalog_signing_body("ab", "", "c");
  // One byte 0x01, then for each field its length as 8 big-endian bytes followed by the field: 1 +
  // 3 * 8 = 25 bytes of framing plus the 3 characters of "ab" and "c". The lengths keep ("ab", "")
  // and ("a", "b") from giving the same body. The literals are split because "\x02ab" would be
  // read as one hex escape.
  const std::string expected = std::string("\x01", 1) + std::string(7, '\0') + "\x02" "ab" + std::string(8, '\0') +
                               std::string(7, '\0') + "\x01" "c";
  EXPECT_EQ(body, expected);
  EXPECT_EQ(body.size(), 25U + 3U);
}

TEST(SkillCatalog, VerificationTable) {
  const std::string artifact = "package bytes";
  const std::string digest = sha256_hex(artifact);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CatalogPublisher publisher;
  CatalogPublisher stranger;

  struct Case {
    std::string name;
    MarketplaceCatalogEntry entry;
    // Without a value here the row must be refused with the text in error.
    std::optional<CatalogVerification> outcome;
    std::string error;
  };
  // Signs the digest exactly as written in the entry, so an upper-case digest gets a signature
  // over upper-case text.
  auto signed_entry = [&](std::string sha) {
    auto e = catalog_entry("pdf-tools", sha);
    e.publisher_did = publisher.did();
    e.signature_hex = publisher.sign(e.slug, e.version, sha);
    return e;
  };
  // Takes the entry by value, so each row changes its own copy of a correctly signed entry and has
  // a single cause of failure unless it combines two on purpose.
  auto with = [](MarketplaceCatalogEntry e, auto change) {
    change(e);
    return e;
  };
  std::array<std::uint8_t, 32> small_order{};
  small_order[0] = 1;  // the identity point: valid encoding, order 1

  // The digest is compared with the artifact's hash without regard to case, but the signature
  // covers its text, so signing the lower-case form of an upper-case entry fails. Rows with two
  // faults fix the order of checks: sha256 before slug, and signature length before decoding the
  // did. A trailing blank is not trimmed and counts as a mismatch. A did alone and a signature
  // alone are both refused; neither falls back to integrity-only.
  const std::vector<Case> cases = {
      {"integrity only", catalog_entry("pdf-tools", digest), CatalogVerification::IntegrityOnly, ""},
      {"verified", signed_entry(digest), CatalogVerification::Verified, ""},
      {"upper-case digest signed upper-case", signed_entry(upper), CatalogVerification::Verified, ""},
      {"upper-case digest signed lower-case",
       with(signed_entry(upper), [&](auto& e) { e.signature_hex = publisher.sign(e.slug, e.version, digest); }),
       std::nullopt, "Ed25519 signature verification failed: signature error"},
      {"empty sha before empty slug", catalog_entry("", ""), std::nullopt,
       "catalog entry missing required field: sha256"},
      {"empty slug", catalog_entry("", digest), std::nullopt, "catalog entry missing required field: slug"},
      {"digest mismatch", catalog_entry("pdf-tools", std::string(64, '0')), std::nullopt,
       "sha256 mismatch: catalog said " + std::string(64, '0') + " but artifact bytes hash to " + digest},
      {"digest with a trailing blank", catalog_entry("pdf-tools", digest + " "), std::nullopt,
       "sha256 mismatch: catalog said " + digest + "  but artifact bytes hash to " + digest},
      {"only a did", with(catalog_entry("pdf-tools", digest), [&](auto& e) { e.publisher_did = publisher.did(); }),
       std::nullopt,
       "signature provided but publisher_did missing — partial publisher metadata is treated as integrity failure"},
      {"only a signature",
       with(catalog_entry("pdf-tools", digest), [&](auto& e) { e.signature_hex = std::string(128, 'a'); }),
       std::nullopt,
       "signature provided but publisher_did missing — partial publisher metadata is treated as integrity failure"},
      {"127 characters before a bad did",
       with(signed_entry(digest), [](auto& e) { e.publisher_did = "nonsense", e.signature_hex.pop_back(); }),
       std::nullopt, "signature_hex length must be 128 hex chars (64 bytes); got 127"},
      {"129 characters", with(signed_entry(digest), [](auto& e) { e.signature_hex += "0"; }), std::nullopt,
       "signature_hex length must be 128 hex chars (64 bytes); got 129"},
      {"bad did", with(signed_entry(digest), [](auto& e) { e.publisher_did = "did:key:z"; }), std::nullopt,
       "invalid did:key format: decoded length must be 34 bytes (2 multicodec prefix + 32 pubkey); got 0"},
      {"small-order key", with(signed_entry(digest), [&](auto& e) { e.publisher_did = catalog_did_of(small_order); }),
       std::nullopt, "invalid did:key format: invalid Ed25519 pubkey: not a point of prime order"},
      {"signature not hex", with(signed_entry(digest), [](auto& e) { e.signature_hex[0] = 'z'; }), std::nullopt,
       "Ed25519 signature verification failed: signature_hex decode: Invalid character 'z' at position 0"},
      {"another signer", with(signed_entry(digest), [&](auto& e) { e.publisher_did = stranger.did(); }), std::nullopt,
       "Ed25519 signature verification failed: signature error"},
      {"version changed after signing", with(signed_entry(digest), [](auto& e) { e.version = "1.0.1"; }),
       std::nullopt, "Ed25519 signature verification failed: signature error"},
  };
  for (const auto& c : cases) {
    // The artifact is the same for all rows, so the outcome depends on the entry alone.
    auto result = verify_catalog_entry(c.entry, artifact);
    if (c.outcome) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
      EXPECT_EQ(*result, *c.outcome) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
  }
}

TEST(SkillCatalog, MarketplaceOrigin) {
  auto entry = catalog_entry("pdf-tools", "ABC");
  entry.version = "";
  // The flag picks the suffix, true for integrity-only. With no name the slug is used; with no URL
  // the reference is built from slug and version, and as the version is empty it ends in "@". The
  // digest "ABC" is copied as it stands: nothing is verified at this step.
  auto origin = marketplace_origin(entry, "hub", 1700000000, true);
  EXPECT_EQ(origin, (OriginSidecar{"marketplace", "hub#integrity-only", "marketplace:hub", 1700000000, "ABC",
                                   "pdf-tools", "marketplace:pdf-tools@"}));
  entry.name = "PDF Tools";
  entry.publisher_did = "did:key:zX";
  entry.tgz_url = "https://example.org/p.tgz";
  // Name, did and URL are now set and replace the fallbacks; the did is appended to the source
  // after a slash.
  origin = marketplace_origin(entry, "hub", 5, false);
  EXPECT_EQ(origin, (OriginSidecar{"marketplace", "hub#verified", "marketplace:hub/did:key:zX", 5, "ABC", "PDF Tools",
                                   "https://example.org/p.tgz"}));
  EXPECT_EQ(catalog_verification_text(CatalogVerification::IntegrityOnly), "integrity-only");
  EXPECT_EQ(catalog_verification_text(CatalogVerification::Verified), "verified");
}

TEST(SkillCatalog, DocumentReader) {
  // The member "extra" is unknown and skipped, so its repeated x is accepted, while a repeated
  // known field is refused below.
  auto catalog = parse_marketplace_catalog(
      R"({"spec_version":"1","source":"hub","extra":{"x":1,"x":2},"skills":[{"slug":"a","tags":["pdf"]},{"slug":"b"}]})");
  ASSERT_TRUE(catalog.has_value()) << catalog.error();
  EXPECT_EQ(catalog->spec_version, "1");
  EXPECT_EQ(catalog->source, "hub");
  ASSERT_EQ(catalog->skills.size(), 2U);
  EXPECT_EQ(catalog->skills[0].tags, std::vector<std::string>{"pdf"});
  // No top-level member is required; in an entry, slug is.
  EXPECT_TRUE(parse_marketplace_catalog("{}")->skills.empty());
  // A list is read by position as spec_version, source, skills. It may not be longer than that, as
  // the last refused row shows.
  auto array_form = parse_marketplace_catalog(R"(["2","hub",[{"slug":"z"}]])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error();
  EXPECT_EQ(array_form->source, "hub");
  EXPECT_EQ(array_form->skills.at(0).slug, "z");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"skills":[]} x)", "trailing characters"},
      {R"({"source":"a","source":"b"})", "duplicate field `source`"},
      {R"({"skills":[{"slug":"a","slug":"b"}]})", "duplicate field `slug`"},
      {R"({"skills":[{"name":"a"}]})", "missing field `slug`"},
      {R"({"skills":{}})", "invalid type: map, expected a sequence"},
      {R"({"source":5})", "invalid type: integer `5`, expected a string"},
      {R"(5)", "invalid type: integer `5`, expected struct MarketplaceCatalog"},
      {R"(["1","hub",[],"extra"])", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [text, start] : refused) {
    auto read = parse_marketplace_catalog(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_TRUE(read.error().starts_with(start)) << text << " -> " << read.error();
    // The table compares the start of the message, so this makes sure that a position follows it.
    EXPECT_NE(read.error().find(" at line 1 column "), std::string::npos) << read.error();
  }
}

TEST(SkillCatalog, Search) {
  std::vector<MarketplaceCatalogEntry> entries;
  // 250 entries are more than the 200 returned when the limit is 0, which makes that default
  // visible.
  for (int i = 0; i < 250; ++i) entries.push_back(catalog_entry("skill-" + std::to_string(i), ""));
  entries[3].tags = {"pdf-export"};
  entries[7].description = "Reads PDF files";
  entries[9].name = "İstanbul guide";
  entries[11].slug = "pdfx";
  entries[13].description = "ÜBER-Export";
  entries[15].name = "Heat in Kelvin";

  // The search returns pointers and not copies, so entries must stay alive and unresized while a
  // result is in use.
  auto slugs = [](const std::vector<const MarketplaceCatalogEntry*>& found) {
    std::vector<std::string> out;
    for (const auto* e : found) out.push_back(e->slug);
    return out;
  };
  // The query is trimmed first, the no-break space included, and a blank query matches every
  // entry. Limit 0 means the default of 200; an explicit 1000 is not cut to it and returns all
  // 250.
  EXPECT_EQ(search_catalog(entries, " \t\u00a0", 0).size(), 200U);
  EXPECT_EQ(search_catalog(entries, "", 5).size(), 5U);
  EXPECT_EQ(search_catalog(entries, "", 1000).size(), 250U);
  // The three hits come from a tag, a description and a slug, in catalogue order and not ranked by
  // field.
  EXPECT_EQ(slugs(search_catalog(entries, " PDF ", 0)), (std::vector<std::string>{"skill-3", "skill-7", "pdfx"}));
  // The limit keeps the first hits in that order, so pdfx falls away.
  EXPECT_EQ(slugs(search_catalog(entries, "PDF", 2)), (std::vector<std::string>{"skill-3", "skill-7"}));
  // The full lower-case mapping turns İ into i followed by a combining dot, on both sides.
  EXPECT_EQ(slugs(search_catalog(entries, "İSTANBUL", 0)), (std::vector<std::string>{"skill-9"}));
  // No hit is an empty result, not an error.
  EXPECT_TRUE(search_catalog(entries, "nothing-like-this", 0).empty());
  // ASCII and other letters side by side, in the field or in the query: the Kelvin sign lowers to
  // an ASCII k, and an ASCII field never matches a query whose lower case is not ASCII.
  const std::pair<std::string_view, std::vector<std::string>> mixed[] = {
      {"über-EXPORT", {"skill-13"}},
      {"ber-exp", {"skill-13"}},
      {"kelvin", {"skill-15"}},
      {"KELVIN", {"skill-15"}},
      {"SKILL-1é", {}},
      {"skill-249", {"skill-249"}},
  };
  // "SKILL-1é" must find nothing even though skill-1 exists: the whole query has to match, and not
  // just its ASCII part.
  for (const auto& [query, expected] : mixed) EXPECT_EQ(slugs(search_catalog(entries, query, 0)), expected) << query;
}

}  // namespace catalog_test
