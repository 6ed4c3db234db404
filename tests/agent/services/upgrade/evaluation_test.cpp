/*
 * Tests how an upgrade manifest is turned into flags for the running version: up to date, security
 * update, incompatible protocol, and inside the staged rollout. The evaluation rests on a lenient
 * version parser and on a bucket hashed from a public key and the manifest's nonce, and both are
 * tested on their own too. The second half covers the pause switch, a single row in the metadata
 * table that is written by pausing and deleted by resuming.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "agent/services/upgrade/evaluation.hpp"
#include "agent/services/upgrade/pause.hpp"
#include "agent/storage/database.hpp"
#include "base/log/capture.hpp"

namespace tavrel::agent {
namespace {

// Log events are looked up by this text, so it must equal the logged message exactly, dash
// included.
constexpr std::string_view kSanityWarning =
    "manifest sanity check failed: minimum_safe_version > latest_version \u2014 ignoring";

// Fields not set here keep their defaults, which place every evaluation in the flag table inside
// the rollout; tests that need other values assign them afterwards.
UpgradeManifest upgrade_eval_manifest(std::string latest, std::string min_safe) {
  UpgradeManifest m;
  m.latest_version = std::move(latest);
  m.minimum_safe_version = std::move(min_safe);
  return m;
}

// The key matters only for the rollout bucket, so the version and protocol tests could use any
// fixed value.
constexpr std::array<std::uint8_t, 32> kUpgradeEvalKey = {7, 1, 2, 3};

TEST(UpgradeEvaluation, FlagTable) {
  struct Case {
    const char* latest;
    const char* min_safe;
    std::uint8_t protocol;
    bool up_to_date, security_update, protocol_incompatible;
  };
  // Up to date means the latest version has exactly the same text: "0.1.22+build" and "v0.1.22" do
  // not count, and neither does an older latest version. A security update needs the running
  // 0.1.22 to be strictly older than the minimum, so 0.1.23 triggers it while 0.1.22 and its
  // release candidate do not. Versions compare as numbers, so 0.1.2 is below 0.1.22. A minimum
  // protocol of 2 is still accepted; 3 is not.
  const Case cases[] = {
      {"0.1.22", "0.1.0", 2, true, false, false},
      {"0.1.21", "0.1.0", 2, false, false, false},
      {"0.1.22+build", "0.1.0", 2, false, false, false},
      {"v0.1.22", "0.1.0", 2, false, false, false},
      {"0.1.30", "0.1.23", 2, false, true, false},
      {"0.1.30", "0.1.22", 2, false, false, false},
      {"0.1.30", "0.1.22-rc.1", 2, false, false, false},
      {"0.1.30", "0.1.2", 2, false, false, false},
      {"0.1.20", "0.1.30", 2, false, false, false},  // fails the sanity test: no security update
      {"0.1.22", "0.1.0", 0, true, false, false},
      {"0.1.22", "0.1.0", 1, true, false, false},
      {"0.1.22", "0.1.0", 3, true, false, true},
      {"0.1.22", "0.1.0", 255, true, false, true},
  };
  for (const Case& c : cases) {
    UpgradeManifest m = upgrade_eval_manifest(c.latest, c.min_safe);
    m.min_protocol_version = c.protocol;
    const UpgradeCheckResult r = evaluate_manifest(m, kUpgradeEvalKey);
    SCOPED_TRACE(std::string(c.latest) + " / " + c.min_safe + " / " + std::to_string(c.protocol));
    EXPECT_EQ(r.current_version, "0.1.22");
    EXPECT_EQ(r.latest_version, c.latest);
    EXPECT_EQ(r.up_to_date, c.up_to_date);
    EXPECT_EQ(r.security_update, c.security_update);
    EXPECT_EQ(r.protocol_incompatible, c.protocol_incompatible);
    EXPECT_TRUE(r.in_rollout);
  }
}

TEST(UpgradeEvaluation, SanityWarningIsLoggedOncePerEvaluation) {
  base::log::ScopedCapture capture("tavrel_agent=trace");
  // The running 0.1.22 is older than the minimum 0.1.30, yet no security update is reported,
  // because a minimum above the latest version makes the manifest contradict itself and the
  // minimum is ignored.
  const UpgradeCheckResult r = evaluate_manifest(upgrade_eval_manifest("0.1.20", "0.1.30"), kUpgradeEvalKey);
  EXPECT_FALSE(r.security_update);
  EXPECT_FALSE(r.up_to_date);
  const auto events = capture.events_with_message(kSanityWarning);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "tavrel_agent::services::upgrade");
  EXPECT_EQ(events[0].field("latest"), "0.1.20");
  EXPECT_EQ(events[0].field("min_safe"), "0.1.30");
  (void)evaluate_manifest(upgrade_eval_manifest("0.1.30", "0.1.20"), kUpgradeEvalKey);
  // The same versions the right way round add no warning, so the count stays at one.
  EXPECT_EQ(capture.events_with_message(kSanityWarning).size(), 1u);
}

TEST(UpgradeEvaluation, VersionPrecedenceIsStrictlyIncreasing) {
  // Neighbours are picked to separate the rules: numeric identifiers sort before words (alpha.1,
  // alpha.beta), numbers compare by value (beta.2, beta.11), a pre-release sorts before its
  // release, and the last major number is the largest a 64-bit unsigned integer holds.
  const std::vector<std::string> order = {"0.0.0",          "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                          "1.0.0-beta",     "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                          "1.0.0",          "1.2.3-0",      "1.2.3",         "1.10.0",
                                          "2.0.0",          "18446744073709551615.0.0"};
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = 0; j < order.size(); ++j) {
      // Compares every pair in both directions. On the diagonal i < j is false, so a version must
      // not be older than itself.
      EXPECT_EQ(version_is_older(order[i], order[j]), i < j) << order[i] << " vs " << order[j];
    }
  }
  // Pairs of equal precedence, which show how forgiving the parser is: missing or unreadable parts
  // count as 0, a fourth part and build data are ignored, leading zeros have no effect, and one
  // lower-case v is dropped. A number too large for 64 bits also reads as 0.
  const std::pair<const char*, const char*> equal[] = {
      {"1.2", "1.2.0"},   {"1.2.3.4", "1.2.3"}, {"abc", "0.0.0"},           {"1.0.0-01", "1.0.0-1"},
      {"v1.2.3", "1.2.3"}, {"1.2.3+b7", "1.2.3"}, {"01.002.3", "1.2.3"},       {"1.x.3", "1.0.3"},
      {"99999999999999999999.1.0", "0.1.0"},                                  {"1.0.0-a..b", "1.0.0-a..b"},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_FALSE(version_is_older(a, b)) << a << " vs " << b;
    EXPECT_FALSE(version_is_older(b, a)) << b << " vs " << a;
  }
  EXPECT_TRUE(version_is_older("V1.2.3", "0.3.0"));  // upper-case V is not dropped: reads as 0.2.3
  // The build part is cut off before the pre-release is read, so the hyphen in "meta-x" starts
  // nothing. The empty identifier between the two dots is kept.
  const ParsedVersion parsed = parse_version("v1.2.3-rc..1+meta-x");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.patch, 3u);
  EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"rc", "", "1"}));
}

TEST(UpgradeEvaluation, RolloutBoundsStabilityAndSpread) {
  UpgradeManifest m = upgrade_eval_manifest("0.2.0", "0.1.0");
  for (const auto& [percentage, expected] : {std::pair{0, false}, {100, true}, {150, true}, {255, true}}) {
    m.rollout_percentage = static_cast<std::uint8_t>(percentage);
    EXPECT_EQ(evaluate_manifest(m, kUpgradeEvalKey).in_rollout, expected) << percentage;
  }
  // A fixed key and nonce give a fixed bucket (BLAKE2b-512, first 8 bytes big-endian, modulo 100).
  std::array<std::uint8_t, 32> zero_key{};
  std::array<std::uint8_t, 64> digest{};
  // The hash input is the key followed directly by the nonce bytes, and the test rebuilds it by
  // hand so that a change in order or length is noticed.
  std::vector<std::uint8_t> input(zero_key.begin(), zero_key.end());
  input.insert(input.end(), {'n', '1'});
  crypto_generichash(digest.data(), digest.size(), input.data(), input.size(), nullptr, 0);
  std::uint64_t head = 0;
  for (int i = 0; i < 8; ++i) head = (head << 8) | digest[i];
  const auto expected_bucket = static_cast<std::uint8_t>(head % 100);
  EXPECT_EQ(rollout_bucket(zero_key, "n1"), expected_bucket);
  m.rollout_nonce = "n1";
  // A key is in when its bucket is below the percentage: with bucket 42, 43 percent includes it
  // and 42 does not. Buckets run from 0 to 99, so the sum here is at most 100.
  m.rollout_percentage = static_cast<std::uint8_t>(expected_bucket + 1);
  EXPECT_TRUE(evaluate_manifest(m, zero_key).in_rollout);
  m.rollout_percentage = expected_bucket;
  EXPECT_EQ(evaluate_manifest(m, zero_key).in_rollout, false);

  // At 30 percent about 3000 of 10000 random keys should be inside. The standard deviation is
  // about 46, so limits of 200 either way lie more than four deviations out and chance failures
  // are very rare.
  int inside = 0;
  m.rollout_percentage = 30;
  m.rollout_nonce = "spread";
  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 10000; ++i) {
    randombytes_buf(key.data(), key.size());
    inside += evaluate_manifest(m, key).in_rollout ? 1 : 0;
  }
  EXPECT_GE(inside, 2800);
  EXPECT_LE(inside, 3200);
}

class UpgradePause : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 32> key{};
    auto opened = Database::open(":memory:", key);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    db = std::move(opened).value();
    ASSERT_TRUE(db->create_schema());
  }
  std::size_t pause_rows() {
    auto rows = metadata_like(*db, "upgrade_paused");
    // A failed query gives 999, which cannot be mistaken for the 0 or 1 rows the tests expect.
    return rows ? rows->size() : 999;
  }
  std::shared_ptr<Database> db;
};

TEST_F(UpgradePause, PauseResumeAndOnlyTrueCounts) {
  base::log::ScopedCapture capture("tavrel_agent=info");
  EXPECT_FALSE(upgrades_paused(*db));
  ASSERT_TRUE(resume_upgrades(*db));  // not paused: still succeeds
  ASSERT_TRUE(pause_upgrades(*db));
  ASSERT_TRUE(pause_upgrades(*db));
  // Pausing twice updates the one row instead of adding a second, though each call logs its own
  // event.
  EXPECT_EQ(pause_rows(), 1u);
  EXPECT_TRUE(upgrades_paused(*db));
  EXPECT_EQ(capture.events_with_message("upgrades paused").size(), 2u);
  ASSERT_TRUE(resume_upgrades(*db));
  EXPECT_FALSE(upgrades_paused(*db));
  EXPECT_EQ(pause_rows(), 0u);
  // The count includes the first resume, which had nothing to remove but logs all the same.
  EXPECT_EQ(capture.events_with_message("upgrades resumed").size(), 2u);
  // These values are written past pause_upgrades to show that the stored text must match exactly;
  // other case, a digit or a trailing space leaves upgrades running.
  for (const char* value : {"TRUE", "1", "true ", ""}) {
    ASSERT_TRUE(metadata_upsert(*db, "upgrade_paused", value));
    EXPECT_FALSE(upgrades_paused(*db)) << value;
  }
}

TEST_F(UpgradePause, DatabaseErrorsAreReturnedAndNothingIsLogged) {
  ASSERT_TRUE(db->execute("DROP TABLE metadata"));
  base::log::ScopedCapture capture("tavrel_agent=info");
  const auto paused = pause_upgrades(*db);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_FALSE(resume_upgrades(*db));
  // Reading the flag has no error result, so an unreadable table counts as not paused.
  EXPECT_FALSE(upgrades_paused(*db));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace tavrel::agent
