/*
 * Turns an invitee's answer to an invite link into a paired contact. The public method first
 * rejects incomplete or malformed answers without touching storage, then runs pair() on the
 * blocking pool for the database and key work. pair() decrypts the link's secret, verifies the
 * answer's binding, claims one use, and only then agrees the shared secret and stores the contact;
 * if either of those last steps fails, the use is handed back. The claimed row travels back with
 * the contact id, because its state decides whether the link's payload must also be deleted from
 * the relay.
 */
#include "agent/use_cases/complete_invite_pairing.hpp"

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "crypto/ephemeral.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kTarget = "tavrel_agent::use_cases::complete_invite_pairing";

AgentError invite_error(std::string text) { return AgentError(AgentErrorKind::kInviteLink, std::move(text)); }

// Decodes our stored hex mailbox id into its fixed 32-byte form, so 64 hex digits are expected.
// The length check has to come before the copy, because std::copy would write past the array for a
// longer value.
Result<protocol::MailboxId> own_mailbox(const IdentityRow& identity) {
  auto bytes = base::hex_decode(identity.mailbox_id);
  if (!bytes) return fail(AgentError(AgentErrorKind::kIdentity, bytes.error().message()));
  if (bytes->size() != 32) return fail(AgentError(AgentErrorKind::kIdentity, "bad mailbox length"));
  protocol::MailboxId out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

boost::asio::awaitable<Result<CompleteInvitePairing::Paired>> CompleteInvitePairing::pair(const std::string& link_id,
                                                                                          const protocol::PairingFrame& answer) {
  // The optional fields are dereferenced here without a test: complete_invite_pairing has already
  // checked that they are present, and any new caller must do the same.
  const protocol::PublicKey pubkey = *answer.pubkey;
  std::string secret_link_id = link_id;
  auto blob = co_await links_->ephemeral_secret(std::move(secret_link_id));
  if (!blob) co_return fail(blob.error());
  // The blob is a nonce followed by the ciphertext. Splitting a shorter blob would be undefined
  // behaviour, so the length is tested first.
  if (blob->size() < crypto::kNonceSize) co_return fail(invite_error("corrupt ephemeral secret blob"));
  // Only the seed's sealing key is needed here, not the key pair.
  auto sealing_key = co_await identity_->derive_from_seed(std::string(kInviteSecretKeyInfo));
  if (!sealing_key) co_return fail(sealing_key.error());
  crypto::OneShotSecret link_secret;
  {
    const std::span<const std::uint8_t> all(*blob);
    auto opened = aead_decrypt(sealing_key->span(), all.first<crypto::kNonceSize>(), all.subspan(crypto::kNonceSize),
                               label_bytes("eph-secret"));
    if (!opened) co_return fail(AgentError(AgentErrorKind::kDecryptionFailed));
    std::vector<std::uint8_t> plain = std::move(*opened);
    if (plain.size() != 32) {
      base::wipe(plain);
      co_return fail(invite_error("corrupt ephemeral secret length"));
    }
    // The secret goes into its one-shot holder and the heap copy is wiped at once, as on the
    // bad-length path above; the fixed-size span relies on the check for 32 bytes.
    link_secret = crypto::OneShotSecret(base::SecretArray<32>(std::span<const std::uint8_t, 32>(plain.data(), 32)));
    base::wipe(plain);
  }
  auto identity = co_await identity_->get_identity();
  if (!identity) co_return fail(identity.error());
  auto own = own_mailbox(*identity);
  if (!own) co_return fail(own.error());
  if (auto verified = verify_ephemeral_binding(pubkey, *answer.eph_pubkey, *own, *answer.timestamp,
                                               std::span<const std::uint8_t, 64>(answer.eph_signature->data(), 64));
      !verified) {
    co_return fail(verified.error());
  }

  // Checked and counted in one statement before pairing, so concurrent answers never exceed the limit
  // and an expired or spent link pairs nobody.
  std::string claim_token = answer.pairing_code;
  std::string claim_link_id = link_id;
  auto claimed = co_await links_->claim_use(std::move(claim_token), std::move(claim_link_id));
  if (!claimed) co_return fail(claimed.error());
  const bool exhausted_by_claim = claimed->state == InviteLinkState::Exhausted;

  auto shared = crypto::ephemeral_dh(link_secret, *answer.eph_pubkey);
  // From here on the use is spent, so an error is collected in contact rather than returned on the
  // spot; an early co_return would skip the release below. Both branches replace this initial
  // error.
  Result<std::string> contact = fail(AgentError(AgentErrorKind::kCrypto));
  if (shared) {
    std::string source(kPairingSourceInvite);
    std::optional<std::string> device_chain_id = answer.device_chain_id;
    std::optional<protocol::PublicKey> chain_pubkey = answer.chain_pubkey;
    contact = co_await accept_->accept_pairing(pubkey, shared->span(), std::nullopt, std::move(device_chain_id),
                                               std::move(source), chain_pubkey);
  } else {
    contact = fail(convert_crypto_error(shared.error()));
  }
  if (!contact) {
    std::string release_link_id = link_id;
    if (auto released = co_await links_->release_use(std::move(release_link_id), exhausted_by_claim); !released) {
      base::log::warn(kTarget, "failed to give back invite link use", {{"error", released.error().display()}});
    }
    co_return fail(contact.error());
  }
  co_return Paired{std::move(*contact), std::move(*claimed), *own};
}

boost::asio::awaitable<Result<std::string>> CompleteInvitePairing::complete_invite_pairing(
    std::string link_id, protocol::PairingFrame answer) {
  if (!answer.pubkey) co_return fail(invite_error("missing pubkey in response"));
  if (!answer.eph_pubkey) co_return fail(invite_error("missing eph_pubkey in response"));
  if (!answer.eph_signature) co_return fail(invite_error("missing eph_signature in response"));
  if (!answer.timestamp) co_return fail(invite_error("missing timestamp in response"));
  const protocol::PublicKey pubkey = *answer.pubkey;
  if (auto valid = check_ed25519_public_key(pubkey); !valid) co_return fail(valid.error());
  if (answer.mailbox_id && *answer.mailbox_id != mailbox_id_from_pubkey(pubkey)) {
    co_return fail(invite_error("bob mailbox_id mismatch"));
  }
  // pair() views the signature as a fixed span of 64 bytes, which is only valid at this exact
  // size.
  if (answer.eph_signature->size() != 64) co_return fail(invite_error("bad bob signature length"));

  // Every database and key step runs as one unit on the blocking pool.
  auto unit = base::run_on_pool(pair(link_id, answer));
  // pair() takes link_id and answer by reference; both live in this coroutine's frame, which stays
  // in place until the unit is done.
  Result<Paired> outcome = co_await std::move(unit);
  if (!outcome) co_return fail(outcome.error());
  Paired& paired = *outcome;
  const InviteLinkRow& claimed = paired.claimed;
  // Only a link whose last use is gone and whose payload was recorded as published has something
  // to delete. The 8-byte test guards the copy into the fixed-size LookupId.
  if (claimed.state == InviteLinkState::Exhausted && claimed.publish_state == "published" && claimed.lookup_id &&
      claimed.lookup_id->size() == 8) {
    // Held until the delete ends, so a relay client replacing the publisher waits for it.
    auto held = co_await slot_.hold();
    // Without a publisher the clean-up is skipped and the pairing still succeeds.
    if (held.value) {
      LookupId lookup{};
      std::copy(claimed.lookup_id->begin(), claimed.lookup_id->end(), lookup.begin());
      auto deleted = co_await held.value->remove(lookup, paired.own);
      if (!deleted) {
        if (deleted.error().kind() == AgentErrorKind::kInviteDeleteLocalFailed) {
          base::log::error(kTarget,
                           "invite exhausted-cleanup: relay partial failure — Global ok, same-edge residue bounded by "
                           "TTL (no user action required)",
                           {{"lookup_id", deleted.error().detail()}});
        } else {
          base::log::warn(kTarget, "invite exhausted-cleanup: relay delete failed (best-effort)",
                          {{"error", deleted.error().display()}});
        }
      }
    }
  }
  co_return std::move(paired.contact_id);
}

}  // namespace tavrel::agent
