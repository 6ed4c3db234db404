// The local-mesh flood guard on a manual clock, and the peer credentials the kernel reports.

#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "agent/local_mesh/peer_auth.hpp"
#include "agent/local_mesh/rate_limit.hpp"
#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "base/unique_fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel {
namespace {

using agent::MeshRateLimiter;
using std::chrono::milliseconds;

agent::PeerCredentialKey mesh_rate_key(std::uint32_t pid) { return agent::peer_credential_key(pid, 1000); }

// Takes `n` connections for `key`; returns how many were let through.
int mesh_rate_take(MeshRateLimiter& limiter, const agent::PeerCredentialKey& key, int n, std::uint32_t uid = 1000) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += limiter.check(key, uid) ? 1 : 0;
  return allowed;
}

TEST(MeshRateLimiter, CredentialBucketRefillsWholeTokensOnly) {
  base::ManualClock clock;
  MeshRateLimiter limiter(&clock);
  const auto key = mesh_rate_key(4711);
  EXPECT_EQ(mesh_rate_take(limiter, key, 101), 100);  // the 101st in the same instant is refused

  struct Step {
    milliseconds advance;
    bool allowed;
    milliseconds last_refill_since_start;  // where last_refill stands afterwards
  };
  // 600 ms earn exactly one token; 1000 ms earn one and forfeit 400 ms; 500 ms earn nothing and
  // leave last_refill, so the next 100 ms complete a token from the accumulated time.
  const std::vector<Step> steps = {
      {milliseconds(600), true, milliseconds(600)},   {milliseconds(0), false, milliseconds(600)},
      {milliseconds(1000), true, milliseconds(1600)}, {milliseconds(500), false, milliseconds(1600)},
      {milliseconds(100), true, milliseconds(2200)},
  };
  const base::SteadyTime start = clock.steady_now();
  milliseconds elapsed(0);
  for (const Step& step : steps) {
    clock.advance(step.advance);
    elapsed += step.advance;
    SCOPED_TRACE(elapsed.count());
    EXPECT_EQ(limiter.check(key, 1000), step.allowed);
    const auto bucket = limiter.credential_bucket(key);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->tokens, 0u);
    EXPECT_EQ(bucket->last_refill - start, step.last_refill_since_start);
  }
}

TEST(MeshRateLimiter, UidCeilingStopsRotationAndARefusalTakesNothing) {
  base::ManualClock clock;
  MeshRateLimiter limiter(&clock);
  for (std::uint32_t pid = 1; pid <= 5; ++pid) EXPECT_EQ(mesh_rate_take(limiter, mesh_rate_key(pid), 100), 100);
  const auto fresh = mesh_rate_key(6);
  EXPECT_FALSE(limiter.check(fresh, 1000));
  EXPECT_FALSE(limiter.credential_bucket(fresh)) << "a refusal at the ceiling creates no credential bucket";
  // Another user id has a ceiling of its own.
  EXPECT_TRUE(limiter.check(fresh, 1001));

  // 120 ms earn the uid bucket one token; the credential that is still empty is refused and the
  // uid token stays for the next credential.
  clock.advance(milliseconds(120));
  const auto spent = mesh_rate_key(1);
  EXPECT_FALSE(limiter.check(spent, 1000));
  EXPECT_TRUE(limiter.check(mesh_rate_key(7), 1000));
  EXPECT_FALSE(limiter.check(mesh_rate_key(8), 1000));
}

TEST(MeshRateLimiter, TrackedCredentialsAreBoundedByEvictingTheOldest) {
  base::ManualClock clock;
  MeshRateLimiter limiter(&clock);
  // Spread over time and user ids so that no ceiling interferes; pid 0 is the oldest.
  for (std::uint32_t pid = 0; pid < agent::MAX_TRACKED_CREDENTIALS; ++pid) {
    ASSERT_TRUE(limiter.check(mesh_rate_key(pid), pid));
    clock.advance(milliseconds(1));
  }
  EXPECT_EQ(limiter.tracked_credentials(), agent::MAX_TRACKED_CREDENTIALS);
  // A known credential never evicts.
  EXPECT_TRUE(limiter.check(mesh_rate_key(5), 5));
  EXPECT_EQ(limiter.tracked_credentials(), agent::MAX_TRACKED_CREDENTIALS);
  EXPECT_TRUE(limiter.credential_bucket(mesh_rate_key(0)));
  // The 1025th evicts the one refilled longest ago.
  EXPECT_TRUE(limiter.check(mesh_rate_key(5000), 5000));
  EXPECT_EQ(limiter.tracked_credentials(), agent::MAX_TRACKED_CREDENTIALS);
  EXPECT_FALSE(limiter.credential_bucket(mesh_rate_key(0)));
  EXPECT_TRUE(limiter.credential_bucket(mesh_rate_key(1)));
  EXPECT_TRUE(limiter.credential_bucket(mesh_rate_key(5000)));
}

TEST(MeshPeerAuth, CredentialKeyHashesLabelPidAndUidBigEndian) {
  std::vector<std::uint8_t> input;
  const std::string label = "tavrel/mesh-peer-cred/v1";
  input.insert(input.end(), label.begin(), label.end());
  for (std::uint8_t b : {0x00, 0x00, 0x12, 0x67, 0x00, 0x00, 0x03, 0xE8}) input.push_back(b);  // 4711, 1000
  ASSERT_EQ(input.size(), 32u);
  agent::PeerCredentialKey expected{};
  crypto_hash_sha256(expected.data(), input.data(), input.size());
  EXPECT_EQ(agent::peer_credential_key(4711, 1000), expected);
  EXPECT_NE(agent::peer_credential_key(1000, 4711), expected);
}

TEST(MeshPeerAuth, KernelCredentialsOfAConnectedPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const base::UniqueFd a(fds[0]);
  const base::UniqueFd b(fds[1]);
  const auto uid = static_cast<std::uint32_t>(::geteuid());
  EXPECT_TRUE(agent::check_peer_uid(a.get(), uid));
  const auto credentials = agent::peer_credential_key_and_uid(a.get());
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->first, agent::peer_credential_key(static_cast<std::uint32_t>(::getpid()), uid));
  EXPECT_EQ(credentials->second, uid);
  // Not a socket: the system's error, not a guess.
  EXPECT_FALSE(agent::check_peer_uid(-1, uid));
  EXPECT_FALSE(agent::peer_credential_key_and_uid(-1));
}

TEST(MeshPeerAuth, PeerOfAnotherUserIsRefusedWithTheWarning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as uid 65534";
  test::TempDir dir;
  const std::string path = (dir / "peer.sock").string();
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    char byte = 0;
    (void)::read(fd, &byte, 1);  // until the parent closes
    ::_exit(0);
  }
  const base::UniqueFd accepted(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  base::log::ScopedCapture capture("tavrel_agent::local_mesh::peer_auth=warn");
  const auto checked = agent::check_peer_uid(accepted.get(), 0);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "mesh peer uid 65534 does not match daemon uid 0");
  const auto warnings = capture.events_with_message(
      "mesh_server: rejected peer with mismatched UID (defense in depth — UDS 0600 should have rejected first)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("actual_uid"), "65534");
  EXPECT_EQ(warnings[0].field("expected_uid"), "0");
  int status = 0;
  ::shutdown(accepted.get(), SHUT_RDWR);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavrel
