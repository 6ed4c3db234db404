#pragma once
// The initiator's start of pairing by code. Any task; the services it calls are shared.

#include <boost/asio/awaitable.hpp>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/pairing_code.hpp"

namespace tavrel::agent {

// Loads the signing key and the identity record, then create_code with the identity's device
// fields. The identity service's errors pass unchanged and leave `codes` untouched.
boost::asio::awaitable<Result<CreatedCode>> pairing_code_initiate(IdentityService& identity, PairingCodeService& codes);

}  // namespace tavrel::agent
