/*
 * Checks the path from manifest text to an accepted manifest: decoding with exact error texts and
 * positions, then the signature check with a given or the built-in key. The decode tests use
 * inline JSON, while the signed tests read fixture files and a test key from disk. Decoding comes
 * before verification, so malformed text is reported as a parse error whatever its signature says.
 * The last table pins the UTF-8 error positions and their wording.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>

#include "agent/services/upgrade/manifest.hpp"
#include "agent/services/upgrade/manifest_signature.hpp"
#include "agent/site_config.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent {
namespace {

// Binary mode keeps the bytes as they were signed. A file that cannot be opened gives an empty
// string here, so the failure shows up later in the calling test.
std::string upgrade_manifest_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVREL_RELEASE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string upgrade_manifest_test_key() {
  // The key file may end in a newline or blanks, which are not hex digits and would make the key
  // unreadable.
  std::string key = upgrade_manifest_fixture("test.pub");
  while (!key.empty() && (key.back() == '\n' || key.back() == ' ')) key.pop_back();
  return key;
}

std::string upgrade_manifest_hex(std::string_view text) {
  return base::hex_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A successful decode returns an empty string, so a row that should have failed shows up as a text
// mismatch. The kind is checked here, once for every refused row.
std::string decode_error_text(std::string_view text) {
  const auto decoded = decode_upgrade_manifest(text);
  if (decoded) return "";
  EXPECT_EQ(decoded.error().kind(), AgentErrorKind::kUpgrade);
  return decoded.error().detail();
}

TEST(ManifestDecode, ErrorsCarryTheirExactTextAndPlace) {
  // Columns count from 1 and point at the last character read. In the second row the closing brace
  // is character 28, so the missing field is reported there; a duplicate is reported at the end of
  // the repeated key, 22 + 16 = 38. Numbers are judged by spelling: 1e2 and 100.0 are floating
  // point and refused although their value is whole. An explicit null is refused even for a member
  // that may be absent.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "parse tavrel.json: missing field `latest_version` at line 1 column 2"},
      {R"({"minimum_safe_version":"1"})", "parse tavrel.json: missing field `latest_version` at line 1 column 28"},
      {R"({"latest_version":"1"})", "parse tavrel.json: missing field `minimum_safe_version` at line 1 column 22"},
      {R"({"latest_version":"1","latest_version":"2","minimum_safe_version":"1"})",
       "parse tavrel.json: duplicate field `latest_version` at line 1 column 38"},
      {R"({"latest_version":"1","minimum_safe_version":"1","plugin_tgz_url":null})",
       "parse tavrel.json: invalid type: null, expected a string at line 1 column 70"},
      {R"({"latest_version":1,"minimum_safe_version":"1"})",
       "parse tavrel.json: invalid type: integer `1`, expected a string at line 1 column 19"},
      {R"({"latest_version":"1","minimum_safe_version":"1","rollout_percentage":256})",
       "parse tavrel.json: invalid value: integer `256`, expected u8 at line 1 column 73"},
      {R"({"latest_version":"1","minimum_safe_version":"1","rollout_percentage":-1})",
       "parse tavrel.json: invalid value: integer `-1`, expected u8 at line 1 column 72"},
      {R"({"latest_version":"1","minimum_safe_version":"1","rollout_percentage":12.5})",
       "parse tavrel.json: invalid type: floating point `12.5`, expected u8 at line 1 column 74"},
      {R"({"latest_version":"1","minimum_safe_version":"1","rollout_percentage":1e2})",
       "parse tavrel.json: invalid type: floating point `100`, expected u8 at line 1 column 73"},
      {R"({"latest_version":"1","minimum_safe_version":"1","rollout_percentage":100.0})",
       "parse tavrel.json: invalid type: floating point `100`, expected u8 at line 1 column 75"},
      {R"({"latest_version":"1","minimum_safe_version":"1","min_protocol_version":true})",
       "parse tavrel.json: invalid type: boolean `true`, expected u8 at line 1 column 76"},
      {R"({"latest_version":"1","minimum_safe_version":"1"} x)", "parse tavrel.json: trailing characters at line 1 column 51"},
      {"[]", "parse tavrel.json: invalid type: sequence, expected struct UpgradeManifest at line 1 column 2"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_error_text(text), expected) << text;
}

TEST(ManifestDecode, DefaultsSkippedMembersAndAnyDownloadValue) {
  const auto plain = decode_upgrade_manifest(R"({"latest_version":"0.2.0","minimum_safe_version":"0.1.0"})");
  ASSERT_TRUE(plain) << plain.error().detail();
  // Absent members take these defaults; the two version strings in the input are the required
  // ones.
  EXPECT_EQ(plain->min_protocol_version, 2);
  EXPECT_EQ(plain->rollout_percentage, 100);
  EXPECT_TRUE(plain->download_urls.is_null());
  EXPECT_EQ(plain->plugin_tgz_url, "");
  EXPECT_EQ(plain->signature, "");

  // Unknown members are skipped whole: x may appear twice, and the latest_version inside it does
  // not count as the real one. White space around the object is accepted.
  const auto full = decode_upgrade_manifest(
      R"( {"x":{"latest_version":5},"x":[1],"latest_version":"0.2.0","minimum_safe_version":"0.1.0",)"
      R"("rollout_percentage":150,"min_protocol_version":0,"download_urls":[1,"a"],"feedback_mailbox_id":"m"} )");
  ASSERT_TRUE(full) << full.error().detail();
  // The decoder bounds this value by u8 and not by 100, so code using it as a percentage must
  // expect up to 255.
  EXPECT_EQ(full->rollout_percentage, 150);
  EXPECT_EQ(full->min_protocol_version, 0);
  // download_urls is kept as whatever JSON value it was, here an array; its shape is not checked
  // while decoding.
  EXPECT_EQ(full->download_urls, nlohmann::json::parse(R"([1,"a"])"));
  EXPECT_EQ(full->feedback_mailbox_id, "m");
}

TEST(SignedManifest, FixturesThroughTheKeySeam) {
  const auto accepted = parse_signed_manifest(upgrade_manifest_fixture("manifest.signed.json"), upgrade_manifest_test_key());
  ASSERT_TRUE(accepted) << accepted.error().detail();
  EXPECT_EQ(accepted->latest_version, "0.2.0");
  EXPECT_TRUE(accepted->download_urls.contains("x86_64-unknown-linux-gnu"));

  // The refusal names the signature and not the parser, so this fixture still decodes and fails at
  // the later step.
  const auto tampered = parse_signed_manifest(upgrade_manifest_fixture("manifest.tampered.json"), upgrade_manifest_test_key());
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().detail(), "E01: tavrel.json signature verification failed");

  // The built-in key is not the test key: the same signed fixture is refused by the one-argument form.
  const auto builtin = parse_signed_manifest(upgrade_manifest_fixture("manifest.signed.json"));
  ASSERT_FALSE(builtin);
  EXPECT_EQ(builtin.error().detail(), "E01: tavrel.json signature verification failed");
  // 88 hex digits are 44 bytes, the longer of the two key lengths the verifier takes.
  EXPECT_EQ(kReleasePublicKeyHex.size(), 88u);
}

// A missing member decodes to an empty signature, so both inputs end in the same refusal. Without
// this check an unsigned manifest could be taken for an accepted one.
TEST(SignedManifest, AnUnsignedManifestIsNeverReturned) {
  for (const std::string& text :
       {upgrade_manifest_fixture("manifest.unsigned.json"),
        std::string(R"({"latest_version":"0.2.0","minimum_safe_version":"0.1.0","signature":""})")}) {
    const auto refused = parse_signed_manifest(text, upgrade_manifest_test_key());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AgentErrorKind::kUpgrade);
    EXPECT_EQ(refused.error().detail(), "E01: tavrel.json signature missing");
  }
}

// The reader refuses ill-formed UTF-8 in every string, so a signed text that decodes is UTF-8 and
// its bytes are what the signature covers; a bad byte anywhere fails with the reader's own text.
TEST(SignedManifest, IllFormedUtf8NeverReachesVerification) {
  // The bad byte sits in an unknown member, which shows that skipped strings are checked too. The
  // signature is a single byte, so reaching verification would give a different error text.
  const std::string text = "{\"x\":\"a\xFFz\",\"latest_version\":\"1\",\"minimum_safe_version\":\"1\",\"signature\":\"ab\"}";
  const auto refused = parse_signed_manifest(text, upgrade_manifest_test_key());
  ASSERT_FALSE(refused);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(refused.error().detail().rfind("parse tavrel.json: ", 0), 0u) << refused.error().detail();
}

TEST(SignedManifest, Utf8ErrorTable) {
  // The index is that of the first byte of the bad sequence, and the count covers the bytes that
  // were still valid together. E2 82 x gives 2 because E2 82 is a good start, while E0 80, ED A0
  // and F4 90 give 1: the second byte is already out of range after that lead (overlong,
  // surrogate, above U+10FFFF). Text that ends inside a good start is called incomplete instead.
  // In the row with FF, seven characters come first, hence index 7.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", ""},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
      {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
      {"a\xC3", "incomplete utf-8 byte sequence from index 1"},
      {std::string("{\"x\":\"a\xFFz"), "invalid utf-8 sequence of 1 bytes from index 7"},
      {"012345678\xE2\x82", "incomplete utf-8 byte sequence from index 9"},
  };
  for (const auto& [text, expected] : cases) {
    const auto found = base::utf8_error(text);
    // No error is mapped to an empty string so that valid rows fit the same table. Input is
    // printed as hex because ill-formed bytes would garble the failure message.
    EXPECT_EQ(found ? base::utf8_error_text(*found) : "", expected) << upgrade_manifest_hex(text);
    // The two functions must agree on every row, otherwise text could pass one check and fail the
    // other.
    EXPECT_EQ(found.has_value(), !base::is_valid_utf8(text)) << upgrade_manifest_hex(text);
  }
}

}  // namespace
}  // namespace tavrel::agent
