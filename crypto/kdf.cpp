/*
 * Computes HKDF-SHA256 on libsodium's streaming HMAC. Extraction turns input key material into a
 * Prk, an HMAC state already keyed with the pseudo-random key; each expansion copies that state,
 * feeds it the info and a counter byte, and finishes the copy. derive_key sits on top and
 * assembles the info from a label, two 32-byte values and a context. Intermediate buffers and
 * states are wiped before the functions return.
 */
#include "crypto/kdf.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel::crypto {

Prk hkdf_extract(std::span<const std::uint8_t, kKeySize> ikm) {
  static constexpr std::array<std::uint8_t, kKeySize> kZeroSalt{};
  return hkdf_extract_salted(kZeroSalt, ikm);
}

// libsodium declares its key and input pointers non-null, and an empty span's data() may be null.
static const std::uint8_t* never_null(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

Prk hkdf_extract_salted(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> prk_bytes{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, never_null(salt), salt.size());
  crypto_auth_hmacsha256_update(&state, never_null(ikm), ikm.size());
  crypto_auth_hmacsha256_final(&state, prk_bytes.data());
  Prk prk;
  // The state is now keyed but has taken in no info, which makes it a common starting point for
  // expansions; the raw key bytes are not needed after this.
  crypto_auth_hmacsha256_init(&prk.state_, prk_bytes.data(), prk_bytes.size());
  sodium_memzero(prk_bytes.data(), prk_bytes.size());
  sodium_memzero(&state, sizeof state);
  return prk;
}

void hkdf_expand_into(const Prk& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t, kKeySize> out) {
  // Finalising uses up an HMAC state, so the work is done on a copy and prk stays good for further
  // expansions.
  crypto_auth_hmacsha256_state state = prk.state_;
  static constexpr std::uint8_t kCounter = 0x01;
  crypto_auth_hmacsha256_update(&state, never_null(info), info.size());
  crypto_auth_hmacsha256_update(&state, &kCounter, 1);
  crypto_auth_hmacsha256_final(&state, out.data());
  sodium_memzero(&state, sizeof state);
}

Key32 hkdf_expand(const Prk& prk, std::span<const std::uint8_t> info) {
  Key32 out;
  hkdf_expand_into(prk, info, out.span());
  return out;
}

Key32 hkdf_derive(std::span<const std::uint8_t, kKeySize> ikm, std::span<const std::uint8_t> label) {
  const Prk prk = hkdf_extract(ikm);
  return hkdf_expand(prk, label);
}

Key32 derive_key(const Prk& prk, std::span<const std::uint8_t> label, std::span<const std::uint8_t, kKeySize> first,
                 std::span<const std::uint8_t, kKeySize> second, std::span<const std::uint8_t> context) {
  std::array<std::uint8_t, 128> info{};
  // The two 32-byte values take 64 of the 128 bytes, leaving 64 for label and context together: a
  // 14-byte label allows a context of up to 50. The test comes before the copying because append
  // checks no bounds.
  const std::size_t length = label.size() + 2 * kKeySize + context.size();
  if (length > info.size()) {
    std::fputs("HKDF info exceeds stack buffer\n", stderr);
    std::abort();
  }
  std::size_t at = 0;
  const auto append = [&](std::span<const std::uint8_t> part) {
    // memcpy must not be given a null pointer even for zero bytes, and an empty context may carry
    // one.
    if (!part.empty()) std::memcpy(info.data() + at, part.data(), part.size());
    at += part.size();
  };
  append(label);
  append(first);
  append(second);
  append(context);
  Key32 out = hkdf_expand(prk, std::span<const std::uint8_t>(info.data(), length));
  sodium_memzero(info.data(), length);
  return out;
}

Key32 derive_key(std::span<const std::uint8_t, kKeySize> ikm, std::span<const std::uint8_t> label,
                 std::span<const std::uint8_t, kKeySize> first, std::span<const std::uint8_t, kKeySize> second,
                 std::span<const std::uint8_t> context) {
  const Prk prk = hkdf_extract(ikm);
  return derive_key(prk, label, first, second, context);
}

}  // namespace tavrel::crypto
