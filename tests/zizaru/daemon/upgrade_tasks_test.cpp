#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <chrono>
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
#include "tests/support/fake_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_connect_proxy.hpp"
#include "tests/support/test_http_server.hpp"
#include "tests/support/test_pki.hpp"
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
class UpgradeTasksCore : public ::testing::Test {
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

constexpr std::string_view kUpgradeSitePath = "/.well-known/tavrel.json";

// Beside the core, a TLS release site of the test PKI serving manifests signed with the test release
// key, and checks that trust only that PKI and see only the environment and --relay-proxy value a
// case gives.
class UpgradeTasks : public UpgradeTasksCore {
 protected:
  UpgradeCheckSeams seams(std::map<std::string, std::string> env = {},
                          std::optional<std::string> cli_proxy = std::nullopt) const {
    UpgradeCheckSeams out;
    out.url = site_.url(kUpgradeSitePath);
    out.root_pems = {pki_.root().cert_pem};
    out.timeout = std::chrono::seconds(10);
    out.cli_proxy = std::move(cli_proxy);
    out.env = test::env_of(std::move(env));
    out.release_key_hex = upgrade_task_fixture("test.pub");
    return out;
  }
  void serve(std::string body, std::chrono::milliseconds head_delay = std::chrono::milliseconds(0)) {
    test::HttpScript script;
    script.body = std::move(body);
    script.head_delay = head_delay;
    site_.route(std::string(kUpgradeSitePath), std::move(script));
  }
  base::Expected<agent::UpgradeCheckResult, std::string> run_check(const UpgradeCheckSeams& with) {
    return test::block_on(runtime_, run_upgrade_check(core_, with, clock_));
  }
  // A manifest naming the feedback agent with a usable X25519 key; gives that key's hex.
  std::string feedback_manifest(std::string* x25519_hex = nullptr) const {
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 32> sk{};
    crypto_box_keypair(pk.data(), sk.data());
    const std::string hex = base::hex_encode(pk);
    if (x25519_hex != nullptr) *x25519_hex = hex;
    return signed_manifest(std::string(kUpgradeTaskVersions) + R"(,"feedback_mailbox_id":"mb-f","feedback_agent_pubkey":")" +
                           std::string(64, 'b') + R"(","feedback_x25519_pub":")" + hex + "\"");
  }
  bool upgrade_site_wait(const std::function<bool()>& done) const { return site_.wait_until(done); }

  test::TestPki pki_;
  test::TestHttpServer site_{{true, &pki_}};
  base::Runtime runtime_{2};
};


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

// ---- The check against a release site on loopback, and the tasks that run it ----

TEST_F(UpgradeTasks, ACheckFetchesVerifiesAndCaches) {
  serve(signed_manifest(std::string(kUpgradeTaskVersions)));
  const auto checked = run_check(seams());
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->latest_version, "0.2.0");
  EXPECT_EQ(site_.request_count(kUpgradeSitePath), 1u);
  EXPECT_TRUE(meta("upgrade:cached_result"));
  EXPECT_EQ(site_.requests()[0].headers.count("user-agent"), 0u);
}

// Failures of the fetch or of verification are the check's error, and nothing is stored.
TEST_F(UpgradeTasks, FailedChecksStoreNothing) {
  struct Case {
    std::string name;
    test::HttpScript script;
    std::string error;
  };
  test::HttpScript page;
  page.status = 404;
  page.body = "<html>404</html>";
  test::HttpScript huge;
  huge.body = std::string(9 * 1024 * 1024, 'x');
  test::HttpScript unsigned_manifest;
  unsigned_manifest.body = "{" + std::string(kUpgradeTaskVersions) + "}";
  const Case cases[] = {
      {"404 page", page, "upgrade: parse tavrel.json: expected value at line 1 column 1"},
      {"oversize", huge, "body: response larger than 8388608 bytes"},
      {"unsigned", unsigned_manifest, "upgrade: E01: tavrel.json signature missing"},
  };
  const std::size_t before = metadata_rows();
  for (const Case& c : cases) {
    site_.route(std::string(kUpgradeSitePath), c.script);
    const auto refused = run_check(seams());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  EXPECT_EQ(metadata_rows(), before);
}

// Which proxy a check takes: the general-purpose choice for the release host, --relay-proxy first,
// NO_PROXY able to cancel it, WSS_PROXY never consulted; an unusable URL falls back to direct.
TEST_F(UpgradeTasks, ProxyChoiceAndItsLogLines) {
  serve(signed_manifest(std::string(kUpgradeTaskVersions)));
  test::TestConnectProxy proxy;
  const std::string proxy_url = proxy.url();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> cli;
    std::string message;  // the proxy line logged
    std::size_t tunnels;  // tunnels the proxy opened for it
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, "upgrade_check: no proxy configured", 0},
      {"only WSS_PROXY", {{"WSS_PROXY", proxy_url}}, std::nullopt, "upgrade_check: no proxy configured", 0},
      {"NO_PROXY lists the host", {{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "127.0.0.1"}}, std::nullopt,
       "upgrade_check: no proxy configured", 0},
      {"HTTPS_PROXY", {{"HTTPS_PROXY", proxy_url}}, std::nullopt, "upgrade_check: using proxy", 1},
      {"--relay-proxy ahead of HTTPS_PROXY", {{"HTTPS_PROXY", "http://127.0.0.1:1"}}, proxy_url,
       "upgrade_check: using proxy", 1},
      {"https proxy", {}, "https://127.0.0.1:1", "upgrade_check: failed to configure proxy, falling back to direct", 0},
      {"malformed proxy", {}, "http://127.0.0.1:port", "upgrade_check: failed to configure proxy, falling back to direct",
       0},
  };
  for (const Case& c : cases) {
    base::log::ScopedCapture capture("tavrel_zizaru=debug");
    const std::size_t tunnels_before = proxy.tunnels_opened();
    const auto checked = run_check(seams(c.env, c.cli));
    EXPECT_TRUE(checked) << c.name << ": " << (checked ? "" : checked.error());
    EXPECT_EQ(proxy.tunnels_opened() - tunnels_before, c.tunnels) << c.name;
    const auto lines = capture.events_with_message(c.message);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0].target, "tavrel_zizaru::daemon") << c.name;
    if (c.tunnels == 1) {
      EXPECT_EQ(lines[0].field("mode"), "proxied");
      EXPECT_EQ(lines[0].field("source"), c.cli ? "CLI --relay-proxy" : "HTTPS_PROXY env");
      EXPECT_EQ(lines[0].field("target"), site_.url(kUpgradeSitePath));
    } else if (c.message == "upgrade_check: no proxy configured") {
      EXPECT_EQ(lines[0].field("mode"), "direct");
    } else {
      EXPECT_EQ(lines[0].field("proxy_url"), *c.cli) << c.name;
      EXPECT_FALSE(lines[0].field("error").empty()) << c.name;
    }
  }
}

// A proxy's password reaches the CONNECT request only: no log line of the check carries it. A proxy
// that refuses the tunnel fails the check; it is not a reason to go direct.
TEST_F(UpgradeTasks, ProxyCredentialsStayOutOfTheLogAndARefusingProxyFailsTheCheck) {
  serve(signed_manifest(std::string(kUpgradeTaskVersions)));
  test::TestConnectProxy proxy;
  proxy.require_basic("u", "pw-7f3a");
  const std::string with_password = "http://u:pw-7f3a@127.0.0.1:" + std::to_string(proxy.port());
  base::log::ScopedCapture capture("tavrel_zizaru=trace,tavrel_agent=trace");
  ASSERT_TRUE(run_check(seams({}, with_password)));
  EXPECT_EQ(proxy.tunnels_opened(), 1u);
  const auto used = capture.events_with_message("upgrade_check: using proxy");
  ASSERT_EQ(used.size(), 1u);
  EXPECT_EQ(used[0].field("proxy"), "http://***@127.0.0.1:" + std::to_string(proxy.port()));

  proxy.set_mode(test::ConnectProxyMode::Status407);
  const std::size_t requests = site_.request_count();
  const auto refused = run_check(seams({}, with_password));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("fetch: CONNECT")) << refused.error();
  EXPECT_EQ(site_.request_count(), requests);
  for (const auto& e : capture.events()) EXPECT_EQ(e.line().find("pw-7f3a"), std::string::npos) << e.line();
  EXPECT_EQ(refused.error().find("pw-7f3a"), std::string::npos);
}

// The daily loop: a pass at once; the next 24 h after that pass ended, however long it took; a stop
// requested during a pass lets the pass finish and ends the loop at its wait.
TEST_F(UpgradeTasks, DailyCheckRunsAtOnceThenADayAfterEachPass) {
  serve(signed_manifest(std::string(kUpgradeTaskVersions)), std::chrono::milliseconds(1500));
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  base::CancellationToken stop;
  base::TaskHandle task = runtime_.spawn(upgrade_check_task(core_, stop, clock_, seams()));
  ASSERT_TRUE(upgrade_site_wait([&] { return site_.request_count() == 1; }));
  clock_.advance(std::chrono::hours(10));  // the pass is slow: the day must count from its end
  ASSERT_TRUE(upgrade_site_wait([&] { return clock_.sleepers() == 1; }));
  const auto complete = capture.events_with_message("upgrade check complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].field("latest"), "0.2.0");
  EXPECT_EQ(complete[0].field("up_to_date"), "false");
  EXPECT_EQ(complete[0].field("security"), "false");

  clock_.advance(std::chrono::hours(24) - std::chrono::seconds(1));
  EXPECT_EQ(clock_.sleepers(), 1u);
  EXPECT_EQ(site_.request_count(), 1u);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(upgrade_site_wait([&] { return site_.request_count() == 2; }));
  stop.cancel();  // during the second pass
  ASSERT_TRUE(upgrade_site_wait([&] { return task.is_finished(); }));
  EXPECT_EQ(capture.events_with_message("upgrade check complete").size(), 2u);
  EXPECT_EQ(site_.request_count(), 2u);
}

// After a successful check the feedback key is planted; a paused check fails as a check, and
// neither plants nor drains in that pass.
TEST_F(UpgradeTasks, DailyPassPlantsAfterSuccessOnlyAndWarnsWhenPaused) {
  std::string first_key;
  serve(feedback_manifest(&first_key));
  base::CancellationToken stop;
  {
    base::log::ScopedCapture capture("tavrel_zizaru=info");
    base::TaskHandle task = runtime_.spawn(upgrade_check_task(core_, stop, clock_, seams()));
    ASSERT_TRUE(upgrade_site_wait([&] { return clock_.sleepers() == 1; }));
    EXPECT_EQ(meta("feedback_x25519_pub_used"), first_key);
    EXPECT_TRUE(capture.events_with_message("plant_feedback_psk failed after upgrade check").empty());

    // Paused, with a new key stored as a later check would have: the next pass plants nothing.
    std::string second_key;
    serve(feedback_manifest(&second_key));
    ASSERT_TRUE(agent::metadata_upsert(*core_->db, "feedback_x25519_pub", second_key));
    ASSERT_TRUE(agent::metadata_upsert(*core_->db, "upgrade_paused", "true"));
    const auto cached = meta("upgrade:last_check_at");
    clock_.advance(std::chrono::hours(24));
    ASSERT_TRUE(upgrade_site_wait([&] {
      return site_.request_count() == 2 && clock_.sleepers() == 1 &&
             !capture.events_with_message("upgrade check failed (will retry in 24h)").empty();
    }));
    const auto failed = capture.events_with_message("upgrade check failed (will retry in 24h)");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, base::log::Level::kWarn);
    EXPECT_EQ(failed[0].field("error"), "upgrade: upgrades are paused");
    EXPECT_EQ(meta("feedback_x25519_pub_used"), first_key);
    EXPECT_EQ(meta("upgrade:last_check_at"), cached);
    stop.cancel();
    ASSERT_TRUE(upgrade_site_wait([&] { return task.is_finished(); }));
  }
}

TEST_F(UpgradeTasks, StartupCheckLogsItsOutcomeAndPlantsNothing) {
  {
    serve(feedback_manifest());
    base::log::ScopedCapture capture("tavrel_zizaru=info");
    runtime_.block_on(startup_upgrade_check_task(core_, clock_, seams()));
    const auto complete = capture.events_with_message("startup upgrade check complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_EQ(complete[0].field("latest"), "0.2.0");
    EXPECT_EQ(complete[0].field("up_to_date"), "false");
    EXPECT_TRUE(meta("feedback_mailbox_id"));
    EXPECT_FALSE(meta("feedback_x25519_pub_used"));
  }
  test::HttpScript page;
  page.status = 404;
  page.body = "<html>404</html>";
  site_.route(std::string(kUpgradeSitePath), page);
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  runtime_.block_on(startup_upgrade_check_task(core_, clock_, seams()));
  const auto failed = capture.events_with_message("startup upgrade check failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "tavrel_zizaru");
  EXPECT_EQ(failed[0].field("error"), "upgrade: parse tavrel.json: expected value at line 1 column 1");
}

}  // namespace
}  // namespace tavrel::zizaru
