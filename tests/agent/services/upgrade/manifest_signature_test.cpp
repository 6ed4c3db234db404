/*
 * Checks how the signature member is cut out of a manifest's raw text and how the remaining bytes
 * are verified against an Ed25519 key. The table test pins the exact text left after the cut. The
 * fixture makes a fresh key pair for each test, signs that remaining text and puts the signature
 * back into the manifest. Signer and verifier must therefore cut the same bytes, since white space
 * and commas are part of the signed message.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>

#include "agent/services/upgrade/manifest_signature.hpp"
#include "base/hex.hpp"

namespace tavrel::agent {
namespace {

// The cut works on raw text and takes the first string-valued match, even a nested one. With
// commas on both sides both go, so the remainder need not be JSON. White space before the member
// goes only along with a comma in front of it. A number or an unterminated string as the value
// leaves the text unchanged.
TEST(ManifestSignature, SplitCutsTheMemberAndItsCommas) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"signature":"ab","a":1})", R"({"a":1})"},
      {R"({"a":1,"signature":"ab"})", R"({"a":1})"},
      {R"({"a":1,"signature":"ab","b":2})", R"({"a":1"b":2})"},
      {R"({"signature":"ab"})", R"({})"},
      {"{\n  \"a\": 1,\n  \"signature\": \"ab\"\n}", "{\n  \"a\": 1\n}"},
      {"{\n  \"signature\" :  \"ab\" ,\n  \"a\": 1\n}", "{\n  \n  \"a\": 1\n}"},
      {R"({"n":{"signature":"x"},"signature":"ab"})", R"({"n":{},"signature":"ab"})"},
      {R"({"a":1})", R"({"a":1})"},
      {R"({"signature":12})", R"({"signature":12})"},
      {R"({"signature":"unterminated})", R"({"signature":"unterminated})"},
      {R"({"signature")", R"({"signature")"},
      {"{\"a\":1,\xE3\x80\x80\"signature\":\"ab\"}", "{\"a\":1}"},  // Unicode white space before the member
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_manifest_signature(in), out) << in;
}

class Signed : public ::testing::Test {
 protected:
  void SetUp() override { crypto_sign_keypair(pk_.data(), sk_.data()); }
  std::string sign(std::string_view message) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());
    return base::hex_encode(sig);
  }
  std::string pk_hex() const { return base::hex_encode(pk_); }
  // A manifest with the signature placed by `shape`, where "SIG" stands for the member.
  std::string manifest(std::string shape) const {
    const auto at = shape.find("SIG");
    std::string without = shape;
    // replace changes shape itself, hence the copy taken before. The dummy value "00" does no harm
    // because the whole member is cut before signing. A shape without "SIG" would make replace
    // throw std::out_of_range.
    const std::string signed_text = split_manifest_signature(shape.replace(at, 3, R"("signature":"00")"));
    const std::string sig = sign(signed_text);
    return without.replace(without.find("SIG"), 3, "\"signature\":\"" + sig + "\"");
  }

  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

TEST_F(Signed, VerifiesWhereverTheSignatureStands) {
  for (const char* shape : {R"({SIG,"latest_version":"0.1.22","x":[1]})", R"({"latest_version":"0.1.22",SIG,"x":1})",
                            R"({"latest_version":"0.1.22",SIG})", R"({SIG})",
                            "{\n  \"latest_version\": \"0.1.22\",\n  SIG\n}\n"}) {
    SCOPED_TRACE(shape);
    const std::string text = manifest(shape);
    // 13 is the length of "signature":" with its three quotes and the colon; 64 signature bytes
    // give the 128 hex digits read next.
    const auto sig_at = text.find("\"signature\":\"") + 13;
    const std::string sig = text.substr(sig_at, 128);
    EXPECT_TRUE(verify_manifest_signature(split_manifest_signature(text), sig, pk_hex()));
    // Upper-case hex and a 44-byte key whose header is not examined.
    std::string upper = sig;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The 24 f digits are 12 header bytes, and 12 + 32 = 44.
    EXPECT_TRUE(verify_manifest_signature(split_manifest_signature(text), upper, "ffffffffffffffffffffffff" + pk_hex()));
    std::string tampered = split_manifest_signature(text);
    // The blank after the opening brace leaves the JSON value the same but changes the signed
    // bytes, which is enough for a refusal.
    tampered.insert(1, " ");
    const auto refused = verify_manifest_signature(tampered, sig, pk_hex());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "upgrade: E01: tavrel.json signature verification failed");
  }
}

TEST_F(Signed, RefusalTextsInCheckOrder) {
  const std::string good_sig = sign("m");
  // y = 2 gives (y^2 - 1)/(d y^2 + 1) without a square root: no point has this encoding.
  const std::string not_a_point = "02" + std::string(62, '0');
  const std::string identity_point = "01" + std::string(62, '0');  // small order: decompresses, verify refuses
  struct Case {
    std::string key, sig, text;
  };
  // The "zz" row keeps the key at 64 digits, so the character is reported and not the length.
  // Dropping two digits from the signature leaves an even count, 63 bytes, and so reaches the
  // length check.
  const Case cases[] = {
      {"abc", good_sig, "bad public key hex: Odd number of digits"},
      {"zz" + pk_hex().substr(2), good_sig, "bad public key hex: Invalid character 'z' at position 0"},
      {pk_hex() + "00", good_sig, "public key must be 32 or 44 bytes"},
      {pk_hex(), "0", "bad signature hex: Odd number of digits"},
      {pk_hex(), good_sig.substr(2), "signature must be 64 bytes"},
      {not_a_point, good_sig + "00", "signature must be 64 bytes"},  // length is checked before the point
      {not_a_point, good_sig, "invalid public key"},
      {identity_point, good_sig, "E01: tavrel.json signature verification failed"},
      {pk_hex(), sign("other"), "E01: tavrel.json signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = verify_manifest_signature("m", c.sig, c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), AgentErrorKind::kUpgrade);
    EXPECT_EQ(r.error().detail(), c.text);
  }
  // The unmodified triple passes, so each refusal above comes from the one input its row changed.
  EXPECT_TRUE(verify_manifest_signature("m", good_sig, pk_hex()));
}

}  // namespace
}  // namespace tavrel::agent
