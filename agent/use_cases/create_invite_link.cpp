/*
 * Creates an invite link and makes it reachable through a short URL. The link is stored first, its
 * fragment is completed and sealed under a fresh token, and the sealed payload goes to the relay;
 * the stored row is marked published only once the relay has accepted it.
 */
#include "agent/use_cases/create_invite_link.hpp"

namespace tavrel::agent {

boost::asio::awaitable<Result<CreatedInvite>> CreateInviteLink::create_invite_link(
    std::optional<std::uint32_t> max_uses, std::optional<std::uint32_t> expires_in_hours) {
  std::shared_ptr<ShortLinkPublisher> publisher = co_await slot_.get();
  if (!publisher) {
    co_return fail(AgentError(AgentErrorKind::kInviteLink, "Tavrel is not connected to the network. Please try again later."));
  }
  auto identity = co_await identity_->get_identity();
  if (!identity) co_return fail(identity.error());
  auto key = co_await identity_->load_signing_key();
  if (!key) co_return fail(key.error());
  auto created = co_await links_->create_link(max_uses, expires_in_hours, *key);
  if (!created) co_return fail(created.error());

  InviteLinkFragment fragment = std::move(created->fragment);
  fragment.chain_pubkey = fragment.pubkey;
  fragment.device_chain_id = identity->device_chain_id;
  fragment.device_list = std::vector<protocol::PairingDeviceInfo>{protocol::PairingDeviceInfo{
      identity->device_id.value_or(""), fragment.pubkey, identity->display_name, true}};

  const ShortToken token = ShortToken::generate();
  auto sealed = seal_invite_short_link(token, fragment);
  if (!sealed) co_return fail(sealed.error());
  std::vector<std::uint8_t> payload = std::move(*sealed);
  auto published = co_await publisher->publish(token.lookup_id, fragment.mailbox_id, std::move(payload),
                                               static_cast<std::uint64_t>(created->row.expires_at));
  // No URL will be handed out for this link, so it is revoked; the revoke's own result is ignored
  // and the relay's error is what the caller sees.
  if (!published) {
    std::string link_id = created->row.link_id;
    (void)co_await links_->revoke_link(std::move(link_id));
    co_return fail(published.error());
  }
  std::string link_id = created->row.link_id;
  std::vector<std::uint8_t> lookup(token.lookup_id.begin(), token.lookup_id.end());
  std::string published_state = "published";
  // complete_invite_pairing later needs this lookup id and the exact word "published" to delete
  // the payload of an exhausted link.
  auto recorded = co_await links_->set_publish_state(std::move(link_id), std::move(lookup), std::move(published_state));
  if (!recorded) co_return fail(recorded.error());
  // The token follows '#', a part of a URL that browsers do not send to the server.
  co_return CreatedInvite{std::move(created->row), std::move(fragment),
                          std::string(kInviteSiteOrigin) + "/i#" + token.encode()};
}

}  // namespace tavrel::agent
