#pragma once
// CryptoError: the error of the crypto library, seven kinds with fixed display texts.
// Agent code turns it into an AgentError through convert_crypto_error (agent/services/crypto).

#include <cstdint>
#include <string>

#include "base/expected.hpp"

namespace tavrel::crypto {

enum class CryptoErrorKind : std::uint8_t {
  kAeadEncrypt = 0,
  kAeadDecrypt,
  kInvalidKey,
  kSignatureVerification,
  kHkdf,
  kRatchet,
  kPsk,
};

class CryptoError {
 public:
  // `text` is kept only for the kinds that carry one (InvalidKey, Hkdf, Ratchet, Psk).
  explicit CryptoError(CryptoErrorKind kind, std::string text = {});

  CryptoErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "aead encrypt failed", "invalid key: {}", "psk: {}", ...
  std::string display() const;

  bool operator==(const CryptoError&) const = default;

 private:
  CryptoErrorKind kind_;
  std::string text_;
};

template <class T>
using CryptoResult = base::Expected<T, CryptoError>;

}  // namespace tavrel::crypto
