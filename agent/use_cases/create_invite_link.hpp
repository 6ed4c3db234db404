#pragma once
// CreateInviteLink: makes an invite link, seals its fragment under a fresh short token, publishes
// the payload on the relay's short-link API and returns the short invite URL. Shared; any task.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/invite_link.hpp"
#include "agent/services/short_link.hpp"
#include "agent/site_config.hpp"

namespace tavrel::agent {

// The origin that precedes "/i#" and the token: the build's site setting.
inline constexpr std::string_view kInviteSiteOrigin = kSiteOrigin;

struct CreatedInvite {
  InviteLinkRow row;  // as created: unpublished, no lookup id
  InviteLinkFragment fragment;
  std::string url;  // carries the link secret: never logged
};

class CreateInviteLink {
 public:
  CreateInviteLink(std::shared_ptr<IdentityService> identity, std::shared_ptr<InviteLinkService> links)
      : identity_(std::move(identity)), links_(std::move(links)) {}

  // InviteLink "Tavrel is not connected to the network. Please try again later." without a
  // publisher (nothing stored); a refused publish revokes the new link and returns the relay's error.
  boost::asio::awaitable<Result<CreatedInvite>> create_invite_link(std::optional<std::uint32_t> max_uses,
                                                                   std::optional<std::uint32_t> expires_in_hours);
  boost::asio::awaitable<void> set_short_link_publisher(std::shared_ptr<ShortLinkPublisher> publisher) {
    co_await slot_.set(std::move(publisher));
  }
  boost::asio::awaitable<std::shared_ptr<ShortLinkPublisher>> short_link_publisher() { return slot_.get(); }

 private:
  const std::shared_ptr<IdentityService> identity_;
  const std::shared_ptr<InviteLinkService> links_;
  SharedSlot<ShortLinkPublisher> slot_;
};

}  // namespace tavrel::agent
