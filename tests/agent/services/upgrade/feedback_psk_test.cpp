/*
 * Covers planting a pre-shared key for the feedback agent. The agent derives an X25519 pair from
 * its signing key, combines it with the public key found in the metadata table, seals the result
 * under the master key and stores it in pairing_keys. The metadata also records which public key
 * was last used, and that record together with the stored row decides whether a later run has work
 * to do. The tests set metadata, run the planting, and read back the row and the log messages.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>

#include "agent/agent_core.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/upgrade/feedback_psk.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "base/time.hpp"
#include "tests/support/shared_agent_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_identity.hpp"

namespace tavrel::agent {
namespace {

// The tests tell the outcomes apart by these exact messages, because skipping and planting both
// return success.
constexpr std::string_view kPskNotSetPub = "plant_feedback_psk: feedback_x25519_pub not yet set \u2014 skipping";
constexpr std::string_view kPskNotSetMailbox = "plant_feedback_psk: feedback_mailbox_id not yet set \u2014 skipping";
constexpr std::string_view kPskCurrent = "plant_feedback_psk: PSK already planted and current \u2014 skipping";
constexpr std::string_view kPskPlanted = "plant_feedback_psk: PSK planted for feedback-agent";

// The feedback agent's own side: a random X25519 pair whose public half the manifest publishes.
struct FeedbackPskPeer {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 32> public_key{};
  // Random bytes will do as a secret, since X25519 fixes the required bits itself during the
  // multiplication.
  FeedbackPskPeer() {
    randombytes_buf(secret.data(), secret.size());
    crypto_scalarmult_base(public_key.data(), secret.data());
  }
  std::string public_hex() const { return base::hex_encode(public_key); }
};

class FeedbackPsk : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = test::open_shared_core(dir.path());
    ASSERT_TRUE(opened) << opened.error().display();
    core = *opened;
    // Planting derives its key pair from the agent's signing key, so an identity must exist first.
    test::TestIdentityService identity(core->db, core->keystore);
    ASSERT_TRUE(identity.create_now());
    // The contact the upgrade check keeps for the feedback agent, under a mailbox id the manifest
    // no longer names: the planting then falls back to its fixed id, which the row must reference.
    ASSERT_TRUE(core->db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) "
                                  "VALUES ('feedback-agent', X'02', 'old-mailbox', 0)"));
  }
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but keeps
  // running.
  void set_meta(const std::string& key, const std::string& value) { ASSERT_TRUE(metadata_upsert(*core->db, key, value)); }
  // A failed query and a missing row both come back as nullopt.
  std::optional<Blob> psk_blob(const std::string& contact_id) {
    auto blob = core->db->with_connection([&](Connection& c) {
      const SqlValue values[] = {contact_id};
      return c.query_value<Blob>("SELECT psk_encrypted FROM pairing_keys WHERE contact_id = ?1", values);
    });
    return blob ? *blob : std::nullopt;
  }
  Result<void> plant() { return plant_feedback_psk(*core->db, *core->keystore, clock); }
  ::testing::AssertionResult planted_ok() {
    auto planted = plant();
    if (planted) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << planted.error().display();
  }
  // Takes the first 32 bytes of the signing key's secret, the same size of input that
  // derive_feedback_x25519 is given in the other tests.
  std::array<std::uint8_t, 32> seed() {
    auto key = load_signing_key_now(*core->db, *core->keystore);
    std::array<std::uint8_t, 32> out{};
    if (key) std::copy_n(key->secret().data(), out.size(), out.begin());
    return out;
  }

  // Declared before core so that it is destroyed after it; the folder must still be there while
  // the core shuts down.
  test::TempDir dir;
  std::shared_ptr<AgentCore> core;
  base::ManualClock clock;
};

// Walks through the states in order, each step building on the metadata and rows the one before
// left behind. The message counts are running totals, as one capture covers the whole test.
TEST_F(FeedbackPsk, StateTableGivesItsMessageAndRow) {
  const FeedbackPskPeer peer;
  base::log::ScopedCapture capture("tavrel_agent=debug");
  ASSERT_TRUE(planted_ok());
  EXPECT_EQ(capture.events_with_message(kPskNotSetPub).size(), 1u);
  EXPECT_FALSE(psk_blob("feedback-agent"));

  set_meta("feedback_x25519_pub", peer.public_hex());
  ASSERT_TRUE(planted_ok());
  EXPECT_EQ(capture.events_with_message(kPskNotSetMailbox).size(), 1u);
  EXPECT_FALSE(psk_blob("feedback-agent"));

  set_meta("feedback_mailbox_id", "feedback-mailbox");
  ASSERT_TRUE(planted_ok());
  EXPECT_EQ(capture.events_with_message(kPskPlanted).size(), 1u);
  const auto first = psk_blob("feedback-agent");
  ASSERT_TRUE(first);
  // 24 bytes of nonce, the 32-byte key and a 16-byte authentication tag.
  EXPECT_EQ(first->size(), 72u);
  EXPECT_EQ(metadata_get(*core->db, "feedback_x25519_pub_used").value(), peer.public_hex());

  ASSERT_TRUE(planted_ok());  // unchanged metadata and the row present: nothing written
  EXPECT_EQ(capture.events_with_message(kPskCurrent).size(), 1u);
  // Equal bytes show that the stored row was left as it was.
  EXPECT_EQ(psk_blob("feedback-agent"), first);

  ASSERT_TRUE(core->db->execute("DELETE FROM pairing_keys WHERE contact_id = 'feedback-agent'"));
  ASSERT_TRUE(planted_ok());  // the row went while the used key still matches: planted again
  EXPECT_EQ(capture.events_with_message(kPskPlanted).size(), 2u);
  EXPECT_TRUE(psk_blob("feedback-agent"));

  // The recorded key no longer equals the published one, so the existing row does not count as
  // current.
  const FeedbackPskPeer rotated;
  set_meta("feedback_x25519_pub", rotated.public_hex());
  ASSERT_TRUE(planted_ok());  // a rotated key replaces the PSK
  EXPECT_EQ(capture.events_with_message(kPskPlanted).size(), 3u);
  EXPECT_EQ(metadata_get(*core->db, "feedback_x25519_pub_used").value(), rotated.public_hex());
}

TEST_F(FeedbackPsk, AContactWithTheMailboxIdGetsTheRowButTheCheckNamesFeedbackAgentOnly) {
  const FeedbackPskPeer peer;
  // This contact holds the mailbox id named in the metadata, so the row goes to 'c-fb' and not to
  // the fixed 'feedback-agent' id.
  ASSERT_TRUE(core->db->execute(
      "INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c-fb', X'01', 'mb-fb', 0)"));
  set_meta("feedback_x25519_pub", peer.public_hex());
  set_meta("feedback_mailbox_id", "mb-fb");
  base::log::ScopedCapture capture("tavrel_agent=debug");
  ASSERT_TRUE(planted_ok());
  EXPECT_TRUE(psk_blob("c-fb"));
  EXPECT_FALSE(psk_blob("feedback-agent"));
  ASSERT_TRUE(planted_ok());  // no 'feedback-agent' row, so the second run plants again
  EXPECT_EQ(capture.events_with_message(kPskPlanted).size(), 2u);
  EXPECT_TRUE(capture.events_with_message(kPskCurrent).empty());
}

TEST_F(FeedbackPsk, BothSidesAgreeOnThePsk) {
  const FeedbackPskPeer peer;
  set_meta("feedback_x25519_pub", peer.public_hex());
  set_meta("feedback_mailbox_id", "feedback-mailbox");
  ASSERT_TRUE(planted_ok());
  const auto blob = psk_blob("feedback-agent");
  ASSERT_TRUE(blob);
  auto master = core->keystore->load_master_key();
  ASSERT_TRUE(master);
  // The stored blob is the nonce followed by the ciphertext with its tag. The label is bound into
  // the seal, so opening it with any other label fails.
  const std::span<const std::uint8_t> sealed(*blob);
  auto opened = aead_decrypt(master->span(), sealed.first<24>(), sealed.subspan(24), label_bytes("psk-at-rest"));
  ASSERT_TRUE(opened);

  // The feedback side: its own secret with this agent's derived public half.
  const FeedbackX25519 ours = derive_feedback_x25519(seed());
  // Each side multiplies its own secret with the other's public key and reaches the same shared
  // value. Both then need the same derivation label, or the resulting keys would differ.
  std::array<std::uint8_t, 32> shared{};
  ASSERT_EQ(crypto_scalarmult(shared.data(), peer.secret.data(), ours.public_key.data()), 0);
  const auto expected = hkdf_simple(shared, "tavrel-feedback-psk-v1");
  EXPECT_EQ(*opened, std::vector<std::uint8_t>(expected.span().begin(), expected.span().end()));
}

TEST_F(FeedbackPsk, DerivedSecretIsAlwaysClamped) {
  std::array<std::uint8_t, 32> s{};
  for (int i = 0; i < 256; ++i) {
    randombytes_buf(s.data(), s.size());
    const FeedbackX25519 pair = derive_feedback_x25519(s);
    EXPECT_EQ(pair.secret.data()[0] & 7, 0);
    // X25519 secrets have the three lowest bits clear, the top bit clear and the next one set. The
    // mask keeps those upper two bits, so the result must be 0x40.
    EXPECT_EQ(pair.secret.data()[31] & 0xC0, 0x40);
    // The same seed must give the same pair each time, because the other side relies on a public
    // half that does not change.
    EXPECT_EQ(derive_feedback_x25519(s).public_key, pair.public_key);
  }
}

TEST_F(FeedbackPsk, BadPublicKeysFailWithCryptoAndWriteNothing) {
  // Set first so that planting gets as far as the key; without a mailbox id it would skip and
  // return success.
  set_meta("feedback_mailbox_id", "feedback-mailbox");
  // 62 digits decode cleanly to 31 bytes and fail on length. The second key has the full 64
  // characters but is not hex, and 63 digits cannot form whole bytes.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(62, 'a'), "feedback_x25519_pub wrong length"},
      {"zz" + std::string(62, 'a'), "feedback_x25519_pub hex decode: Invalid character 'z' at position 0"},
      {std::string(63, 'a'), "feedback_x25519_pub hex decode: Odd number of digits"},
  };
  for (const auto& [key, text] : cases) {
    set_meta("feedback_x25519_pub", key);
    const auto planted = plant();
    ASSERT_FALSE(planted) << key;
    EXPECT_EQ(planted.error().kind(), AgentErrorKind::kCrypto);
    EXPECT_EQ(planted.error().detail(), text);
    EXPECT_FALSE(psk_blob("feedback-agent"));
    // The bad key must not be recorded as used, since that record is part of deciding whether the
    // planted key is current.
    EXPECT_FALSE(metadata_get(*core->db, "feedback_x25519_pub_used").value());
  }
}

}  // namespace
}  // namespace tavrel::agent
