/*
 * Tests one-use Diffie-Hellman key pairs: both sides reach the same secret, and ephemeral_dh
 * empties the optional that holds the private key, so a second call with it fails.
 */
#include "crypto/ephemeral.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tavrel::crypto {
namespace {

TEST(Ephemeral, BothSidesAgreeAndEachSecretWorksOnce) {
  EphemeralKeyPair alice = generate_ephemeral();
  EphemeralKeyPair bob = generate_ephemeral();
  EXPECT_NE(alice.public_key, bob.public_key);
  auto ab = ephemeral_dh(alice.secret, bob.public_key);
  auto ba = ephemeral_dh(bob.secret, alice.public_key);
  ASSERT_TRUE(ab.has_value());
  ASSERT_TRUE(ba.has_value());
  EXPECT_TRUE(std::equal(ab->span().begin(), ab->span().end(), ba->span().begin()));
  EXPECT_FALSE(alice.secret.has_value());

  auto again = ephemeral_dh(alice.secret, bob.public_key);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "psk: ephemeral secret already consumed");
}

TEST(Ephemeral, AllZeroPeerKeyGivesAllZeroSecret) {
  EphemeralKeyPair pair = generate_ephemeral();
  const std::array<std::uint8_t, 32> zero{};
  auto shared = ephemeral_dh(pair.secret, zero);
  ASSERT_TRUE(shared.has_value());
  // ephemeral_dh reports success here, so a caller that wants to refuse such a peer key has to
  // test is_zero() itself.
  EXPECT_TRUE(shared->is_zero());
}

}  // namespace
}  // namespace tavrel::crypto
