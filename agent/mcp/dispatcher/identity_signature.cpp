#include "agent/mcp/dispatcher/identity_signature.hpp"

#include <sodium.h>

#include <array>

#include "agent/agent_core.hpp"
#include "base/hex.hpp"

namespace tavrel::agent::mcp {

boost::asio::awaitable<Result<IdentitySignature>> sign_with_identity_key(AgentCore& core,
                                                                         std::span<const std::uint8_t> bytes) {
  auto loaded = co_await core.identity->load_signing_key();
  if (!loaded) co_return fail(std::move(loaded).error());
  // The key's locked pages are wiped when `key` goes, at the end of this call.
  const SigningKey key = std::move(loaded).value();
  std::array<std::uint8_t, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr, bytes.data(), bytes.size(), key.secret().data());
  co_return IdentitySignature{base::hex_encode(signature), base::hex_encode(key.public_key())};
}

}  // namespace tavrel::agent::mcp
