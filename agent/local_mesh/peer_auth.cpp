/*
 * Asks the kernel which process and user are behind a connected Unix socket, then either compares
 * the user or derives a key from both ids. The two entry points share read_peer_credentials, so a
 * failed query gives the same kind of error text in both. The descriptor is only borrowed and
 * stays open.
 */
#include "agent/local_mesh/peer_auth.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace tavrel::agent {
namespace {

constexpr std::string_view kPeerAuthLogTarget = "tavrel_agent::local_mesh::peer_auth";
// Must stay exactly 24 bytes long, because the pid is written at offset 24. Another label would
// change each derived key.
constexpr std::string_view kKeyLabel = "tavrel/mesh-peer-cred/v1";

base::Expected<ucred, std::string> read_peer_credentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  // The kernel reports the ids recorded when the connection was set up, not the peer's current
  // ones.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return base::unexpected(std::string(std::strerror(errno)));
  }
  return credentials;
}

void put_be32(std::uint8_t* out, std::uint32_t value) {
  // Shifts make the result independent of the host's byte order: 1000 (0x000003e8) gives 00 00 03
  // e8.
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

PeerCredentialKey peer_credential_key(std::uint32_t pid, std::uint32_t uid) {
  std::array<std::uint8_t, 32> input{};
  std::memcpy(input.data(), kKeyLabel.data(), kKeyLabel.size());
  // The label fills bytes 0 to 23, the pid 24 to 27 and the uid 28 to 31, which uses up the 32
  // bytes.
  put_be32(input.data() + 24, pid);
  put_be32(input.data() + 28, uid);
  PeerCredentialKey key{};
  crypto_hash_sha256(key.data(), input.data(), input.size());
  return key;
}

base::Expected<void, std::string> check_peer_uid(int fd, std::uint32_t expected_uid) {
  auto credentials = read_peer_credentials(fd);
  if (!credentials) return base::unexpected(std::move(credentials.error()));
  const auto actual_uid = static_cast<std::uint32_t>(credentials->uid);
  // Root gets no exception: with 1000 expected, a peer with uid 0 is refused.
  if (actual_uid == expected_uid) return {};
  base::log::warn(kPeerAuthLogTarget, "mesh_server: rejected peer with mismatched UID (defense in depth — UDS 0600 should have rejected first)",
                  {{"actual_uid", actual_uid}, {"expected_uid", expected_uid}});
  return base::unexpected(fmt::format("mesh peer uid {} does not match daemon uid {}", actual_uid, expected_uid));
}

base::Expected<std::pair<PeerCredentialKey, std::uint32_t>, std::string> peer_credential_key_and_uid(int fd) {
  auto credentials = read_peer_credentials(fd);
  if (!credentials) return base::unexpected(std::move(credentials.error()));
  const auto pid = static_cast<std::uint32_t>(credentials->pid);
  const auto uid = static_cast<std::uint32_t>(credentials->uid);
  return std::pair{peer_credential_key(pid, uid), uid};
}

}  // namespace tavrel::agent
