#pragma once
// CompleteInvitePairing: the inviter's side when an invitee's answer to one of its links arrives.
// Checks the answer, opens the link's one-shot secret, agrees the shared secret, claims one use of
// the link, pairs, and removes an exhausted link's payload from the relay. Shared; any task.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/short_link.hpp"
#include "agent/use_cases/accept_pairing.hpp"
#include "protocol/pairing_frames.hpp"

namespace tavrel::agent {

class CompleteInvitePairing {
 public:
  CompleteInvitePairing(std::shared_ptr<IdentityService> identity, std::shared_ptr<InviteLinkService> links,
                        std::shared_ptr<AcceptPairing> accept)
      : identity_(std::move(identity)), links_(std::move(links)), accept_(std::move(accept)) {}

  // The contact id. The use is claimed only after every check passed and before pairing, and given
  // back when the pairing fails; a refused claim (exhausted, expired, revoked, another link) pairs
  // nothing. The relay clean-up is best effort and only logged.
  boost::asio::awaitable<Result<std::string>> complete_invite_pairing(std::string link_id,
                                                                      protocol::PairingFrame answer);
  boost::asio::awaitable<void> set_short_link_publisher(std::shared_ptr<ShortLinkPublisher> publisher) {
    co_await slot_.set(std::move(publisher));
  }

 private:
  struct Paired {
    std::string contact_id;
    InviteLinkRow claimed;
    protocol::MailboxId own{};
  };
  // Everything between the answer's own checks and the relay clean-up: the link's secret, the
  // binding, the claimed use, the pairing, and the use given back when the pairing fails.
  boost::asio::awaitable<Result<Paired>> pair(const std::string& link_id, const protocol::PairingFrame& answer);

  const std::shared_ptr<IdentityService> identity_;
  const std::shared_ptr<InviteLinkService> links_;
  const std::shared_ptr<AcceptPairing> accept_;
  SharedSlot<ShortLinkPublisher> slot_;
};

}  // namespace tavrel::agent
