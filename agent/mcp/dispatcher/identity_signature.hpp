#pragma once
// Signing bytes with the agent's identity key, for the tools that send signed material (a shared
// skill package). The key is loaded for each call and wiped when the call ends.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "agent/core/error.hpp"

namespace tavrel::agent {
class AgentCore;
}

namespace tavrel::agent::mcp {

struct IdentitySignature {
  std::string signature;   // 128 lower-case hex digits: Ed25519 over the bytes as given
  std::string public_key;  // 64 lower-case hex digits: the identity's Ed25519 public key
  bool operator==(const IdentitySignature&) const = default;
};

// The errors of IdentityService::load_signing_key unchanged (no identity yet, a locked key store).
// `bytes` must stay alive until the call completes.
boost::asio::awaitable<Result<IdentitySignature>> sign_with_identity_key(AgentCore& core,
                                                                         std::span<const std::uint8_t> bytes);

}  // namespace tavrel::agent::mcp
