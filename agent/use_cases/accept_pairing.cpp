/*
 * Turns a peer's public key and an agreed secret into a stored contact marked paired, and returns
 * its id. accept_pairing first looks for a contact with that key and adds one if there is none;
 * finish_pairing then installs the PSK and sets the state. These are separate service calls, so a
 * failure after the add is undone by deleting the contact. Repeating a completed pairing returns
 * the same id.
 */
#include "agent/use_cases/accept_pairing.hpp"

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/pairing_code.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"

namespace tavrel::agent {

namespace {

constexpr std::string_view kAcceptPairingTarget = "tavrel_agent::use_cases::accept_pairing";

// The initiator of a pairing by code passes the code itself as the source; logs show only its start.
std::string shown_source(std::string_view source) {
  // The two fixed words carry no code and are logged whole; any other source is treated as a code.
  if (source == kPairingSourceInvite || source == kPairingSourceCode) return std::string(source);
  return redact_code(source);
}

// The new contact's key and state: the PSK from the shared secret, then "paired".
boost::asio::awaitable<Result<void>> finish_pairing(IdentityService& identity_service, CryptoService& crypto,
                                                    ContactService& contacts, const protocol::MailboxId& peer_mailbox,
                                                    std::span<const std::uint8_t, 32> secret,
                                                    const std::string& contact_id) {
  auto identity = co_await identity_service.get_identity();
  if (!identity) co_return fail(identity.error());
  auto own = base::hex_decode(identity->mailbox_id);
  if (!own) co_return fail(AgentError(AgentErrorKind::kIdentity, own.error().message()));
  // The copy below writes into a 32-byte array, so the length is settled first: 64 hex digits
  // decode to the 32 bytes needed.
  if (own->size() != 32) co_return fail(AgentError(AgentErrorKind::kIdentity, "bad mailbox"));
  protocol::MailboxId own_mailbox{};
  std::copy(own->begin(), own->end(), own_mailbox.begin());
  // The key goes in before the state, so a failed install returns before the contact is marked
  // paired.
  auto installed = co_await crypto.install_psk(own_mailbox, peer_mailbox, secret);
  if (!installed) co_return fail(installed.error());
  std::string id = contact_id;
  std::string state = "paired";
  co_return co_await contacts.set_pairing_state(std::move(id), std::move(state));
}

}  // namespace

boost::asio::awaitable<Result<std::string>> AcceptPairing::accept_pairing(
    protocol::PublicKey peer_pubkey, std::span<const std::uint8_t, 32> shared_secret,
    std::optional<std::string> display_name, std::optional<std::string> device_chain_id, std::string pairing_source,
    std::optional<protocol::PublicKey> chain_pubkey) {
  // The span does not own its bytes; this copy lives in the coroutine frame and stays valid across
  // the waits before finish_pairing uses it.
  base::SecretArray<32> secret(shared_secret);
  auto existing = co_await contacts_->get_by_pubkey(peer_pubkey);
  if (!existing) co_return fail(existing.error());
  // The existing contact is left alone: the secret, name and source of this call are not stored.
  if (*existing) {
    base::log::info(kAcceptPairingTarget, "accept_pairing: already paired; returning existing contact id (BUG-E2E-04b)",
                    {{"contact_id", (*existing)->contact_id}, {"pairing_source", shown_source(pairing_source)}});
    co_return (*existing)->contact_id;
  }
  const protocol::MailboxId peer_mailbox = mailbox_id_from_pubkey(peer_pubkey);
  if (chain_pubkey && *chain_pubkey != peer_pubkey) {
    // Nothing the peer signed covers the chain key, so a different one could claim another Tavrel ID.
    base::log::warn(
        kAcceptPairingTarget, "accept_pairing: chain_pubkey differs from pubkey; using pubkey",
        {{"peer_mailbox", base::hex_encode(peer_mailbox)}, {"pairing_source", shown_source(pairing_source)}});
    // The contact is then added without a chain key, and the pairing goes on.
    chain_pubkey.reset();
  }
  std::string source = pairing_source;
  auto added = co_await contacts_->add_contact_with_source(peer_pubkey, std::move(display_name), std::move(source),
                                                           chain_pubkey, std::move(device_chain_id));
  if (!added) co_return fail(added.error());
  const std::string contact_id = std::move(*added);

  auto finished = co_await finish_pairing(*identity_, *crypto_, *contacts_, peer_mailbox, secret.span(), contact_id);
  if (!finished) {
    // A paired contact without its key would never heal: every retry would find it "already paired".
    std::string doomed = contact_id;
    auto removed = co_await contacts_->delete_contact(std::move(doomed));
    if (!removed) {
      base::log::warn(kAcceptPairingTarget, "accept_pairing: removing the half-paired contact failed",
                      {{"contact_id", contact_id}, {"error", removed.error().display()}});
    }
    // The caller gets the error that broke the pairing, even when the removal failed too.
    co_return fail(finished.error());
  }
  co_return contact_id;
}

}  // namespace tavrel::agent
