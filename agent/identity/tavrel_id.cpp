/*
 * Hashes public keys with libsodium and writes a shortened digest as base32 text. The short and
 * display forms slice whatever text they get without checking it.
 */
#include "agent/identity/tavrel_id.hpp"

#include <sodium.h>

#include <array>

namespace tavrel::agent {

std::string crockford_base32_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t byte : bytes) {
    // At most 4 bits wait here, so 12 are in use; older ones are masked off.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kCrockfordAlphabet[(buffer >> bits) & 0x1f]);
    }
  }
  // The byte 0xFF gives Z, then its last three bits become 11100, which is W.
  if (bits > 0) out.push_back(kCrockfordAlphabet[(buffer << (5 - bits)) & 0x1f]);
  return out;
}

protocol::MailboxId mailbox_id_from_pubkey(std::span<const std::uint8_t, 32> pubkey) {
  protocol::MailboxId id{};
  crypto_generichash(id.data(), id.size(), pubkey.data(), pubkey.size(), nullptr, 0);
  return id;
}

std::string derive_tavrel_id(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), key.data(), key.size());
  // Ten bytes are 80 bits, exactly 16 groups, so nothing is padded.
  return crockford_base32_encode(std::span<const std::uint8_t>(digest.data(), 10));
}

std::string tavrel_id_short(std::string_view tavrel_id) { return std::string(tavrel_id.substr(0, 8)); }

std::string tavrel_id_display(std::string_view tavrel_id) {
  const std::string short_form = tavrel_id_short(tavrel_id);
  const std::string_view s = short_form;
  // The clamp keeps substr from throwing on short ids: "ABC" gives "TR-ABC-".
  return "TR-" + std::string(s.substr(0, 4)) + "-" + std::string(s.substr(std::min<std::size_t>(4, s.size())));
}

}  // namespace tavrel::agent
