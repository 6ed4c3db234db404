/*
 * Tests the agent's layer over the crypto library: how library errors turn into AgentError values,
 * and how the agent's own seal, open and HKDF wrappers behave. convert_crypto_error is checked
 * from a table and then with a real error from a spent ephemeral secret. The sealing test passes
 * through one joined blob, which is split again before opening.
 */
#include "agent/services/crypto/primitives.hpp"

#include <gtest/gtest.h>

#include "crypto/ephemeral.hpp"

namespace tavrel::agent {
namespace {

TEST(AgentCryptoWrappers, ConvertCryptoErrorTable) {
  using crypto::CryptoError;
  using crypto::CryptoErrorKind;
  struct Case {
    CryptoError in;
    AgentErrorKind kind;
    const char* display;
  };
  // Three kinds fold into kCrypto and keep their library text behind a "crypto: " prefix; the
  // other four map to kinds of their own and have no such prefix.
  const Case cases[] = {
      {CryptoError(CryptoErrorKind::kAeadEncrypt), AgentErrorKind::kCrypto, "crypto: aead encrypt failed"},
      {CryptoError(CryptoErrorKind::kAeadDecrypt), AgentErrorKind::kDecryptionFailed, "decryption failed"},
      {CryptoError(CryptoErrorKind::kInvalidKey, "k"), AgentErrorKind::kCrypto, "crypto: invalid key: k"},
      {CryptoError(CryptoErrorKind::kSignatureVerification), AgentErrorKind::kSignatureVerification,
       "signature verification failed"},
      {CryptoError(CryptoErrorKind::kHkdf, "h"), AgentErrorKind::kCrypto, "crypto: hkdf: h"},
      {CryptoError(CryptoErrorKind::kRatchet, "r"), AgentErrorKind::kRatchet, "ratchet: r"},
      {CryptoError(CryptoErrorKind::kPsk, "p"), AgentErrorKind::kPskEstablishment, "psk: p"},
  };
  for (const Case& c : cases) {
    const AgentError out = convert_crypto_error(c.in);
    EXPECT_EQ(out.kind(), c.kind) << c.display;
    EXPECT_EQ(out.display(), c.display);
  }
}

TEST(AgentCryptoWrappers, ConsumedEphemeralBecomesPskEstablishment) {
  auto pair = crypto::generate_ephemeral();
  (void)crypto::ephemeral_dh(pair.secret, pair.public_key);
  // The first exchange used up the secret, so this call yields a real library error to convert.
  auto again = crypto::ephemeral_dh(pair.secret, pair.public_key);
  ASSERT_FALSE(again.has_value());
  const AgentError error = convert_crypto_error(again.error());
  EXPECT_EQ(error.kind(), AgentErrorKind::kPskEstablishment);
  // detail() carries the bare reason, without the "psk: " that display() puts before it.
  EXPECT_EQ(error.detail(), "ephemeral secret already consumed");
}

TEST(AgentCryptoWrappers, SealedBlobRoundTripAndShortBlobs) {
  std::array<std::uint8_t, 32> key{};
  key.fill(4);
  const std::string text = "preview";
  auto sealed = aead_encrypt(key, label_bytes(text), label_bytes("msg-preview"));
  ASSERT_TRUE(sealed.has_value());
  const auto blob = sealed->joined();
  // The blob starts with the 24-byte nonce; the remaining 7 + 16 = 23 bytes are ciphertext and
  // tag. The associated data must equal what was given when sealing.
  auto opened = aead_decrypt(key, std::span<const std::uint8_t, 24>(blob.data(), 24),
                             std::span(blob).subspan(24), label_bytes("msg-preview"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  // Under 40 bytes, what follows the nonce is shorter than a tag: it never opens.
  const std::vector<std::uint8_t> short_blob(39, 0);
  // 39 - 24 leaves 15 bytes, one less than the tag. The blob must still hold at least 24 bytes for
  // the nonce span to be valid.
  auto refused = aead_decrypt(key, std::span<const std::uint8_t, 24>(short_blob.data(), 24),
                              std::span(short_blob).subspan(24), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kDecryptionFailed);
}

TEST(AgentCryptoWrappers, HkdfSimpleIsDeterministicAndLabelSensitive) {
  std::array<std::uint8_t, 32> ikm{};
  ikm.fill(0x11);
  const auto a = hkdf_simple(ikm, "tavrel-psk-v1");
  const auto b = hkdf_simple(ikm, "tavrel-psk-v1");
  const auto c = hkdf_simple(ikm, "tavrel-psk-v2");
  EXPECT_TRUE(std::equal(a.span().begin(), a.span().end(), b.span().begin()));
  EXPECT_FALSE(std::equal(a.span().begin(), a.span().end(), c.span().begin()));
}

}  // namespace
}  // namespace tavrel::agent
