#pragma once
// The identifiers derived from public keys: the mailbox id (the relay address, BLAKE2b-256 of an
// Ed25519 public key) and the Tavrel ID (16 Crockford Base32 characters of the first 10 bytes of
// SHA-256 of a key), with its short and display forms. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "protocol/ids.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Reads the input as one bit string (most significant bit first) in 5-bit groups; a short last group
// is filled with zero bits on the right. ceil(8n / 5) upper-case characters, no fill, no hyphens.
std::string crockford_base32_encode(std::span<const std::uint8_t> bytes);

// BLAKE2b-256 (unkeyed) of the 32-byte public key.
protocol::MailboxId mailbox_id_from_pubkey(std::span<const std::uint8_t, 32> pubkey);

// 16 characters: Crockford Base32 of the first 10 bytes of SHA-256 of `key`.
std::string derive_tavrel_id(std::span<const std::uint8_t, 32> key);

// The first 8 characters of a Tavrel ID (all of it when shorter).
std::string tavrel_id_short(std::string_view tavrel_id);

// "TR-XXXX-XXXX" built from the short form.
std::string tavrel_id_display(std::string_view tavrel_id);

}  // namespace tavrel::agent
