#pragma once
// The agent's doors to the crypto primitives: the same operations with AgentError results.
// Stateless; any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "agent/core/error.hpp"
#include "crypto/aead.hpp"
#include "crypto/error.hpp"
#include "crypto/kdf.hpp"

namespace tavrel::agent {

// HKDF-SHA256, no salt, `label` as info; 32 bytes. Never fails.
crypto::Key32 hkdf_simple(std::span<const std::uint8_t, 32> ikm, std::span<const std::uint8_t> label);
crypto::Key32 hkdf_simple(std::span<const std::uint8_t, 32> ikm, std::string_view label);

// aead_seal; a failure is AgentError::Crypto "aead encrypt failed".
Result<crypto::Sealed> aead_encrypt(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> associated_data);

// aead_open; every failure is AgentError::DecryptionFailed.
Result<std::vector<std::uint8_t>> aead_decrypt(std::span<const std::uint8_t, 32> key,
                                               std::span<const std::uint8_t, crypto::kNonceSize> nonce,
                                               std::span<const std::uint8_t> ciphertext,
                                               std::span<const std::uint8_t> associated_data);

// AeadDecrypt → DecryptionFailed; SignatureVerification → SignatureVerification; Ratchet → Ratchet and
// Psk → PskEstablishment with the same text; AeadEncrypt, InvalidKey, Hkdf → Crypto with the display text.
AgentError convert_crypto_error(const crypto::CryptoError& error);

// The bytes of a text label, for the associated-data and info arguments above.
inline std::span<const std::uint8_t> label_bytes(std::string_view label) {
  return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

}  // namespace tavrel::agent
