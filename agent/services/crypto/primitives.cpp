/*
 * Wraps key derivation and authenticated encryption so that agent code gets AgentError results in
 * place of the crypto library's own errors. The two AEAD functions replace a failure with one
 * fixed error, while convert_crypto_error maps an error by its kind for code that calls the
 * library directly. Nothing is stored between calls.
 */
#include "agent/services/crypto/primitives.hpp"

namespace tavrel::agent {

crypto::Key32 hkdf_simple(std::span<const std::uint8_t, 32> ikm, std::span<const std::uint8_t> label) {
  return crypto::hkdf_derive(ikm, label);
}

// Gives the same key as the byte overload for the same label bytes; no terminator is added.
crypto::Key32 hkdf_simple(std::span<const std::uint8_t, 32> ikm, std::string_view label) {
  return crypto::hkdf_derive(ikm, label_bytes(label));
}

Result<crypto::Sealed> aead_encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> associated_data) {
  auto sealed = crypto::aead_seal(key, plaintext, associated_data);
  // The underlying cause is dropped here, so callers see the same text for any sealing failure.
  if (!sealed) return fail(AgentError::crypto("aead encrypt failed"));
  return std::move(sealed).value();
}

Result<std::vector<std::uint8_t>> aead_decrypt(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, crypto::kNonceSize> nonce,
                                               std::span<const std::uint8_t> ciphertext,
                                               std::span<const std::uint8_t> associated_data) {
  auto opened = crypto::aead_open(key, nonce, ciphertext, associated_data);
  if (!opened) return fail(AgentError(AgentErrorKind::kDecryptionFailed));
  return std::move(opened).value();
}

AgentError convert_crypto_error(const crypto::CryptoError& error) {
  using crypto::CryptoErrorKind;
  // There is no default label, so a compiler with switch warnings can point out a kind added
  // later. Kinds that break out share the general error below, which carries display() where the
  // cases above carry text().
  switch (error.kind()) {
    case CryptoErrorKind::kAeadDecrypt: return AgentError(AgentErrorKind::kDecryptionFailed);
    case CryptoErrorKind::kSignatureVerification: return AgentError(AgentErrorKind::kSignatureVerification);
    case CryptoErrorKind::kRatchet: return AgentError(AgentErrorKind::kRatchet, error.text());
    case CryptoErrorKind::kPsk: return AgentError(AgentErrorKind::kPskEstablishment, error.text());
    case CryptoErrorKind::kAeadEncrypt:
    case CryptoErrorKind::kInvalidKey:
    case CryptoErrorKind::kHkdf:
      break;
  }
  return AgentError::crypto(error.display());
}

}  // namespace tavrel::agent
