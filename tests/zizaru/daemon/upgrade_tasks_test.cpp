#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <fstream>
#include <sstream>

#include "agent/services/upgrade/manifest_signature.hpp"
#include "agent/storage/database.hpp"
#include "base/hex.hpp"
#include "tests/support/test_identity.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/shared_agent_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/daemon/upgrade_tasks.hpp"

namespace tavrel::zizaru {
namespace {

std::string upgrade_task_fixture(const std::string& name) {
  std::ifstream in(std::string(TAVREL_RELEASE_FIXTURES) + "/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  std::string text = out.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A core with an identity, and manifests signed with the test release key.
class UpgradeTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = test::open_shared_core(dir_.path());
    ASSERT_TRUE(opened) << opened.error().display();
    core_ = *opened;
    test::TestIdentityService identity(core_->db, core_->keystore);
    ASSERT_TRUE(identity.create_now());
    const auto seed = base::hex_decode(upgrade_task_fixture("test.key"));
    ASSERT_TRUE(seed && seed->size() == 32);
    crypto_sign_seed_keypair(pk_.data(), sk_.data(), seed->data());
  }
  // `members` inside braces, then the signature as the last member.
  std::string signed_manifest(const std::string& members) const {
    const std::string unsigned_text = "{" + members + "}";
    const std::string covered = agent::split_manifest_signature(unsigned_text);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         sk_.data());
    return "{" + members + R"(,"signature":")" + base::hex_encode(sig) + "\"}";
  }
  agent::Result<agent::UpgradeCheckResult> check(const std::string& body) {
    return record_upgrade_check(*core_, body, clock_, upgrade_task_fixture("test.pub"));
  }
  std::optional<std::string> meta(const std::string& key) {
    auto value = agent::metadata_get(*core_->db, key);
    return value ? *value : std::nullopt;
  }
  std::optional<agent::Blob> contact_key() {
    auto key = core_->db->with_connection(
        [](agent::Connection& c) { return c.query_value<agent::Blob>("SELECT pubkey FROM contacts WHERE contact_id = 'feedback-agent'"); });
    return key ? *key : std::nullopt;
  }
  std::size_t metadata_rows() {
    auto rows = agent::metadata_like(*core_->db, "%");
    return rows ? rows->size() : 0;
  }

  test::TempDir dir_;
  std::shared_ptr<agent::AgentCore> core_;
  base::ManualClock clock_;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

constexpr std::string_view kUpgradeTaskVersions = R"("latest_version":"0.2.0","minimum_safe_version":"0.1.0")";

TEST_F(UpgradeTasks, UnsignedPausedOrTamperedManifestsWriteNothing) {
  const std::size_t before = metadata_rows();
  const std::pair<std::string, std::string> cases[] = {
      {"{" + std::string(kUpgradeTaskVersions) + "}", "upgrade: E01: tavrel.json signature missing"},
      {"{" + std::string(kUpgradeTaskVersions) + R"(,"signature":""})", "upgrade: E01: tavrel.json signature missing"},
      {upgrade_task_fixture("manifest.tampered.json"), "upgrade: E01: tavrel.json signature verification failed"},
      {"<html>404</html>", "upgrade: parse tavrel.json: expected value at line 1 column 1"},
  };
  for (const auto& [body, error] : cases) {
    const auto refused = check(body);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), error);
  }
  EXPECT_EQ(metadata_rows(), before);
  EXPECT_FALSE(meta("upgrade:cached_result"));

  ASSERT_TRUE(agent::metadata_upsert(*core_->db, "upgrade_paused", "true"));
  base::log::ScopedCapture capture("tavrel_agent=info");
  const auto paused = check(upgrade_task_fixture("manifest.signed.json"));
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().display(), "upgrade: upgrades are paused");
  EXPECT_EQ(capture.events_with_message("upgrade check skipped: upgrades are paused").size(), 1u);
  EXPECT_FALSE(meta("upgrade:cached_result"));
  EXPECT_FALSE(meta("feedback_mailbox_id"));
}

TEST_F(UpgradeTasks, WithoutAMailboxIdOnlyTheTwoCacheRowsAreWritten) {
  const std::size_t before = metadata_rows();
  const auto checked = check(signed_manifest(std::string(kUpgradeTaskVersions)));
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(metadata_rows(), before + 2);
  EXPECT_EQ(meta("upgrade:cached_result"),
            R"({"current_version":"0.1.22","latest_version":"0.2.0","up_to_date":false,"security_update":false,)"
            R"("protocol_incompatible":false,"in_rollout":true})");
  EXPECT_EQ(meta("upgrade:last_check_at"), "1780000000");
  EXPECT_FALSE(contact_key());
}

TEST_F(UpgradeTasks, FeedbackContactKeyIsPlaceholderOrKeptWhenTheManifestHasNone) {
  const std::string no_key = std::string(kUpgradeTaskVersions) + R"(,"feedback_mailbox_id":"mb-1")";
  ASSERT_TRUE(check(signed_manifest(no_key)));
  EXPECT_EQ(contact_key(), agent::Blob{0x00});
  EXPECT_FALSE(meta("feedback_agent_pubkey"));

  const std::string with_key = std::string(kUpgradeTaskVersions) +
                               R"(,"feedback_mailbox_id":"mb-2","feedback_agent_pubkey":")" + std::string(64, 'A') +
                               R"(","feedback_x25519_pub":"x1")";
  ASSERT_TRUE(check(signed_manifest(with_key)));
  EXPECT_EQ(contact_key(), agent::Blob(32, 0xAA));
  EXPECT_EQ(meta("feedback_x25519_pub"), "x1");

  // A later manifest without a key: the row keeps its key, the stored texts stay.
  const std::string later = std::string(kUpgradeTaskVersions) + R"(,"feedback_mailbox_id":"mb-3")";
  ASSERT_TRUE(check(signed_manifest(later)));
  EXPECT_EQ(contact_key(), agent::Blob(32, 0xAA));
  EXPECT_EQ(meta("feedback_mailbox_id"), "mb-3");
  EXPECT_EQ(meta("feedback_agent_pubkey"), std::string(64, 'A'));
  EXPECT_EQ(meta("feedback_x25519_pub"), "x1");
  auto mailbox = core_->db->with_connection([](agent::Connection& c) {
    return c.query_value<std::string>("SELECT mailbox_id || '|' || alias || '|' || trust_level FROM contacts WHERE contact_id = 'feedback-agent'");
  });
  ASSERT_TRUE(mailbox && mailbox->has_value());
  EXPECT_EQ(**mailbox, "mb-3|Hi Tavrel|system");
}

TEST_F(UpgradeTasks, StartupFeedbackKeyTaskWarnsOnlyWhenThePlantFails) {
  auto* core = &core_;
  base::ManualClock& clock = clock_;
  base::Runtime runtime{1};
  constexpr std::string_view kWarning = "plant_feedback_psk failed at startup";

  {  // nothing stored yet: nothing to plant, nothing to say
    base::log::ScopedCapture capture("tavrel_zizaru=info");
    runtime.block_on(startup_feedback_psk_task(*core, clock));
    EXPECT_TRUE(capture.events_with_message(kWarning).empty());
  }
  ASSERT_TRUE(agent::metadata_upsert(*(*core)->db, "feedback_mailbox_id", "mb"));
  ASSERT_TRUE(agent::metadata_upsert(*(*core)->db, "feedback_x25519_pub", std::string(62, 'a')));
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  runtime.block_on(startup_feedback_psk_task(*core, clock));
  const auto warnings = capture.events_with_message(kWarning);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, base::log::Level::kWarn);
  EXPECT_EQ(warnings[0].target, "tavrel_zizaru::daemon");
  EXPECT_EQ(warnings[0].field("error"), "crypto: feedback_x25519_pub wrong length");
}

}  // namespace
}  // namespace tavrel::zizaru
