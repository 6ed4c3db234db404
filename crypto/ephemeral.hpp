#pragma once
// One-shot X25519 key pairs: the secret can take part in exactly one Diffie-Hellman, after which its
// slot is empty and the secret wiped. Not thread-safe per slot; the free functions are stateless.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/secret.hpp"
#include "crypto/error.hpp"

namespace tavrel::crypto {

class OneShotSecret {
 public:
  OneShotSecret() = default;
  explicit OneShotSecret(base::SecretArray<32> secret) : secret_(std::move(secret)) {}

  bool has_value() const { return secret_.has_value(); }
  // Takes the secret out; the slot is empty afterwards.
  std::optional<base::SecretArray<32>> take() {
    std::optional<base::SecretArray<32>> out = std::move(secret_);
    secret_.reset();
    return out;
  }

 private:
  std::optional<base::SecretArray<32>> secret_;
};

struct EphemeralKeyPair {
  OneShotSecret secret;
  std::array<std::uint8_t, 32> public_key{};
};

// 32 bytes from the operating system as the secret; the public key is X25519 of the clamped secret.
EphemeralKeyPair generate_ephemeral();

// X25519(secret, peer). Empties `slot` whatever happens; an already empty slot fails with
// kPsk "ephemeral secret already consumed". An all-zero result is returned as it is.
CryptoResult<base::SecretArray<32>> ephemeral_dh(OneShotSecret& slot, std::span<const std::uint8_t, 32> peer_public);

}  // namespace tavrel::crypto
