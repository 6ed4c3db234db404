// tavrel_self_check over a real agent.db: the whole answer of the common fresh state, the verdict
// that only moves down (an unreadable database wins over a missing identity), a key store that
// cannot open the key, the relay entry of every connection state, the age rule of the last upgrade
// check, and the setup warnings passed through.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/agent/mcp/dispatcher/tools/maintenance_tools_fixture.hpp"

namespace tavrel::agent::mcp {
namespace self_check_test {

using nlohmann::ordered_json;
using K = ConnectionStateKind;

// The tests plant an identity, a connection state and the time of the last upgrade check, then ask
// tavrel_self_check for its answer and compare the JSON. Many comparisons go through dump() on
// ordered_json, so the order of members is pinned as well as their values. Ages are written
// relative to now(), which reads the fixture's clock, and that is what makes a text such as "last
// checked 3600s ago" exact. State has to be planted before the call. A test aimed at one entry
// first brings the other entries to ok, so that the verdict can be traced to that entry alone.
class SelfCheck : public test::MaintenanceToolFixture {
 protected:
  std::int64_t now() const { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }
  // Stores an absolute Unix time as decimal text, the form the tool reads back. The exact age in
  // the answer needs the clock to show the same second at the call as it did here.
  void checked_seconds_ago(std::int64_t age) { set_metadata("upgrade:last_check_at", std::to_string(now() - age)); }
  // The entry called `name`, or null.
  static ordered_json entry(const ordered_json& answer, const std::string& name) {
    for (const auto& e : answer["checks"]) {
      if (e["name"] == name) return e;
    }
    // Null keeps a missing entry a plain mismatch: indexing this temporary with "detail" yields
    // null again, so the expectation fails without an exception.
    return nullptr;
  }
};

TEST_F(SelfCheck, FreshAgentWithoutIdentityIsDegradedByThatAlone) {
  set_state(ConnectionState::of(K::Connected));
  checked_seconds_ago(3'600);
  // One whole answer is pinned here, including the order of the five checks. The skipped crypto
  // entry adds no degraded reason; identity alone does.
  EXPECT_EQ(answer("tavrel_self_check").dump(),
            R"({"status":"degraded","checks":[)"
            R"({"name":"identity","status":"missing","detail":"no identity created yet"},)"
            R"({"name":"database","status":"ok","detail":"SQLite accessible"},)"
            R"j({"name":"crypto","status":"skipped","detail":"skipped (no identity)"},)j"
            R"({"name":"relay","status":"ok","detail":"Connected"},)"
            R"({"name":"upgrade_check","status":"ok","detail":"last checked 3600s ago"}],)"
            R"("degraded_reasons":["identity: no identity created yet"],"warnings":[]})");
}

TEST_F(SelfCheck, HealthyAgentIsOkAndAnyArgumentsAreIgnored) {
  create_identity();
  set_state(ConnectionState::of(K::Connected));
  // Age 0 is the youngest ordinary case, a check made in this very second.
  checked_seconds_ago(0);
  const ordered_json result = answer("tavrel_self_check", {{"verbose", true}});
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(entry(result, "identity")["detail"], "keypair exists");
  EXPECT_EQ(entry(result, "crypto").dump(), R"({"name":"crypto","status":"ok","detail":"private key decryption OK"})");
  EXPECT_EQ(result["degraded_reasons"], ordered_json::array());
}

TEST_F(SelfCheck, UnreadableDatabaseIsAnErrorThatLaterFindingsNeverLift) {
  set_state(ConnectionState::of(K::Disconnected));
  sql("DROP TABLE metadata");  // both metadata reads now fail; the identity read still works
  const ordered_json result = answer("tavrel_self_check");
  // Relay and upgrade findings come after the database error and would give "degraded" by
  // themselves, yet the status stays "error".
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(entry(result, "database").dump(), R"({"name":"database","status":"error","detail":"database query failed"})");
  // The failed metadata read shows up here as "never checked", so one broken table yields two
  // reasons.
  EXPECT_EQ(entry(result, "upgrade_check")["detail"], "never checked");
  // Reasons follow the order of the checks. Crypto is absent because without an identity it is
  // skipped, which is not a finding.
  EXPECT_EQ(result["degraded_reasons"].dump(),
            R"(["identity: no identity created yet","database: database query failed","relay: Disconnected",)"
            R"("upgrade_check: never checked"])");
}

TEST_F(SelfCheck, KeyThatCannotBeOpenedIsAnError) {
  create_identity();
  set_state(ConnectionState::of(K::Connected));
  checked_seconds_ago(10);
  // The row stays and its key blob shrinks to a single byte. The identity entry therefore remains
  // ok while opening the key fails, which separates the two checks.
  sql("UPDATE identity SET privkey_encrypted = x'00'");
  const ordered_json result = answer("tavrel_self_check");
  EXPECT_EQ(result["status"], "error");
  EXPECT_EQ(entry(result, "identity")["status"], "ok");
  EXPECT_EQ(entry(result, "crypto").dump(), R"({"name":"crypto","status":"error","detail":"keystore self-test failed"})");
  EXPECT_EQ(result["degraded_reasons"].dump(), R"(["crypto: keystore self-test failed"])");
}

TEST_F(SelfCheck, RelayEntryOfEveryConnectionState) {
  create_identity();
  checked_seconds_ago(10);
  // The entries are compared whole, so they also show what is left out: the "bad token" text of a
  // failed login does not appear, and clock_drift_secs is present for the drift case alone.
  const struct {
    ConnectionState state;
    std::string relay;  // the relay entry, compact
    std::string verdict;
  } cases[] = {
      {ConnectionState::of(K::Connected), R"({"name":"relay","status":"ok","detail":"Connected"})", "ok"},
      {ConnectionState::of(K::Disconnected), R"({"name":"relay","status":"degraded","detail":"Disconnected"})",
       "degraded"},
      {ConnectionState::of(K::Connecting), R"({"name":"relay","status":"degraded","detail":"Connecting"})",
       "degraded"},
      {ConnectionState::of(K::Reconnecting), R"({"name":"relay","status":"degraded","detail":"Reconnecting"})",
       "degraded"},
      {ConnectionState::clock_drift(-412),
       R"({"name":"relay","status":"degraded","detail":"Reconnecting","clock_drift_secs":-412})", "degraded"},
      {ConnectionState::of(K::Degraded), R"({"name":"relay","status":"degraded","detail":"Degraded"})", "degraded"},
      {ConnectionState::auth_failed("bad token"), R"({"name":"relay","status":"degraded","detail":"AuthFailed"})",
       "degraded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state.debug());
    // Identity and check age were set once before the loop, so the relay is the one thing that
    // changes the verdict between cases.
    set_state(c.state);
    const ordered_json result = answer("tavrel_self_check");
    EXPECT_EQ(entry(result, "relay").dump(), c.relay);
    EXPECT_EQ(result["status"], c.verdict);
    const ordered_json reasons = c.verdict == "ok" ? ordered_json::array()
                                                   : ordered_json::array({"relay: " + std::string(c.state.display_name())});
    EXPECT_EQ(result["degraded_reasons"], reasons);
  }
}

// The limit is inclusive: an age of 86400 is ok and 86401 is stale. The stored text must be a
// whole integer, so "yesterday", an empty text and a number ending in ".5" read as never checked.
// For the lowest 64-bit value the subtraction now - stored would overflow, and the expected age is
// the 64-bit maximum.
TEST_F(SelfCheck, UpgradeCheckIsStaleFromOneDayAndOneSecond) {
  create_identity();
  set_state(ConnectionState::of(K::Connected));
  const struct {
    std::optional<std::string> stored;  // none: no row
    std::string entry_status;
    std::string detail;
  } cases[] = {
      {std::to_string(now() - 86'400), "ok", "last checked 86400s ago"},
      {std::to_string(now() - 86'401), "stale", "last checked 86401s ago"},
      {std::to_string(now() + 3'600), "ok", "last checked -3600s ago"},  // a clock set back is not stale
      {std::nullopt, "stale", "never checked"},
      {"yesterday", "stale", "never checked"},
      {"", "stale", "never checked"},
      {std::to_string(now() - 5) + ".5", "stale", "never checked"},
      {"-9223372036854775808", "stale", "last checked 9223372036854775807s ago"},  // held at the bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no row>"));
    if (c.stored) {
      set_metadata("upgrade:last_check_at", *c.stored);
    } else {
      // The case before this one left a time 3600 seconds ahead in the table. Without the delete,
      // "no row" would be judged on that time and come out ok.
      sql("DELETE FROM metadata WHERE key = 'upgrade:last_check_at'");
    }
    const ordered_json result = answer("tavrel_self_check");
    EXPECT_EQ(entry(result, "upgrade_check").dump(), ordered_json({{"name", "upgrade_check"},
                                                                   {"status", c.entry_status},
                                                                   {"detail", c.detail}})
                                                         .dump());
    // Stale lowers the verdict to degraded and no further.
    EXPECT_EQ(result["status"], c.entry_status == "ok" ? "ok" : "degraded");
  }
}

TEST_F(SelfCheck, SetupWarningsPassThrough) {
  create_identity();
  set_state(ConnectionState::of(K::Connected));
  checked_seconds_ago(10);
  // The warning is provoked by a combination: this file in the directory that TAVREL_DATA_DIR
  // names, and a passphrase variable set at the same time.
  std::ofstream(data_dir_.path() / "auto-passphrase") << "p";
  env_["TAVREL_DATA_DIR"] = data_dir_.path().string();
  env_["TAVREL_MASTER_PASSPHRASE"] = "x";
  const ordered_json result = answer("tavrel_self_check");
  // The size has to be asserted first, because result is const and indexing an empty const array
  // is undefined behaviour.
  ASSERT_EQ(result["warnings"].size(), 1u);
  EXPECT_NE(result["warnings"][0].get<std::string>().find("TAVREL_MASTER_PASSPHRASE env var is set while"),
            std::string::npos);
  // A warning alone does not lower the verdict.
  EXPECT_EQ(result["status"], "ok");
}

}  // namespace self_check_test
}  // namespace tavrel::agent::mcp
