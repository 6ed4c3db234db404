#pragma once
// Who is on the other end of an accepted local-mesh connection, as the kernel records it
// (SO_PEERCRED): nothing the peer sends is trusted for this. Synchronous system calls; no locks.

#include <cstdint>
#include <string>
#include <utility>

#include "agent/local_mesh/rate_limit.hpp"
#include "base/expected.hpp"

namespace tavrel::agent {

// SHA-256 of "tavrel/mesh-peer-cred/v1", then pid and uid as big-endian u32: the same in every
// daemon and across restarts.
PeerCredentialKey peer_credential_key(std::uint32_t pid, std::uint32_t uid);

// Success when the peer of the connected Unix socket `fd` runs as `expected_uid`. Errors: the
// system's text when the query fails; "mesh peer uid {} does not match daemon uid {}" (after the
// warning, target tavrel_agent::local_mesh::peer_auth) when it runs as another user.
base::Expected<void, std::string> check_peer_uid(int fd, std::uint32_t expected_uid);

// The peer's credential key and user id, or the system's text of a failed query.
base::Expected<std::pair<PeerCredentialKey, std::uint32_t>, std::string> peer_credential_key_and_uid(int fd);

}  // namespace tavrel::agent
