#pragma once
// The inline signature of a release manifest: the bytes it covers and its verification.
// Stateless; callable from any thread.

#include <string>
#include <string_view>

#include "agent/core/error.hpp"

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

}  // namespace tavrel::agent
