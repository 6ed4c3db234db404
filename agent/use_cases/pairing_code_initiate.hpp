#pragma once
// The initiator's start of pairing by code. Any task; the services it calls are shared.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/pairing_code.hpp"

namespace tavrel::agent {

// Loads the signing key and the identity record, then create_code with the identity's device
// fields. The identity service's errors pass unchanged and leave `codes` untouched.
boost::asio::awaitable<Result<CreatedCode>> pairing_code_initiate(IdentityService& identity, PairingCodeService& codes);

// The same over the services the agent core holds, for the tools that start a pairing.
class PairingCodeInitiate {
 public:
  PairingCodeInitiate(std::shared_ptr<IdentityService> identity, std::shared_ptr<PairingCodeService> codes)
      : identity_(std::move(identity)), codes_(std::move(codes)) {}
  boost::asio::awaitable<Result<CreatedCode>> initiate() { return pairing_code_initiate(*identity_, *codes_); }

 private:
  const std::shared_ptr<IdentityService> identity_;
  const std::shared_ptr<PairingCodeService> codes_;
};

}  // namespace tavrel::agent
