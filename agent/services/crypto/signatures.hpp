#pragma once
// Ed25519 signatures of envelopes and of ephemeral-key bindings.
//
// An envelope signature covers canonical bytes built from the envelope's fields, not its
// MessagePack form, so it survives re-encoding; signature, idempotency key, device id and sender
// introduction are outside it. Verification is the strict form: a non-canonical scalar, a
// small-order public key or commitment are refused like a wrong signature. Stateless; any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "agent/core/error.hpp"
#include "base/secret.hpp"
#include "protocol/envelope.hpp"

namespace tavrel::agent {

// The identity's Ed25519 signing key: seed and public key, held in locked memory that is wiped when
// the key goes away. The memory is a slot of pages locked once for the life of the process: a key
// is made for every seal, and pages of its own would be mapped, guarded, locked and unmapped each
// time, each unmapping or change of protection flushing the TLB of every thread of the process.
// Move-only; an empty secret once moved from.
class SigningKey {
 public:
  // Derives the key pair from a 32-byte seed.
  explicit SigningKey(std::span<const std::uint8_t, 32> seed);

  std::array<std::uint8_t, 32> public_key() const;
  // libsodium's 64-byte secret key (seed || public key).
  std::span<const std::uint8_t> secret() const;

 private:
  // Wipes the slot and hands it back for the next key.
  struct ReturnSlot {
    void operator()(std::uint8_t* slot) const noexcept;
  };
  std::unique_ptr<std::uint8_t, ReturnSlot> secret_;
};

// protocol_version, message_id, sender, recipient, created_at (u64 BE), ttl_ms (u32 BE), scheme code,
// nonce, ciphertext, epoch (u64 BE, 0 when absent), message_index (likewise): 134 + n bytes.
std::vector<std::uint8_t> envelope_signing_bytes(const protocol::Envelope& envelope);

// Replaces `envelope.signature` with the signature of its signing bytes. Cannot fail; a failure of
// the primitive stops the process with "signature operation failed".
void sign_envelope(protocol::Envelope& envelope, const SigningKey& key);

// AgentError::SignatureVerification (no detail) for any failure.
Result<void> verify_envelope_signature(const protocol::Envelope& envelope, std::span<const std::uint8_t, 32> verifying_key);

// The 72-byte statement first || second || timestamp (u64 BE).
std::array<std::uint8_t, 72> ephemeral_binding_statement(std::span<const std::uint8_t, 32> first,
                                                         std::span<const std::uint8_t, 32> second,
                                                         std::uint64_t timestamp);
protocol::Signature sign_ephemeral_binding(const SigningKey& key, std::span<const std::uint8_t, 32> first,
                                           std::span<const std::uint8_t, 32> second, std::uint64_t timestamp);
Result<void> verify_ephemeral_binding(std::span<const std::uint8_t, 32> verifying_key,
                                      std::span<const std::uint8_t, 32> first, std::span<const std::uint8_t, 32> second,
                                      std::uint64_t timestamp, std::span<const std::uint8_t, 64> signature);

// The 64 hexadecimal digits of a mailbox id as its 32 bytes; AgentError::Identity with the hex
// decoder's text, or "bad mailbox_id length".
Result<protocol::MailboxId> parse_mailbox_id(std::string_view text);

}  // namespace tavrel::agent
