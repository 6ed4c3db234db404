#pragma once
// Identifier and key types carried by envelopes and frames. Each is a fixed number of raw bytes;
// on the wire it is an array with one small integer per byte (readers also take a bin).

#include <array>
#include <cstdint>

namespace tavrel::protocol {

using MessageId = std::array<std::uint8_t, 16>;
using MailboxId = std::array<std::uint8_t, 32>;  // BLAKE2b-256 of the agent's Ed25519 public key
using PublicKey = std::array<std::uint8_t, 32>;  // an Ed25519 or X25519 public key
using Nonce = std::array<std::uint8_t, 24>;      // an XChaCha20-Poly1305 nonce
using Signature = std::array<std::uint8_t, 64>;  // an Ed25519 signature

// Expectation texts that failures name when such a field has the wrong type.
inline constexpr const char* kExpectMessageId = "tuple struct MessageId";
inline constexpr const char* kExpectMailboxId = "tuple struct MailboxId";
inline constexpr const char* kExpectSignature = "tuple struct Signature";
inline constexpr const char* kExpectKey32 = "an array of length 32";
inline constexpr const char* kExpectNonce = "an array of length 24";

}  // namespace tavrel::protocol
