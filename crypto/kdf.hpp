#pragma once
// HKDF-SHA256 (RFC 5869), with an absent salt as every key derivation of the system uses it, and a
// salted extract for the one hash whose salt is shared with the relay cluster. Only the first
// output block is ever needed, so expansion always yields 32 bytes. Nothing here
// allocates: the keyed HMAC state of the pseudo-random key is prepared once by hkdf_extract and
// copied for each expansion. Stateless; any thread.

#include <sodium.h>

#include <cstdint>
#include <span>

#include "base/secret.hpp"

namespace tavrel::crypto {

inline constexpr std::size_t kKeySize = 32;
using Key32 = base::SecretArray<kKeySize>;

// The pseudo-random key of an extraction, held as its prepared HMAC state; wiped on destruction.
class Prk {
 public:
  Prk() = default;
  ~Prk() { sodium_memzero(&state_, sizeof state_); }
  Prk(const Prk&) = delete;
  Prk& operator=(const Prk&) = delete;
  Prk(Prk&& other) noexcept : state_(other.state_) { sodium_memzero(&other.state_, sizeof other.state_); }
  Prk& operator=(Prk&&) = delete;

 private:
  friend Prk hkdf_extract(std::span<const std::uint8_t, kKeySize> ikm);

// PRK = HMAC-SHA256(salt, ikm), prepared for expansion. An empty salt is the same as the absent one
// (HMAC pads every key to the block size with zeros).
Prk hkdf_extract_salted(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
  friend Prk hkdf_extract_salted(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
  friend void hkdf_expand_into(const Prk& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t, kKeySize> out);
  crypto_auth_hmacsha256_state state_{};
};

// PRK = HMAC-SHA256(32 zero bytes, ikm), prepared for expansion.
Prk hkdf_extract(std::span<const std::uint8_t, kKeySize> ikm);

// PRK = HMAC-SHA256(salt, ikm), prepared for expansion. An empty salt is the same as the absent one
// (HMAC pads every key to the block size with zeros).
Prk hkdf_extract_salted(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);

// The first output block: HMAC-SHA256(PRK, info || 0x01).
void hkdf_expand_into(const Prk& prk, std::span<const std::uint8_t> info, std::span<std::uint8_t, kKeySize> out);
Key32 hkdf_expand(const Prk& prk, std::span<const std::uint8_t> info);

// Extract then expand with `label` as info.
Key32 hkdf_derive(std::span<const std::uint8_t, kKeySize> ikm, std::span<const std::uint8_t> label);

// The ratchet derivation: info = label || first || second || context, assembled in a 128-byte stack
// buffer. An info longer than 128 bytes is a programming error and stops the process with
// "HKDF info exceeds stack buffer".
Key32 derive_key(std::span<const std::uint8_t, kKeySize> ikm, std::span<const std::uint8_t> label,
                 std::span<const std::uint8_t, kKeySize> first, std::span<const std::uint8_t, kKeySize> second,
                 std::span<const std::uint8_t> context);

// The same derivation from an already extracted key, for callers that expand one key more than once.
Key32 derive_key(const Prk& prk, std::span<const std::uint8_t> label, std::span<const std::uint8_t, kKeySize> first,
                 std::span<const std::uint8_t, kKeySize> second, std::span<const std::uint8_t> context);

}  // namespace tavrel::crypto
