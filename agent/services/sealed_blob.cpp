/*
 * Packs and unpacks encrypted blobs that carry their nonce in front, so opening one takes only the
 * key and the same associated data. The two ways of opening differ in where the plaintext goes: a
 * new vector or the caller's buffer.
 */
#include "agent/services/sealed_blob.hpp"

#include "agent/services/crypto/primitives.hpp"

namespace tavrel::agent {

Result<std::vector<std::uint8_t>> seal_blob(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> associated_data) {
  auto sealed = aead_encrypt(key, plaintext, associated_data);
  if (!sealed) return fail(sealed.error());
  return sealed->joined();
}

Result<std::vector<std::uint8_t>> open_sealed_blob(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                                                   std::span<const std::uint8_t> associated_data) {
  // Has to precede first and subspan, which are undefined on a shorter span. A 140-byte blob
  // splits into 24 bytes of nonce and 116 of ciphertext and tag, giving 100 of plaintext.
  if (blob.size() < crypto::kNonceSize) return fail(AgentError(AgentErrorKind::kDecryptionFailed));
  return aead_decrypt(key, blob.first<crypto::kNonceSize>(), blob.subspan(crypto::kNonceSize), associated_data);
}

Result<std::size_t> open_sealed_blob_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                                          std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out) {
  if (blob.size() < crypto::kNonceSize) return fail(AgentError(AgentErrorKind::kDecryptionFailed));
  auto opened = crypto::aead_open_into(key, blob.first<crypto::kNonceSize>(), blob.subspan(crypto::kNonceSize),
                                       associated_data, out);
  if (!opened) return fail(AgentError(AgentErrorKind::kDecryptionFailed));
  return *opened;
}

}  // namespace tavrel::agent
