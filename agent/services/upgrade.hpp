#pragma once
// The inline signature of a release manifest: the bytes it covers and its verification; and the
// X25519 pair this identity uses towards the feedback agent, whose keys come with the manifest.
// Stateless; callable from any thread.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "base/secret.hpp"

namespace tavrel::agent {

// The manifest text with its first "signature" member (at any depth) cut out together with one
// adjacent comma on each side that has one; surrounding whitespace stays. Never fails: a text
// without a cuttable member comes back unchanged.
std::string split_manifest_signature(std::string_view manifest);

// Strict Ed25519 verification of `message`. The key is hex of 32 raw bytes or of a 44-byte
// SubjectPublicKeyInfo (its first 12 bytes are not examined). Errors, all kUpgrade, first failing
// check wins: "bad public key hex: {}", "public key must be 32 or 44 bytes", "bad signature hex: {}",
// "signature must be 64 bytes", "invalid public key", "E01: tavrel.json signature verification failed".
Result<void> verify_manifest_signature(std::string_view message, std::string_view signature_hex,
                                       std::string_view public_key_hex);

// The static X25519 pair derived from the identity's Ed25519 seed for the feedback agent. Derived,
// never stored: the planted pre-shared key and the sender introduction both come from it, so the
// two always agree for one identity.
struct FeedbackX25519 {
  base::SecretArray<32> secret;  // clamped; wiped when the pair goes
  std::array<std::uint8_t, 32> public_key{};
};

// HKDF-SHA256 of the seed (no salt, info "tavrel-feedback-x25519-v1"), clamped as an X25519 secret,
// and its base-point multiple. Cannot fail.
FeedbackX25519 derive_feedback_x25519(std::span<const std::uint8_t, 32> identity_seed);

}  // namespace tavrel::agent
