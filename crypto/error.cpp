/*
 * Builds crypto errors and renders them as text. The constructor decides which kinds keep their
 * detail and display() appends it for the same four, so the two switches have to agree.
 */
#include "crypto/error.hpp"

namespace tavrel::crypto {

CryptoError::CryptoError(CryptoErrorKind kind, std::string text) : kind_(kind) {
  // Dropping the text makes two kAeadDecrypt errors built with different texts compare equal.
  switch (kind) {
    case CryptoErrorKind::kInvalidKey:
    case CryptoErrorKind::kHkdf:
    case CryptoErrorKind::kRatchet:
    case CryptoErrorKind::kPsk:
      text_ = std::move(text);
      break;
    default:
      break;
  }
}

std::string CryptoError::display() const {
  switch (kind_) {
    case CryptoErrorKind::kAeadEncrypt: return "aead encrypt failed";
    case CryptoErrorKind::kAeadDecrypt: return "aead decrypt failed";
    case CryptoErrorKind::kInvalidKey: return "invalid key: " + text_;
    case CryptoErrorKind::kSignatureVerification: return "signature verification failed";
    case CryptoErrorKind::kHkdf: return "hkdf: " + text_;
    case CryptoErrorKind::kRatchet: return "ratchet: " + text_;
    case CryptoErrorKind::kPsk: return "psk: " + text_;
  }
  // Reached only by a value outside the seven enumerators.
  return {};
}

}  // namespace tavrel::crypto
