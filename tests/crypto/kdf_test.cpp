/*
 * Checks the HKDF functions against OpenSSL's HKDF as a second implementation, so that an error in
 * extract, expand or the info layout shows as a mismatch. hkdf_derive does the whole derivation in
 * one call, while hkdf_extract yields a Prk that hkdf_expand can use repeatedly. derive_key builds
 * its info from a label, two 32-byte values and a context. The resulting Key32 values are copied
 * to plain arrays for comparison.
 */
#include "crypto/kdf.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <array>
#include <vector>

namespace tavrel::crypto {
namespace {

// OpenSSL's HKDF as the independent oracle (SHA-256, one 32-byte block); no salt member when
// `salt` is null.
std::array<std::uint8_t, 32> openssl_hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> info,
                                          const std::vector<std::uint8_t>* salt = nullptr) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A mutable array, because the OpenSSL parameter constructor takes a char*; the length 0 passed
  // with it makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size())};
  if (salt) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt->data()), salt->size()));
  }
  // OpenSSL reads parameters up to this end marker, so it must come last, after the optional salt.
  params.push_back(OSSL_PARAM_construct_end());
  std::array<std::uint8_t, 32> out{};
  // EXPECT rather than ASSERT: a failure is recorded and the function goes on to free the context
  // and the KDF.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params.data()), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

std::array<std::uint8_t, 32> to_array(const Key32& key) {
  std::array<std::uint8_t, 32> out{};
  std::copy(key.span().begin(), key.span().end(), out.begin());
  return out;
}

TEST(Hkdf, MatchesOpenSslOverInputsAndInfoLengths) {
  for (std::uint8_t seed : {0x00, 0x5a, 0xff}) {
    std::array<std::uint8_t, 32> ikm{};
    // The bytes wrap modulo 256: seed 0xff gives 0xff, 0x06, 0x0d and so on.
    for (std::size_t i = 0; i < ikm.size(); ++i) ikm[i] = static_cast<std::uint8_t>(seed + i * 7);
    // HKDF appends one counter byte to the info, so 63 bytes just fill a 64-byte SHA-256 block,
    // while 64 and 65 spill into the next one.
    for (std::size_t info_len : {0u, 1u, 22u, 63u, 64u, 65u, 93u, 128u}) {
      std::vector<std::uint8_t> info(info_len);
      for (std::size_t i = 0; i < info_len; ++i) info[i] = static_cast<std::uint8_t>(i ^ seed);
      EXPECT_EQ(to_array(hkdf_derive(ikm, info)), openssl_hkdf(ikm, info))
          << "seed " << int(seed) << " info length " << info_len;
    }
  }
}

TEST(Hkdf, OnePreparedExtractServesManyExpansions) {
  std::array<std::uint8_t, 32> ikm{};
  ikm.fill(3);
  const Prk prk = hkdf_extract(ikm);
  const std::array<std::uint8_t, 2> a{1, 2};
  const std::array<std::uint8_t, 2> b{1, 3};
  EXPECT_EQ(to_array(hkdf_expand(prk, a)), openssl_hkdf(ikm, a));
  EXPECT_EQ(to_array(hkdf_expand(prk, b)), openssl_hkdf(ikm, b));
  // Expansions of both infos came before this one, so equal results here and above show that
  // expanding leaves the Prk unchanged.
  EXPECT_EQ(to_array(hkdf_expand(prk, a)), to_array(hkdf_expand(prk, a)));
  EXPECT_NE(to_array(hkdf_expand(prk, a)), to_array(hkdf_expand(prk, b)));
}

// Salts shorter than, equal to and longer than SHA-256's 64-byte block (HMAC hashes a longer key
// first), over input keys of several lengths; an empty salt is the absent one. (OpenSSL refuses an
// empty salt member or key, so the empty salt is compared with its absent salt.)
TEST(Hkdf, SaltedExtractMatchesOpenSsl) {
  const std::array<std::uint8_t, 20> info{'c', 'l', 'u', 's', 't', 'e', 'r'};
  for (std::size_t salt_len : {0u, 1u, 32u, 40u, 64u, 65u, 100u}) {
    std::vector<std::uint8_t> salt(salt_len);
    for (std::size_t i = 0; i < salt_len; ++i) salt[i] = static_cast<std::uint8_t>(0x80 + i * 3);
    const std::vector<std::uint8_t>* oracle_salt = salt.empty() ? nullptr : &salt;
    for (std::size_t ikm_len : {1u, 16u, 32u, 80u}) {
      std::vector<std::uint8_t> ikm(ikm_len);
      for (std::size_t i = 0; i < ikm_len; ++i) ikm[i] = static_cast<std::uint8_t>(i * 11 + salt_len);
      const Prk prk = hkdf_extract_salted(salt, ikm);
      EXPECT_EQ(to_array(hkdf_expand(prk, info)), openssl_hkdf(ikm, info, oracle_salt))
          << "salt length " << salt_len << " ikm length " << ikm_len;
    }
  }
  std::array<std::uint8_t, 32> ikm{};
  ikm.fill(9);
  // With no salt, the salted extract must agree with the plain one that hkdf_derive uses.
  EXPECT_EQ(to_array(hkdf_expand(hkdf_extract_salted({}, ikm), info)), to_array(hkdf_derive(ikm, info)));
}

TEST(DeriveKey, InfoIsLabelKeysContextInOrder) {
  std::array<std::uint8_t, 32> ikm{}, first{}, second{};
  ikm.fill(9);
  first.fill(1);
  second.fill(2);
  for (std::size_t context_len : {16u, 25u}) {  // infos of 84 and 93 bytes with a 4-byte label
    const std::array<std::uint8_t, 4> label{'t', 'e', 's', 't'};
    std::vector<std::uint8_t> context(context_len, 0x42);
    // Rebuilds by hand the bytes that derive_key must feed to HKDF, with no separators or length
    // fields: 4 + 32 + 32 = 68 bytes before the context.
    std::vector<std::uint8_t> info(label.begin(), label.end());
    info.insert(info.end(), first.begin(), first.end());
    info.insert(info.end(), second.begin(), second.end());
    info.insert(info.end(), context.begin(), context.end());
    ASSERT_EQ(info.size(), 68 + context_len);
    EXPECT_EQ(to_array(derive_key(ikm, label, first, second, context)), openssl_hkdf(ikm, info));
    // Swapping the two 32-byte values changes the key: derive_key does not sort them, so its
    // callers must agree on the order.
    EXPECT_NE(to_array(derive_key(ikm, label, first, second, context)),
              to_array(derive_key(ikm, label, second, first, context)));
  }
}

TEST(DeriveKeyDeathTest, InfoOverStackBufferStopsTheProcess) {
  std::array<std::uint8_t, 32> k{};
  // This makes 65 + 32 + 32 = 129 bytes of info even with an empty context.
  std::vector<std::uint8_t> label(65, 'x');
  // The test binary runs threads; the default style would fork the process with them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Overlong info ends the process instead of returning an error, so callers must bound the label
  // and context lengths beforehand.
  EXPECT_DEATH((void)derive_key(k, label, k, k, {}), "HKDF info exceeds stack buffer");
}

}  // namespace
}  // namespace tavrel::crypto
