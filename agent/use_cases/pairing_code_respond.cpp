/*
 * Answers a pairing frame in two halves. The first checks the peer's long-term key, mailbox id and
 * signed one-shot key, all before any key of our own is made or loaded. The second derives the
 * shared secret, signs our own one-shot key and hands the secret to accept_pairing. Each failure
 * ends the coroutine at once, so no contact is requested for a frame that failed a check.
 */
#include "agent/use_cases/pairing_code_respond.hpp"

#include <sodium.h>

#include <chrono>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "crypto/ephemeral.hpp"

namespace tavrel::agent {

namespace {

AgentError pairing_error(std::string text) { return AgentError(AgentErrorKind::kPairingCode, std::move(text)); }

// A clock set before the epoch gives 0; casting -5 directly would wrap to 18446744073709551611.
std::uint64_t wall_seconds(const base::Clock& clock) {
  const auto since = clock.system_now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// The frame is taken by value and so lives across suspensions, while the three references must be
// kept alive by the caller until the coroutine ends.
boost::asio::awaitable<Result<PairingCodeAnswer>> pairing_code_respond(protocol::PairingFrame result,
                                                                      IdentityService& identity,
                                                                      AcceptPairing& accept, const base::Clock& clock) {
  // An absent key is checked as 32 zero bytes, which is no valid point either.
  const protocol::PublicKey peer = result.pubkey.value_or(protocol::PublicKey{});
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) {
    co_return fail(AgentError(AgentErrorKind::kIdentity, "invalid public key"));
  }
  const protocol::MailboxId peer_mailbox = mailbox_id_from_pubkey(peer);
  // The id is recomputed from the key, and the frame's own value serves only for comparison.
  if (peer_mailbox != result.mailbox_id.value_or(protocol::MailboxId{})) co_return fail(pairing_error("mailbox_id mismatch"));
  if (!result.eph_pubkey) co_return fail(pairing_error("missing eph_pubkey"));
  if (!result.eph_signature) co_return fail(pairing_error("missing eph_signature — required for MITM protection"));
  if (!result.timestamp) co_return fail(pairing_error("missing timestamp — required for eph_signature verification"));
  // The fixed-size span below is built from a bare pointer, so the length must be exactly 64
  // first.
  if (result.eph_signature->size() != 64) co_return fail(pairing_error("bad signature length"));
  if (auto verified = verify_ephemeral_binding(peer, *result.eph_pubkey, peer_mailbox, *result.timestamp,
                                               std::span<const std::uint8_t, 64>(result.eph_signature->data(), 64));
      !verified) {
    co_return fail(verified.error());
  }

  crypto::EphemeralKeyPair own = crypto::generate_ephemeral();
  auto shared = crypto::ephemeral_dh(own.secret, *result.eph_pubkey);
  if (!shared) co_return fail(convert_crypto_error(shared.error()));

  // From here on `shared` (a wiping secret array) and the signing key (locked, wiped memory) are
  // released on every ending by their own destructors.
  auto key = co_await identity.load_signing_key();
  if (!key) co_return fail(key.error());
  const auto own_pub = key->public_key();
  const protocol::MailboxId own_mailbox = mailbox_id_from_pubkey(own_pub);
  // One reading is both signed and returned, since the signature can only be verified against the
  // same timestamp.
  const std::uint64_t ts = wall_seconds(clock);
  PairingCodeAnswer answer;
  answer.eph_pubkey = own.public_key;
  answer.eph_signature = sign_ephemeral_binding(*key, own.public_key, own_mailbox, ts);
  answer.timestamp = ts;

  std::string source(kPairingSourceCode);
  std::optional<std::string> device_chain_id = result.device_chain_id;
  std::optional<protocol::PublicKey> chain_pubkey = result.chain_pubkey;
  // The span only borrows the secret, so `shared` has to stay in this frame until the await
  // finishes.
  auto contact = co_await accept.accept_pairing(peer, shared->span(), std::nullopt, std::move(device_chain_id),
                                                std::move(source), chain_pubkey);
  if (!contact) co_return fail(contact.error());
  answer.contact_id = std::move(*contact);
  co_return answer;
}

}  // namespace tavrel::agent
