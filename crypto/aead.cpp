/*
 * Encrypts and authenticates byte strings with libsodium's XChaCha20-Poly1305, and reverses it.
 * Sealing fills a Sealed with a fresh nonce and the ciphertext, and joined() flattens the two into
 * one buffer. Opening takes them as separate arguments, so a joined value has to be split after
 * its first 24 bytes. The allocating open sizes a vector and leaves the decryption to the variant
 * that writes into a given buffer.
 */
#include "crypto/aead.hpp"

#include <sodium.h>

#include "base/random.hpp"

namespace tavrel::crypto {

std::vector<std::uint8_t> Sealed::joined() const {
  std::vector<std::uint8_t> out;
  out.reserve(nonce.size() + ciphertext.size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  return out;
}

CryptoResult<Sealed> aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> associated_data) {
  // Tested before a nonce is drawn or memory allocated. The limit itself is refused, so the
  // longest accepted plaintext is 2^38 - 65 bytes.
  if (plaintext.size() >= kMaxPlaintext) return base::unexpected(CryptoError(CryptoErrorKind::kAeadEncrypt));
  Sealed sealed;
  base::random_bytes(sealed.nonce);
  sealed.ciphertext.resize(plaintext.size() + kTagSize);
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.ciphertext.data(), &written, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, sealed.nonce.data(), key.data());
  // A 5-byte plaintext has to report 21 bytes written, an empty one 16, the tag alone.
  if (rc != 0 || written != sealed.ciphertext.size()) {
    return base::unexpected(CryptoError(CryptoErrorKind::kAeadEncrypt));
  }
  return sealed;
}

CryptoResult<std::size_t> aead_open_into(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, kNonceSize> nonce,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out) {
  // The order of the two tests matters: sizes are unsigned, so 10 - 16 would wrap to a huge number
  // instead of going negative. A 16-byte ciphertext passes even with an empty buffer.
  if (ciphertext.size() < kTagSize || out.size() < ciphertext.size() - kTagSize) {
    return base::unexpected(CryptoError(CryptoErrorKind::kAeadDecrypt));
  }
  unsigned long long written = 0;
  // libsodium verifies the tag in constant time before it decrypts anything.
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                            ciphertext.size(), associated_data.data(),
                                                            associated_data.size(), nonce.data(), key.data());
  if (rc != 0) return base::unexpected(CryptoError(CryptoErrorKind::kAeadDecrypt));
  return static_cast<std::size_t>(written);
}

CryptoResult<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                  std::span<const std::uint8_t, kNonceSize> nonce,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> associated_data) {
  // aead_open_into makes this test too, but the subtraction on the next line already depends on
  // it: 15 - 16 would wrap and the vector could not be built.
  if (ciphertext.size() < kTagSize) return base::unexpected(CryptoError(CryptoErrorKind::kAeadDecrypt));
  std::vector<std::uint8_t> plaintext(ciphertext.size() - kTagSize);
  auto written = aead_open_into(key, nonce, ciphertext, associated_data, plaintext);
  if (!written) return base::unexpected(std::move(written).error());
  plaintext.resize(*written);
  return plaintext;
}

}  // namespace tavrel::crypto
