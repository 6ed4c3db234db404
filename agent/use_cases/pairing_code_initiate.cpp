/*
 * Chains two awaited loads into one synchronous code creation; returning early on either failure
 * means create_code_now only runs with a loaded key and record.
 */
#include "agent/use_cases/pairing_code_initiate.hpp"

namespace tavrel::agent {

boost::asio::awaitable<Result<CreatedCode>> pairing_code_initiate(IdentityService& identity, PairingCodeService& codes) {
  auto key = co_await identity.load_signing_key();
  if (!key) co_return fail(key.error());
  auto record = co_await identity.get_identity();
  if (!record) co_return fail(record.error());
  co_return codes.create_code_now(*key, record->device_id, record->device_chain_id);
}

}  // namespace tavrel::agent
