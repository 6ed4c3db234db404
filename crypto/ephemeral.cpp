#include "crypto/ephemeral.hpp"

#include <sodium.h>

#include "base/random.hpp"

namespace tavrel::crypto {

EphemeralKeyPair generate_ephemeral() {
  base::SecretArray<32> secret;
  base::random_bytes(secret.span());
  EphemeralKeyPair pair;
  // crypto_scalarmult_base clamps a copy of the scalar itself, as RFC 7748 prescribes.
  crypto_scalarmult_base(pair.public_key.data(), secret.data());
  pair.secret = OneShotSecret(std::move(secret));
  return pair;
}

CryptoResult<base::SecretArray<32>> ephemeral_dh(OneShotSecret& slot, std::span<const std::uint8_t, 32> peer_public) {
  std::optional<base::SecretArray<32>> secret = slot.take();
  if (!secret) return base::unexpected(CryptoError(CryptoErrorKind::kPsk, "ephemeral secret already consumed"));
  base::SecretArray<32> shared;
  // libsodium answers -1 for an all-zero result (a low-order peer key); the zero secret is returned
  // as it is, and the caller's derivations decide what it is worth.
  if (crypto_scalarmult(shared.data(), secret->data(), peer_public.data()) != 0) {
    sodium_memzero(shared.data(), shared.size());
  }
  return shared;
}

}  // namespace tavrel::crypto
