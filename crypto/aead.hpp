#pragma once
// XChaCha20-Poly1305 sealing and opening. Each seal draws its own 24-byte nonce from the operating
// system; no counter is kept. Tag mismatch, truncation, wrong key, nonce or associated data are one
// and the same failure to the caller. Stateless; any thread.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.hpp"

namespace tavrel::crypto {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
// Plaintexts of this length or longer cannot be sealed (the cipher's block counter would wrap).
inline constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 38) - 64;

struct Sealed {
  std::array<std::uint8_t, kNonceSize> nonce{};
  std::vector<std::uint8_t> ciphertext;  // plaintext length + 16; the tag is the last 16 bytes

  // The stored form: nonce followed by the ciphertext.
  std::vector<std::uint8_t> joined() const;
};

// Fails with kAeadEncrypt only for an over-long plaintext.
CryptoResult<Sealed> aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> plaintext,
                               std::span<const std::uint8_t> associated_data);

// Fails with kAeadDecrypt for a ciphertext under 16 bytes or a tag that does not verify; nothing is
// decrypted then.
CryptoResult<std::vector<std::uint8_t>> aead_open(std::span<const std::uint8_t, 32> key,
                                                  std::span<const std::uint8_t, kNonceSize> nonce,
                                                  std::span<const std::uint8_t> ciphertext,
                                                  std::span<const std::uint8_t> associated_data);

// aead_open into the caller's buffer, which must hold ciphertext.size() - 16 bytes: the plaintext's
// length. For callers that open many values into one reused (and finally wiped) buffer. Nothing is
// written on a failure.
CryptoResult<std::size_t> aead_open_into(std::span<const std::uint8_t, 32> key,
                                         std::span<const std::uint8_t, kNonceSize> nonce,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t> associated_data, std::span<std::uint8_t> out);

}  // namespace tavrel::crypto
