#pragma once
// AcceptPairing: the last step of every pairing. Stores the peer as a paired contact and installs
// the pre-shared key derived from the pairing's shared secret. Shared; any task.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agent/core/error.hpp"
#include "agent/services/contacts.hpp"
#include "agent/services/crypto_service.hpp"
#include "agent/services/identity.hpp"

namespace tavrel::agent {

inline constexpr std::string_view kPairingSourceInvite = "invite_link";
inline constexpr std::string_view kPairingSourceCode = "pairing_code";

class AcceptPairing {
 public:
  AcceptPairing(std::shared_ptr<IdentityService> identity, std::shared_ptr<CryptoService> crypto,
                std::shared_ptr<ContactService> contacts)
      : identity_(std::move(identity)), crypto_(std::move(crypto)), contacts_(std::move(contacts)) {}

  // The contact id. A known public key returns its contact unchanged. A chain key other than the
  // public key is not proven by the peer's binding and is dropped (with a warning). When a step after
  // the contact was added fails, the contact is removed again and the step's error returned.
  boost::asio::awaitable<Result<std::string>> accept_pairing(protocol::PublicKey peer_pubkey,
                                                             std::span<const std::uint8_t, 32> shared_secret,
                                                             std::optional<std::string> display_name,
                                                             std::optional<std::string> device_chain_id,
                                                             std::string pairing_source,
                                                             std::optional<protocol::PublicKey> chain_pubkey);

 private:
  const std::shared_ptr<IdentityService> identity_;
  const std::shared_ptr<CryptoService> crypto_;
  const std::shared_ptr<ContactService> contacts_;
};

}  // namespace tavrel::agent
