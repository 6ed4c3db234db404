#pragma once
// The signed message envelope: the unit in which one agent sends one message to another, carried in
// Send and Deliver frames, stored in the outbox and written on the local mesh.
//
// Wire form: an array of 14 fields, or 15 when sender_intro is present; byte fields as arrays of
// small integers. The reader also takes the map form (names or positions 0-14 as keys), byte fields
// as bin (fixed ones: at least N bytes, first N taken) and the scheme as its name (str or bin) or
// the unsigned integer 0. It checks form only: never the version, times or signature.
// All functions are pure and thread-safe.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"
#include "protocol/compact_reader.hpp"
#include "protocol/compact_writer.hpp"
#include "protocol/errors.hpp"
#include "protocol/ids.hpp"

namespace tavrel::protocol {

enum class EncryptionScheme : std::uint8_t { XChaCha20Poly1305 = 0 };

struct SenderIntro {
  PublicKey ed25519_pubkey{};
  PublicKey x25519_pub{};
  bool operator==(const SenderIntro&) const = default;
};

struct Envelope {
  std::uint8_t protocol_version = 0;
  MessageId message_id{};
  MailboxId sender_mailbox_id{};
  MailboxId recipient_mailbox_id{};
  std::uint64_t created_at = 0;  // whole Unix seconds
  std::uint32_t ttl_ms = 0;
  EncryptionScheme encryption_scheme = EncryptionScheme::XChaCha20Poly1305;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  Signature signature{};
  std::optional<std::string> idempotency_key;   // not covered by the signature
  std::optional<std::string> sender_device_id;  // not covered by the signature
  std::optional<std::uint64_t> epoch;
  std::optional<std::uint64_t> message_index;
  std::optional<SenderIntro> sender_intro;  // not covered by the signature
  bool operator==(const Envelope&) const = default;
};

// The envelope's bytes. Fails only when the output buffer cannot grow.
base::Expected<std::vector<std::uint8_t>, EncodeError> encode_envelope(const Envelope& envelope);

// Reads one envelope from the start of `bytes` with a nesting budget of its own; bytes after it are
// ignored. Never returns part of an envelope.
base::Expected<Envelope, DecodeError> decode_envelope(std::span<const std::uint8_t> bytes);

// The map-form index of a field name; 15 for any other name (an entry to skip).
std::uint8_t envelope_field_from_str(std::string_view name);

// XChaCha20Poly1305 for exactly "XChaCha20Poly1305" (case matters); else an unknown variant.
base::Expected<EncryptionScheme, DecodeError> encryption_scheme_from_str(std::string_view text);

std::string_view encryption_scheme_name(EncryptionScheme scheme);

// The same rules inside a frame: write in place, read with the frame's reader and budget.
void write_envelope(CompactWriter& w, const Envelope& envelope);
bool read_envelope(CompactReader& r, const Value& head, Envelope& out);

}  // namespace tavrel::protocol
