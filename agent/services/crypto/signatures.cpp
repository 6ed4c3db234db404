#include "agent/services/crypto/signatures.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/hex.hpp"

namespace tavrel::agent {

namespace {

void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

[[noreturn]] void signature_failed() {
  std::fputs("signature operation failed\n", stderr);
  std::abort();
}

protocol::Signature sign_bytes(const SigningKey& key, std::span<const std::uint8_t> message) {
  protocol::Signature sig{};
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.secret().data()) != 0) {
    signature_failed();
  }
  return sig;
}

// libsodium's default build refuses S >= L, small-order A and R, and non-canonical A before
// comparing [s]B - [k]A with R byte for byte: the strict rule this protocol relies on.
Result<void> verify_bytes(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> message,
                          std::span<const std::uint8_t, 64> signature) {
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) != 0) {
    return fail(AgentError(AgentErrorKind::kSignatureVerification));
  }
  return {};
}

// The locked memory of signing keys, in slots of one secret key each. Pages come from
// sodium_malloc (guarded, locked, never swapped) a chunk at a time and are never given back, so
// taking and returning a slot makes no system call; a returned slot is wiped before anything else
// can take it. Thread-safe.
class SigningKeySlots {
 public:
  static constexpr std::size_t kSlotSize = crypto_sign_SECRETKEYBYTES;
  static constexpr std::size_t kSlotsPerChunk = 64;

  // Neither destroyed nor freed: a key held by an object with static storage may be dropped after
  // any other static has gone.
  static SigningKeySlots& instance() {
    alignas(SigningKeySlots) static unsigned char storage[sizeof(SigningKeySlots)];
    static SigningKeySlots* const slots = std::construct_at(reinterpret_cast<SigningKeySlots*>(storage));
    return *slots;
  }

  std::uint8_t* take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) grow();
    std::uint8_t* slot = free_.back();
    free_.pop_back();
    return slot;
  }

  void give_back(std::uint8_t* slot) noexcept {
    sodium_memzero(slot, kSlotSize);
    std::lock_guard lock(mutex_);
    free_.push_back(slot);  // within the capacity reserved for every slot: cannot throw
  }

 private:
  void grow() {
    auto* chunk = static_cast<std::uint8_t*>(sodium_malloc(kSlotSize * kSlotsPerChunk));
    if (chunk == nullptr) throw std::bad_alloc();
    sodium_memzero(chunk, kSlotSize * kSlotsPerChunk);
    slots_ += kSlotsPerChunk;
    free_.reserve(slots_);
    for (std::size_t i = 0; i < kSlotsPerChunk; ++i) free_.push_back(chunk + i * kSlotSize);
  }

  std::mutex mutex_;
  std::vector<std::uint8_t*> free_;
  std::size_t slots_ = 0;  // taken and free together
};

}  // namespace

void SigningKey::ReturnSlot::operator()(std::uint8_t* slot) const noexcept {
  SigningKeySlots::instance().give_back(slot);
}

SigningKey::SigningKey(std::span<const std::uint8_t, 32> seed) : secret_(SigningKeySlots::instance().take()) {
  std::array<std::uint8_t, 32> pk{};
  if (crypto_sign_seed_keypair(pk.data(), secret_.get(), seed.data()) != 0) signature_failed();
}

std::span<const std::uint8_t> SigningKey::secret() const {
  if (!secret_) return {};
  return {secret_.get(), SigningKeySlots::kSlotSize};
}

std::array<std::uint8_t, 32> SigningKey::public_key() const {
  std::array<std::uint8_t, 32> pk{};
  std::memcpy(pk.data(), secret_.get() + 32, 32);
  return pk;
}

std::vector<std::uint8_t> envelope_signing_bytes(const protocol::Envelope& e) {
  std::vector<std::uint8_t> out;
  out.reserve(134 + e.ciphertext.size());
  out.push_back(e.protocol_version);
  out.insert(out.end(), e.message_id.begin(), e.message_id.end());
  out.insert(out.end(), e.sender_mailbox_id.begin(), e.sender_mailbox_id.end());
  out.insert(out.end(), e.recipient_mailbox_id.begin(), e.recipient_mailbox_id.end());
  append_be(out, e.created_at, 8);
  append_be(out, e.ttl_ms, 4);
  out.push_back(static_cast<std::uint8_t>(e.encryption_scheme));
  out.insert(out.end(), e.nonce.begin(), e.nonce.end());
  out.insert(out.end(), e.ciphertext.begin(), e.ciphertext.end());
  append_be(out, e.epoch.value_or(0), 8);
  append_be(out, e.message_index.value_or(0), 8);
  return out;
}

void sign_envelope(protocol::Envelope& envelope, const SigningKey& key) {
  envelope.signature = sign_bytes(key, envelope_signing_bytes(envelope));
}

Result<void> verify_envelope_signature(const protocol::Envelope& envelope,
                                       std::span<const std::uint8_t, 32> verifying_key) {
  return verify_bytes(verifying_key, envelope_signing_bytes(envelope), envelope.signature);
}

std::array<std::uint8_t, 72> ephemeral_binding_statement(std::span<const std::uint8_t, 32> first,
                                                         std::span<const std::uint8_t, 32> second,
                                                         std::uint64_t timestamp) {
  std::array<std::uint8_t, 72> out{};
  std::memcpy(out.data(), first.data(), 32);
  std::memcpy(out.data() + 32, second.data(), 32);
  for (int i = 0; i < 8; ++i) out[64 + i] = static_cast<std::uint8_t>(timestamp >> (8 * (7 - i)));
  return out;
}

protocol::Signature sign_ephemeral_binding(const SigningKey& key, std::span<const std::uint8_t, 32> first,
                                           std::span<const std::uint8_t, 32> second, std::uint64_t timestamp) {
  return sign_bytes(key, ephemeral_binding_statement(first, second, timestamp));
}

Result<void> verify_ephemeral_binding(std::span<const std::uint8_t, 32> verifying_key,
                                      std::span<const std::uint8_t, 32> first, std::span<const std::uint8_t, 32> second,
                                      std::uint64_t timestamp, std::span<const std::uint8_t, 64> signature) {
  return verify_bytes(verifying_key, ephemeral_binding_statement(first, second, timestamp), signature);
}

Result<protocol::MailboxId> parse_mailbox_id(std::string_view text) {
  auto bytes = base::hex_decode(text);
  if (!bytes) return fail(AgentError(AgentErrorKind::kIdentity, bytes.error().message()));
  if (bytes->size() != 32) return fail(AgentError(AgentErrorKind::kIdentity, "bad mailbox_id length"));
  protocol::MailboxId id{};
  std::memcpy(id.data(), bytes->data(), 32);
  return id;
}

}  // namespace tavrel::agent
