/*
 * Tests sealing and opening with a 32-byte key, a 24-byte nonce and a 16-byte tag at the end of
 * the ciphertext. Opening is checked against a fixed vector, then against the output of aead_seal,
 * then with one input altered at a time. aead_seal takes no nonce and returns the one it used, so
 * a caller must keep it with the ciphertext to open the message again. The last test pins the
 * display texts of CryptoError.
 */
#include "crypto/aead.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"

namespace tavrel::crypto {
namespace {

std::vector<std::uint8_t> hex(std::string_view text) { return base::hex_decode(text).value(); }

TEST(Aead, OpensTheXChaChaReferenceVector) {
  const auto key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = hex("404142434445464748494a4b4c4d4e4f5051525354555657");
  const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const auto ciphertext = hex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c2"
      "16cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9768812f615c6"
      "8b13b52ec0875924c1c7987947deafd8780acf49");
  // The fixed-extent spans do not check the vectors behind them, so key and nonce must really hold
  // 32 and 24 bytes.
  auto opened = aead_open(std::span<const std::uint8_t, 32>(key.data(), 32),
                          std::span<const std::uint8_t, 24>(nonce.data(), 24), ciphertext, aad);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), plaintext);
}

TEST(Aead, EmptyPlaintextIsTheTagAlone) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  auto sealed = aead_seal(key, {}, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->ciphertext.size(), 16u);
  auto opened = aead_open(key, sealed->nonce, sealed->ciphertext, {});
  // An empty message is a present but empty result, distinct from a failure.
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Aead, EveryAlteredFieldFailsTheSameWay) {
  std::array<std::uint8_t, 32> key{};
  key.fill(1);
  const std::vector<std::uint8_t> plaintext{'h', 'e', 'l', 'l', 'o'};
  const std::vector<std::uint8_t> aad{'m', 's', 'g'};
  const auto sealed = aead_seal(key, plaintext, aad).value();
  // One expected error serves all the cases: a cut-off tag, a wrong key and a flipped bit must
  // look the same to the caller.
  const CryptoError decrypt(CryptoErrorKind::kAeadDecrypt);

  struct Case {
    const char* name;
    // The parameters are key, nonce, ciphertext with tag, and associated data, in that order.
    std::function<void(std::array<std::uint8_t, 32>&, std::array<std::uint8_t, 24>&, std::vector<std::uint8_t>&,
                       std::vector<std::uint8_t>&)>
        alter;
  };
  const Case cases[] = {
      {"ciphertext", [](auto&, auto&, auto& c, auto&) { c[0] ^= 1; }},
      {"tag", [](auto&, auto&, auto& c, auto&) { c.back() ^= 0x80; }},
      {"nonce", [](auto&, auto& n, auto&, auto&) { n[23] ^= 1; }},
      {"associated data", [](auto&, auto&, auto&, auto& a) { a[0] ^= 1; }},
      {"key", [](auto& k, auto&, auto&, auto&) { k[5] ^= 1; }},
      {"truncated to 15 bytes", [](auto&, auto&, auto& c, auto&) { c.resize(15); }},
  };
  for (const Case& c : cases) {
    // Fresh copies in each round, so that a failure comes from this case's change alone and the
    // originals stay intact for the final open.
    auto k = key;
    auto n = sealed.nonce;
    auto ct = sealed.ciphertext;
    auto a = aad;
    c.alter(k, n, ct, a);
    auto opened = aead_open(k, n, ct, a);
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error(), decrypt) << c.name;
    EXPECT_EQ(opened.error().display(), "aead decrypt failed");
  }
  // The unaltered inputs still open, which shows that the failures above came from the alterations
  // and not from a bad seal.
  EXPECT_EQ(aead_open(key, sealed.nonce, sealed.ciphertext, aad).value(), plaintext);
}

TEST(Aead, TwoSealsOfOnePlaintextDiffer) {
  std::array<std::uint8_t, 32> key{};
  const std::vector<std::uint8_t> plaintext(40, 'a');
  const auto a = aead_seal(key, plaintext, {}).value();
  const auto b = aead_seal(key, plaintext, {}).value();
  // Key, plaintext and associated data are equal, so the ciphertexts differ because each call
  // picks its own nonce.
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.ciphertext, b.ciphertext);
  EXPECT_EQ(a.joined().size(), 24u + 40u + 16u);
}

TEST(CryptoError, DisplayTexts) {
  const std::pair<CryptoError, const char*> cases[] = {
      {CryptoError(CryptoErrorKind::kAeadEncrypt), "aead encrypt failed"},
      {CryptoError(CryptoErrorKind::kAeadDecrypt), "aead decrypt failed"},
      {CryptoError(CryptoErrorKind::kInvalidKey, "short"), "invalid key: short"},
      {CryptoError(CryptoErrorKind::kSignatureVerification), "signature verification failed"},
      {CryptoError(CryptoErrorKind::kHkdf, "x"), "hkdf: x"},
      {CryptoError(CryptoErrorKind::kRatchet, "no chain"), "ratchet: no chain"},
      {CryptoError(CryptoErrorKind::kPsk, "gone"), "psk: gone"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace tavrel::crypto
