#pragma once
// The `did:key` form of a publisher's Ed25519 key, as skill marketplace catalogues name their
// signers: "did:key:z" followed by the base58btc text of the multicodec prefix 0xed 0x01 and the
// 32 key bytes. Pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace tavrel::agent::skills {

// Base58 with the Bitcoin alphabet; each leading '1' is one leading zero byte. The error names the
// first character outside the alphabet and its byte position, or says that the value "decodes to
// more than {max_bytes} bytes by position {}", the character at which that became certain:
// decoding stops there, so the time is linear in the text's length.
base::Expected<std::vector<std::uint8_t>, std::string> base58btc_decode(std::string_view text, std::size_t max_bytes);

// The 32-byte Ed25519 public key of a did:key, or the fault's detail: "missing did:key: prefix in
// {}", "did:key payload must start with 'z' (base58btc); got {}", "did:key payload has {}
// characters after 'z'; a 34-byte key has at most 47", "base58btc decode failed: {}",
// "decoded length must be 34 bytes (2 multicodec prefix + 32 pubkey); got {}", "multicodec prefix
// must be 0xed 0x01 (Ed25519); got 0x{:02x} 0x{:02x}". The caller wraps it in its own error.
base::Expected<std::array<std::uint8_t, 32>, std::string> decode_did_key_bytes(std::string_view did);

}  // namespace tavrel::agent::skills
