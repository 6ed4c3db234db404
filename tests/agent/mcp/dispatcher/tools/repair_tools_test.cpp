// tavrel_repair_relay_auth and tavrel_reconcile over a real agent.db: repair acts only on a failed
// authentication (once: the state it leaves is not repaired again); reconcile counts the local state, merges contacts by Tavrel ID, reads the unified-identity
// setting, and gives each unreadable source its default. Also the subscription count it reads.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <string>

#include "agent/skills/subscriptions.hpp"
#include "tests/agent/mcp/dispatcher/tools/maintenance_tools_fixture.hpp"

namespace tavrel::agent::mcp {
namespace repair_tools_test {

using nlohmann::ordered_json;
using K = ConnectionStateKind;

// The cases put the shared connection state or the database into a known condition, call the tool
// by name and compare the full answer text, built here for the repair that changes nothing. Repair
// reads and writes the connection state, so each case sets it first and reads it back afterwards.
// Reconcile reads several tables independently and must answer even when they can't be read. Its
// subscription numbers are also checked at their source, where a state without rows is absent and
// a failed read is an error.
std::string noop_answer(const std::string& current_state) {
  return R"({"status":"noop","reason":"not_auth_failed","current_state":")" + current_state +
         R"(","note_zh":"当前不在认证失败状态;无需修复。","note_en":"Not in auth-failed state — nothing to repair."})";
}

class RepairTools : public test::MaintenanceToolFixture {
 protected:
  // Makes a fresh key pair for each contact, so two contacts never share a public key even when
  // they stand for one person. The secret key is dropped, as nothing here signs.
  std::string add_contact(const std::string& name) {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    auto id = test::block_on(runtime_, core_->contacts->add_contact(pk, name, "test"));
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id ? *id : std::string();
  }
  // Inserts the row directly, so any state can be set without going through the subscription
  // steps. The skill name is a marker that the reconcile case searches for in the answer.
  void add_subscription(const std::string& id, const std::string& contact_id, const std::string& state) {
    auto done = core_->db->execute(
        "INSERT INTO skill_subscriptions (subscription_id, contact_id, kol_pubkey, skill_name, state, created_at, "
        "updated_at) VALUES (?1, ?2, x'01', 'secret-skill', ?3, 1, 1)",
        {id, contact_id, state});
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
};

TEST_F(RepairTools, RepairLeavesEveryStateButAuthFailedAsItIs) {
  // AuthFailed is left out, as it has its own case. The clock drift state carries a value, 7, so
  // comparing states afterwards also shows that its detail is kept.
  const ConnectionState states[] = {
      ConnectionState::of(K::Disconnected), ConnectionState::of(K::Connecting), ConnectionState::of(K::Connected),
      ConnectionState::of(K::Reconnecting), ConnectionState::clock_drift(7),    ConnectionState::of(K::Degraded),
  };
  for (const ConnectionState& s : states) {
    SCOPED_TRACE(s.debug());
    set_state(s);
    // The answer uses the display name, while the trace above uses the debug form.
    EXPECT_EQ(value_of("tavrel_repair_relay_auth"), noop_answer(std::string(s.display_name())));
    EXPECT_EQ(state(), s);
  }
}

TEST_F(RepairTools, RepairClearsAFailedAuthenticationOnce) {
  // The state carries a reason, but the answer names just the state.
  set_state(ConnectionState::auth_failed("signature rejected"));
  EXPECT_EQ(value_of("tavrel_repair_relay_auth", {{"force", true}}),
            R"({"status":"repair_initiated","previous_state":"AuthFailed",)"
            R"("note_zh":"已清除认证失败标记。下一次自动重连(几秒内)会重新派生 HMAC token。如果几分钟后仍报 AuthFailed,)"
            R"(可能是设备时钟漂移超出 ±300 秒窗口或者 passphrase 文件损坏 — 请检查时钟同步,或重新运行安装脚本恢复。",)"
            R"("note_en":"Cleared the AuthFailed marker. The next automatic reconnect (within seconds) will )"
            R"(re-derive the HMAC auth_token. If AuthFailed reappears within minutes, your device clock may have )"
            R"(drifted outside the ±300s window or the passphrase file is corrupt — verify clock sync or re-run )"
            R"(install.sh to recover."})");
  // Disconnected is what lets the automatic reconnect take over; the tool itself does not connect.
  EXPECT_EQ(state(), ConnectionState::of(K::Disconnected));
  // The time spent failing stops with it.
  auto failing_for = test::block_on(runtime_, core_->state->auth_failed_for());
  // Two layers: the outer value says that the query worked, the inner one holds the time. An empty
  // inner value means that no failure is being timed.
  ASSERT_TRUE(failing_for.has_value());
  EXPECT_EQ(*failing_for, std::nullopt);
  // The state is now Disconnected, so the second call takes the path that changes nothing.
  EXPECT_EQ(value_of("tavrel_repair_relay_auth"), noop_answer("Disconnected"));
}

TEST_F(RepairTools, ReconcileCountsTheLocalState) {
  // Without this the answer would say that no identity is present.
  create_identity();
  const std::string ada = add_contact("Ada");
  const std::string ada_again = add_contact("Ada (new phone)");
  const std::string bo = add_contact("Bo");
  // Two of the three contacts now share a Tavrel ID and count as one: 3 rows, 2 canonical
  // contacts, 1 duplicate. Bo has no shared ID and counts alone.
  sql("UPDATE contacts SET tavrel_id = 'T-ADA' WHERE contact_id IN ('" + ada + "', '" + ada_again + "')");
  // Two requested, one active and one revoked. No row is declined, yet the answer must list that
  // state with 0.
  add_subscription("s1", ada, "requested");
  add_subscription("s2", ada, "requested");
  add_subscription("s3", bo, "active");
  add_subscription("s4", bo, "revoked");

  // Asking for a verbose answer must not loosen the rule that the answer holds counts alone.
  const std::string answer_text = value_of("tavrel_reconcile", {{"verbose", true}});
  EXPECT_EQ(answer_text,
            R"({"status":"ok","zizaru_version":"0.1.22","identity_present":true,"contact_count":3,)"
            R"("unified_identity_enabled":true,)"
            R"("unified_identity_summary":{"canonical_contact_count":2,"raw_row_count":3,"duplicate_count":1},)"
            R"("subscription_count_by_state":{"requested":2,"active":1,"declined":0,"revoked":1},)"
            R"("next_steps":["Restart MCP host (OpenClaw/Claude Desktop/Hermes) to clear in-process plugin cache."],)"
            R"("privacy_note":"This response intentionally excludes per-subscription names, kol_pubkeys, and )"
            R"(skill_names per ADR-028 §N10-B."})");
  // Counts only: nothing that names a subscription, a key or a skill.
  for (const std::string& secret : {std::string("s1"), std::string("secret-skill"), ada}) EXPECT_EQ(answer_text.find(secret), std::string::npos);
}

TEST_F(RepairTools, ReconcileUnifiedIdentityIsOnUnlessTheSettingSaysOtherwise) {
  // A missing row means on, while a stored value must be exactly "true": other letter case or an
  // empty string turns it off. So the default belongs to the absent row, not to an unknown value.
  const struct {
    std::optional<std::string> stored;  // none: no row
    bool enabled;
  } cases[] = {{std::nullopt, true}, {"true", true}, {"false", false}, {"TRUE", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    if (c.stored) {
      set_metadata("unified_identity_enabled", *c.stored);
    } else {
      // Removes the row rather than blanking it, because an empty value is a case of its own.
      sql("DELETE FROM metadata WHERE key = 'unified_identity_enabled'");
    }
    EXPECT_EQ(answer("tavrel_reconcile")["unified_identity_enabled"], c.enabled);
  }
}

TEST_F(RepairTools, ReconcileGivesEachUnreadableSourceItsDefault) {
  create_identity();
  // Every source is given a value unlike its default: an identity, one contact, one active
  // subscription and a setting of false. The answer can then match only if the defaults were used.
  add_subscription("s1", add_contact("Ada"), "active");
  set_metadata("unified_identity_enabled", "false");
  // Foreign keys are switched off first, so dropping a table that others refer to is not held up
  // by their rows.
  sql("PRAGMA foreign_keys = OFF; DROP TABLE skill_subscriptions; DROP TABLE identity; DROP TABLE metadata; "
      "DROP TABLE contacts");
  ordered_json result = answer("tavrel_reconcile");
  // Checked before they are erased, since erasing an absent member would go unnoticed. What
  // remains is the part that depends on the database.
  ASSERT_TRUE(result.contains("next_steps") && result.contains("privacy_note"));
  result.erase("next_steps");
  result.erase("privacy_note");
  // The setting flips from the stored false to true, and each count falls to 0. The call as a
  // whole still reports "ok".
  EXPECT_EQ(result.dump(),
            R"({"status":"ok","zizaru_version":"0.1.22","identity_present":false,"contact_count":0,)"
            R"("unified_identity_enabled":true,)"
            R"("unified_identity_summary":{"canonical_contact_count":0,"raw_row_count":0,"duplicate_count":0},)"
            R"("subscription_count_by_state":{"requested":0,"active":0,"declined":0,"revoked":0}})");
}

TEST_F(RepairTools, SubscriptionCountHoldsOnlyStatesWithRows) {
  using skills::count_skill_subscriptions_by_state;
  auto empty = count_skill_subscriptions_by_state(*core_->db);
  ASSERT_TRUE(empty.has_value()) << empty.error().display();
  // No rows is a successful read with an empty map, distinct from the failed read at the end of
  // this case.
  EXPECT_TRUE(empty->empty());

  const std::string ada = add_contact("Ada");
  add_subscription("s1", ada, "declined");
  add_subscription("s2", ada, "declined");
  add_subscription("s3", ada, "active");
  auto counted = count_skill_subscriptions_by_state(*core_->db);
  ASSERT_TRUE(counted.has_value()) << counted.error().display();
  // The states requested and revoked are missing from the map rather than 0; the zeros in the
  // reconcile answer are filled in later.
  EXPECT_EQ(*counted, (std::map<std::string, std::int64_t>{{"active", 1}, {"declined", 2}}));

  // Here the failure reaches the caller, whereas reconcile turns the same missing table into
  // zeros.
  sql("DROP TABLE skill_subscriptions");
  auto failed = count_skill_subscriptions_by_state(*core_->db);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), skills::SubscriptionError::Kind::DatabaseFailure);
  EXPECT_TRUE(failed.error().display().starts_with("database error: ")) << failed.error().display();
}

}  // namespace repair_tools_test
}  // namespace tavrel::agent::mcp
