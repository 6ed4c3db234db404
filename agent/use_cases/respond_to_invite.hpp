#pragma once
// RespondToInvite: one attempt of the invitee's side of an invite. Reads the invite (a short URL or
// token, resolved through the relay and opened, or the plain Base64 fragment), checks it, agrees a
// shared secret with the inviter's one-shot key, pairs, and builds the signed PairingRegister reply
// that lets the inviter complete. Retries and answers are the caller's. Shared; any task.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/short_link.hpp"
#include "agent/use_cases/accept_pairing.hpp"
#include "base/time.hpp"
#include "protocol/frame.hpp"

namespace tavrel::agent {

// A bound on the resolve step of one attempt: the relay's answer is raced against `deadline` on
// `clock`. Only the resolve is cut; the local steps after it always run to their end.
struct ResolveBound {
  base::Clock& clock;
  base::SteadyTime deadline;
};

// The InviteLink detail of an attempt whose resolve the bound cut.
inline constexpr std::string_view kResolveCut = "no answer from the relay before the deadline";

struct InviteResponse {
  std::string contact_id;
  protocol::Frame reply;  // PairingRegister under the link's token
};

class RespondToInvite {
 public:
  RespondToInvite(std::shared_ptr<IdentityService> identity, std::shared_ptr<AcceptPairing> accept,
                  const base::Clock& clock = base::system_clock())
      : identity_(std::move(identity)), accept_(std::move(accept)), clock_(clock) {}

  // InviteLink "Tavrel is not connected to the network. Cannot resolve short invite link." for a
  // short token without a resolver; the resolver's, opening's, decoding's, the checks' and the
  // pairing's errors otherwise. The inviter is paired before the reply is built. With a bound, a
  // resolve still unanswered at its deadline fails the attempt with InviteLink kResolveCut.
  boost::asio::awaitable<Result<InviteResponse>> respond_to_invite(std::string text,
                                                                   std::optional<ResolveBound> bound = std::nullopt);
  boost::asio::awaitable<void> set_short_link_resolver(std::shared_ptr<ShortLinkResolver> resolver) {
    co_await slot_.set(std::move(resolver));
  }

 private:
  const std::shared_ptr<IdentityService> identity_;
  const std::shared_ptr<AcceptPairing> accept_;
  const base::Clock& clock_;
  SharedSlot<ShortLinkResolver> slot_;
};

}  // namespace tavrel::agent
