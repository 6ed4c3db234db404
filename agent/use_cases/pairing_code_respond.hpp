#pragma once
// The responder's side of pairing by code: checks the initiator's signed one-shot key and mailbox
// id, makes its own one-shot key, creates the contact and returns what the answer to the initiator
// carries. Stateless; every secret it touches is wiped before it returns.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "agent/core/error.hpp"
#include "agent/services/identity.hpp"
#include "agent/use_cases/accept_pairing.hpp"
#include "protocol/frame.hpp"

namespace tavrel::agent {

struct PairingCodeAnswer {
  std::string contact_id;
  protocol::PublicKey eph_pubkey{};
  protocol::Signature eph_signature{};
  std::uint64_t timestamp = 0;
};

// Fails with Identity "invalid public key" or PairingCode "mailbox_id mismatch", "missing
// eph_pubkey", "missing eph_signature — required for MITM protection", "missing timestamp —
// required for eph_signature verification", "bad signature length"; the binding check's, the key
// agreement's, the signing key's and accept_pairing's errors pass through.
boost::asio::awaitable<Result<PairingCodeAnswer>> pairing_code_respond(protocol::PairingFrame result,
                                                                      IdentityService& identity,
                                                                      AcceptPairing& accept, const base::Clock& clock);

}  // namespace tavrel::agent
