#pragma once
// The sealed-blob layout of the message store, usable with any 32-byte key: a fresh 24-byte nonce,
// then the XChaCha20-Poly1305 ciphertext with its 16-byte tag. Stateless; any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "agent/core/error.hpp"

namespace tavrel::agent {

// nonce || ciphertext || tag (plaintext length + 40); Crypto "aead encrypt failed".
Result<std::vector<std::uint8_t>> seal_blob(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                                            std::span<const std::uint8_t> associated_data);

// DecryptionFailed for a blob under 24 bytes or one whose tag does not verify.
Result<std::vector<std::uint8_t>> open_sealed_blob(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                                                   std::span<const std::uint8_t> associated_data);

// open_sealed_blob into `out`, which must hold blob.size() - 40 bytes; the plaintext's length.
// DecryptionFailed as above, and for a blob too short to hold a tag or an `out` too small.
Result<std::size_t> open_sealed_blob_into(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> blob,
                                          std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out);

}  // namespace tavrel::agent
