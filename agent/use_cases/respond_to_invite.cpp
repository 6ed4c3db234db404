/*
 * Runs one attempt to answer an invitation. The text is first turned into one fragment, either by
 * resolving and opening a short token or by decoding the text directly. Both routes then share the
 * rest: the check, the key agreement, the pairing with the inviter and a signed reply frame. The
 * first step that fails ends the attempt with its error. Sending the returned frame is left to the
 * caller.
 */
#include "agent/use_cases/respond_to_invite.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "agent/identity/tavrel_id.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/short_token.hpp"
#include "base/runtime/strand.hpp"
#include "base/secret.hpp"
#include "crypto/ephemeral.hpp"

namespace tavrel::agent {

namespace {

using Resolved = Result<ResolveResponse>;

// None when the bound came first.
boost::asio::awaitable<std::optional<Resolved>> race_resolve(std::shared_ptr<ShortLinkResolver> resolver,
                                                             LookupId lookup_id, ResolveBound bound) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator ends with whichever branch first finishes without throwing and cancels the
  // other; index 0 is the resolver, index 1 the clock. A failed Result still counts as an answer,
  // so a resolver error can win the race and is passed on as it is.
  auto outcome = co_await (resolver->resolve(lookup_id) || bound.clock.sleep_until(bound.deadline));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

// The resolver's answer, or kResolveCut when the bound came first. The race runs on a strand, so
// its two branches never run at once on a loop of several threads.
boost::asio::awaitable<Resolved> resolve_within(std::shared_ptr<ShortLinkResolver> resolver, LookupId lookup_id,
                                                std::optional<ResolveBound> bound) {
  if (!bound) co_return co_await resolver->resolve(lookup_id);
  std::optional<Resolved> outcome = co_await base::on_strand(race_resolve(std::move(resolver), lookup_id, *bound));
  if (!outcome) co_return fail(AgentError(AgentErrorKind::kInviteLink, std::string(kResolveCut)));
  co_return std::move(*outcome);
}

}  // namespace

boost::asio::awaitable<Result<InviteResponse>> RespondToInvite::respond_to_invite(std::string text,
                                                                                  std::optional<ResolveBound> bound) {
  // The invitation's secret, in the text it came as and in the opened fragment's link token, is
  // wiped whichever way the attempt ends. The reply carries its own copy of the token.
  InviteLinkFragment fragment;
  const base::WipeOnExit wipe_text(text);
  const base::WipeOnExit wipe_link_token(fragment.link_token);
  // Only text that does not parse as a short token goes to the plain decoder; a token whose
  // resolve or opening fails is not tried again as a fragment.
  if (auto token = ShortToken::parse(text)) {
    std::shared_ptr<ShortLinkResolver> resolver = co_await slot_.get();
    if (!resolver) {
      co_return fail(AgentError(AgentErrorKind::kInviteLink,
                                "Tavrel is not connected to the network. Cannot resolve short invite link."));
    }
    auto resolved = co_await resolve_within(std::move(resolver), token->lookup_id, bound);
    if (!resolved) co_return fail(resolved.error());
    auto opened = open_invite_short_link(*token, resolved->ciphertext);
    if (!opened) co_return fail(opened.error());
    fragment = std::move(*opened);
  } else {
    auto decoded = decode_invite_fragment(text);
    if (!decoded) co_return fail(decoded.error());
    fragment = std::move(*decoded);
  }
  if (auto checked = check_invite_fragment(fragment, clock_.unix_seconds_now()); !checked) co_return fail(checked.error());

  crypto::EphemeralKeyPair own = crypto::generate_ephemeral();
  // Both sides reach the same secret: here from the fresh secret key and the fragment's public
  // key, on the inviter's side from its own secret and the eph_pubkey sent in the reply.
  auto shared = crypto::ephemeral_dh(own.secret, fragment.eph_pub);
  if (!shared) co_return fail(convert_crypto_error(shared.error()));
  std::string source(kPairingSourceInvite);
  std::optional<std::string> device_chain_id = fragment.device_chain_id;
  std::optional<protocol::PublicKey> chain_pubkey = fragment.chain_pubkey;
  auto contact = co_await accept_->accept_pairing(fragment.pubkey, shared->span(), std::nullopt,
                                                  std::move(device_chain_id), std::move(source), chain_pubkey);
  if (!contact) co_return fail(contact.error());

  // The pairing above already stands, and an error from here on returns without undoing it.
  auto key = co_await identity_->load_signing_key();
  if (!key) co_return fail(key.error());
  const protocol::PublicKey pubkey = key->public_key();
  // Read once, because the signature covers this time and the reply repeats it as its timestamp;
  // two readings could differ, and the signature would no longer match the frame.
  const std::uint64_t now = clock_.unix_seconds_now();
  const auto signature = sign_ephemeral_binding(*key, own.public_key, fragment.mailbox_id, now);
  auto identity = co_await identity_->get_identity();
  if (!identity) co_return fail(identity.error());

  protocol::PairingFrame reply;
  reply.pairing_code = fragment.link_token;
  // This side's own mailbox, derived from its signing key; the signature above was made over the
  // mailbox id from the fragment instead.
  reply.mailbox_id = mailbox_id_from_pubkey(pubkey);
  reply.pubkey = pubkey;
  reply.eph_pubkey = own.public_key;
  reply.eph_signature = std::vector<std::uint8_t>(signature.begin(), signature.end());
  reply.timestamp = now;
  reply.chain_pubkey = pubkey;
  reply.device_chain_id = identity->device_chain_id;
  reply.device_list = std::vector<protocol::PairingDeviceInfo>{
      protocol::PairingDeviceInfo{identity->device_id.value_or(""), pubkey, std::nullopt, true}};
  co_return InviteResponse{std::move(*contact), protocol::Frame::pairing_register(std::move(reply))};
}

}  // namespace tavrel::agent
