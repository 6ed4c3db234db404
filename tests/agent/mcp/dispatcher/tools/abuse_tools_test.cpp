// The operator's abuse tools over a real agent.db, and the admin blocklist tools through the
// dispatcher with the environment of the test's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "agent/mcp/admin_tools.hpp"
#include "agent/storage/database.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {
namespace abuse_tools_test {

using nlohmann::ordered_json;

// Must equal the first reading of the fixture's clock: the first recorded action is expected to
// carry applied_at 1780000000, which is also written out literally in the JSON below.
constexpr std::uint64_t kStart = 1'780'000'000;
// Refusals are compared as complete text, so member order and wording both count. The two differ
// only in the tool they name.
constexpr const char* kListRefused =
    R"({"error_code":"forbidden_operator_only","hint":"tavrel_abuse_list is restricted to operator-track installs (metadata.is_operator must = 'true')."})";
constexpr const char* kActionRefused =
    R"({"error_code":"forbidden_operator_only","hint":"tavrel_abuse_action is restricted to operator-track installs (metadata.is_operator must = 'true')."})";
// The listing uses this hint for every tested scope except the exact text cluster, which gets the
// next one.
constexpr const char* kNodeHint = "Local-node abuse entries listed. Raft cluster replication arrives in v0.1.17.";
constexpr const char* kClusterHint =
    "Cluster scope is v0.1.17+ (V017-CLUSTER-ABUSE); this v0.1.16 build returns local-node entries only. "
    "cluster_scope_supported=false.";
// One message covers any missing or unusable argument; it does not say which of the four was at
// fault.
constexpr const char* kMissing =
    "error: messaging: tavrel_abuse_action requires target_kind, target_ref, action, reason";

// Drives the abuse tools against the metadata table. The same table holds the is_operator flag and
// the abuse: entries, so a test sets the permission and checks the effects through the same
// access.
class AbuseTools : public ToolFixture {
 protected:
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(agent::metadata_upsert(*core_->database, key, value).has_value());
  }
  void make_operator() { put("is_operator", "true"); }
  // The colon in the pattern keeps out keys such as abusive. A failed read is recorded and then
  // treated as no rows, so callers need no check of their own.
  std::vector<std::pair<std::string, std::string>> abuse_rows() {
    auto rows = agent::metadata_like(*core_->database, "abuse:%");
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<std::pair<std::string, std::string>>{});
  }
  // The smallest complete request, with neither scope nor ttl_hours, so tests can add or remove
  // one member at a time. By default it is stored under abuse:mailbox:x.
  static ordered_json full_action(const std::string& ref = "x") {
    return {{"target_kind", "mailbox"}, {"target_ref", ref}, {"action", "block"}, {"reason", "spam wave"}};
  }
};

TEST_F(AbuseTools, OnlyTheExactFlagMakesAnOperatorInstall) {
  // The absent flag has to come first: later cases overwrite the row and none deletes it.
  const std::optional<std::string> flags[] = {std::nullopt, "True", "true ", "1", "false", ""};
  for (const auto& flag : flags) {
    SCOPED_TRACE(flag.value_or("(absent)"));
    if (flag) put("is_operator", *flag);
    // The cluster scope would get its own hint if the listing went ahead, so the refusal here
    // shows that the flag is checked first.
    EXPECT_EQ(value_of("tavrel_abuse_list", {{"scope", "cluster"}}), kListRefused);
    EXPECT_EQ(value_of("tavrel_abuse_action", full_action()), kActionRefused);
    // Refused before the arguments are read: the missing-arguments error and the scope answer never show.
    EXPECT_EQ(value_of("tavrel_abuse_action", {{"scope", "cluster"}}), kActionRefused);
    EXPECT_TRUE(abuse_rows().empty());
  }
}

TEST_F(AbuseTools, RecordingReplacesTheEntryOfAKindAndReference) {
  make_operator();
  // Parsing and dumping removes the line breaks of the literal but keeps its member order. No
  // ttl_hours was passed, so 0 is expected.
  EXPECT_EQ(value_of("tavrel_abuse_action", full_action()),
            ordered_json::parse(R"({"status":"abuse_block_local_node","scope_effective":"local_node",
              "raft_replicated":false,"relay_enforced":false,"cluster_scope_supported":false,"target_kind":"mailbox",
              "target_ref":"x","ttl_hours":0,"applied_at":1780000000,
              "future_work":"Global Raft blocklist + relay deny enforcement (v0.1.17 V017-CLUSTER-ABUSE)."})")
                .dump());
  clock_.advance(std::chrono::seconds(30));
  ordered_json again = full_action();
  // The action is part of the stored value and not of the key, so an unblock replaces the earlier
  // block instead of standing beside it.
  again["action"] = "unblock";
  again["reason"] = "appeal";
  again["scope"] = "node";
  const auto answer = call("tavrel_abuse_action", again);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["status"], "abuse_unblock_local_node");
  EXPECT_EQ((*answer)["applied_at"], kStart + 30);
  // Kind and reference are taken as passed, untrimmed: " x" is another entry.
  ASSERT_TRUE(call("tavrel_abuse_action", full_action(" x")).has_value());
  // Two entries after three calls: the second call overwrote the first under abuse:mailbox:x. The
  // reason appears only in the row, since the answer does not repeat it.
  EXPECT_EQ(abuse_rows(), (std::vector<std::pair<std::string, std::string>>{
                              {"abuse:mailbox:x", R"({"action":"unblock","ttl_hours":0,"applied_at":1780000030,"reason":"appeal"})"},
                              {"abuse:mailbox: x", R"({"action":"block","ttl_hours":0,"applied_at":1780000030,"reason":"spam wave"})"}}));
}

TEST_F(AbuseTools, TtlHoursIsASignedWholeNumberOrZero) {
  make_operator();
  struct Case {
    ordered_json ttl;
    std::int64_t stored;
  };
  // Fractions, texts, null and booleans all fall back to 0. 1 << 63 is 9223372036854775808, one
  // more than a signed 64-bit integer can hold, and gives 0 as well. A negative number is kept
  // unchanged.
  const Case cases[] = {
      {1.5, 0}, {"24", 0}, {ordered_json(std::uint64_t{1} << 63), 0}, {-5, -5}, {24, 24}, {nullptr, 0}, {true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ttl.dump());
    ordered_json args = full_action();
    args["ttl_hours"] = c.ttl;
    const auto answer = call("tavrel_abuse_action", args);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ((*answer)["ttl_hours"], c.stored);
    const auto rows = abuse_rows();
    // All cases share one kind and reference, so each replaces the entry before it and the row
    // read next belongs to the current case.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(ordered_json::parse(rows[0].second)["ttl_hours"], c.stored);
  }
}

TEST_F(AbuseTools, ClusterScopeIsAnsweredBeforeTheArgumentsAreChecked) {
  make_operator();
  // Built in the order of the expected answer, because the comparison is on the dumped text.
  const ordered_json unsupported = {
      {"error_code", "unsupported_scope"},
      {"scope_requested", "cluster"},
      {"scope_effective", "local_node"},
      {"cluster_scope_supported", false},
      {"hint", "Cluster-scope abuse_action is not implemented in v0.1.16; only local_node enforcement is available. "
               "Track v0.1.17 V017-CLUSTER-ABUSE for Global Raft blocklist + relay deny enforcement."}};
  ordered_json complete = full_action();
  complete["scope"] = "cluster";
  // Only the scope is given, so an answer other than the missing-arguments error proves that the
  // scope is looked at first. The complete request after it shows that valid arguments do not
  // change the outcome.
  EXPECT_EQ(value_of("tavrel_abuse_action", {{"scope", "cluster"}}), unsupported.dump());
  EXPECT_EQ(value_of("tavrel_abuse_action", complete), unsupported.dump());
  EXPECT_TRUE(abuse_rows().empty());

  // Any other scope is the local node, where all four texts are required and non-empty.
  struct Case {
    const char* key;
    ordered_json value;  // null: the member is removed
  };
  // A number for action is treated like a missing text.
  const Case cases[] = {
      {"scope", "Cluster"}, {"target_kind", nullptr}, {"target_ref", ""}, {"action", 1}, {"reason", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
    ordered_json args = full_action();
    if (c.value.is_null()) {
      args.erase(c.key);
    } else {
      args[c.key] = c.value;
    }
    // With the other arguments complete, the scope Cluster would simply record an entry. Dropping
    // the reason makes it reach the missing-arguments error, which shows that the capitalised word
    // is not taken for cluster.
    if (std::string_view(c.key) == "scope") args.erase("reason");
    EXPECT_EQ(value_of("tavrel_abuse_action", args), kMissing);
  }
  EXPECT_TRUE(abuse_rows().empty());
}

TEST_F(AbuseTools, ListShowsStoredTextsWhateverTheScope) {
  make_operator();
  ASSERT_TRUE(call("tavrel_abuse_action", full_action()).has_value());
  // Listing does not parse values, so a text that is no JSON must come back unchanged.
  put("abuse:ip:10.0.0.0/8", "not json");
  put("ABUSE:upper:y", "{}");  // LIKE ignores ASCII case
  // Shares the first letters but lacks the colon, so it must not appear among the entries.
  put("abusive", "no colon");
  // Each value is a JSON string holding the stored text, which is why the quotes of the recorded
  // action are escaped and not nested as an object.
  const ordered_json entries = ordered_json::parse(R"([
      {"key":"abuse:mailbox:x","value":"{\"action\":\"block\",\"ttl_hours\":0,\"applied_at\":1780000000,\"reason\":\"spam wave\"}"},
      {"key":"abuse:ip:10.0.0.0/8","value":"not json"},
      {"key":"ABUSE:upper:y","value":"{}"}])");
  struct Case {
    ordered_json scope;
    std::string answered_scope;
    const char* hint;
  };
  // A text scope is echoed as given, even when empty, while a missing or non-text one is answered
  // as node. The cluster hint needs the exact lower-case word.
  const Case cases[] = {
      {nullptr, "node", kNodeHint},
      {"cluster", "cluster", kClusterHint},
      {"", "", kNodeHint},
      {"CLUSTER", "CLUSTER", kNodeHint},
      {7, "node", kNodeHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope.dump());
    const ordered_json args = c.scope.is_null() ? ordered_json::object() : ordered_json{{"scope", c.scope}};
    const auto answer = call("tavrel_abuse_list", args);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    // Members are added one by one in the order the answer must have, since ordered_json dumps
    // them in that order.
    ordered_json expected = ordered_json::object();
    expected["scope"] = c.answered_scope;
    expected["entries"] = entries;
    expected["count"] = 3;
    expected["cluster_scope_supported"] = false;
    expected["raft_replicated"] = false;
    expected["relay_enforced"] = false;
    expected["hint"] = c.hint;
    // The database's row order is not promised: compare the entries as a set, the rest exactly.
    ordered_json got = *answer;
    // Sorting both sides by key removes the row order from the comparison; the keys are distinct,
    // so the result is unambiguous.
    auto by_key = [](const ordered_json& a, const ordered_json& b) { return a["key"] < b["key"]; };
    std::sort(got["entries"].begin(), got["entries"].end(), by_key);
    std::sort(expected["entries"].begin(), expected["entries"].end(), by_key);
    EXPECT_EQ(got.dump(), expected.dump());
  }
}

TEST_F(AbuseTools, DatabaseFailuresEndTheTools) {
  make_operator();
  // The trigger stops only abuse: keys, so the operator flag stays readable and the failure comes
  // from writing the entry. The trigger's own message is what the tool reports.
  sql("CREATE TRIGGER refuse_abuse BEFORE INSERT ON metadata WHEN NEW.key LIKE 'abuse:%' "
      "BEGIN SELECT RAISE(ABORT, 'abuse refused'); END;");
  EXPECT_EQ(value_of("tavrel_abuse_action", full_action()), "error: database: abuse refused");
  EXPECT_TRUE(abuse_rows().empty());
  // The operator flag goes with the table, so a flag that cannot be read has to end as a database
  // error and not as the refusal given to other installs.
  sql("DROP TABLE metadata;");
  for (const char* tool : {"tavrel_abuse_list", "tavrel_abuse_action"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(value_of(tool, full_action()), "error: database: no such table: metadata");
  }
}

// The admin tools answer exactly what the admin operations answer with the same environment.
class AdminBlocklistTools : public ToolFixture {
 protected:
  // 64 hex digits; the case with one digit fewer is built from it further down.
  static constexpr const char* kMailbox = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // Calls the admin operation without the dispatcher, using the same environment, and renders the
  // result as value_of does: the dumped answer, or the error text after "error: ".
  std::string direct(const std::string& tool, const ordered_json& args) {
    const auto result = tool == "tavrel_admin_blocklist_add" ? agent::mcp::admin_blocklist_add(args, context_.env)
                                                             : agent::mcp::admin_blocklist_remove(args, context_.env);
    return result ? result->dump() : "error: " + result.error().display();
  }
};

TEST_F(AdminBlocklistTools, TheAdminOperationsAnswerUnchanged) {
  // A failed derivation becomes an empty string, which the length check rejects before the hash is
  // used as an expected value.
  const std::string hash = agent::mcp::derive_mailbox_id_hash(kMailbox).value_or("");
  ASSERT_EQ(hash.size(), 32u);
  const ordered_json add = {{"admin_token", "s3cret"}, {"mailbox_id", kMailbox}, {"reason", "spam"},
                            {"proposed_by", "op"}};
  // Without the variable, then with it.
  EXPECT_EQ(value_of("tavrel_admin_blocklist_add", add),
            "error: security: message blocked by pipeline (admin tools require TAVREL_AGENT_ADMIN_TOKEN to be set in "
            "zizaru env)");
  // Set after the first call on the same fixture, so the call that follows succeeds only if the
  // variable is looked up anew and not remembered from before.
  env_["TAVREL_AGENT_ADMIN_TOKEN"] = "s3cret";

  const auto added = call("tavrel_admin_blocklist_add", add);
  ASSERT_TRUE(added.has_value()) << added.error().display();
  std::vector<std::string> members;
  for (const auto& [name, value] : added->items()) members.push_back(name);
  // The full list also shows that neither the token nor the mailbox id itself is a member of the
  // answer, only the derived hash.
  EXPECT_EQ(members, (std::vector<std::string>{"ok", "operation", "mailbox_id_hash", "reason", "proposed_by",
                                               "submit_via", "next_step"}));
  EXPECT_EQ((*added)["mailbox_id_hash"], hash);

  ordered_json wrong_token = add;
  wrong_token["admin_token"] = "guess";
  ordered_json short_id = add;
  // Dropping the first digit leaves 63, an id of the wrong length.
  short_id["mailbox_id"] = std::string(kMailbox).substr(1);
  struct Case {
    const char* tool;
    ordered_json args;
  };
  // Covers accepted and refused requests alike. Removal is tried with the hash, with the mailbox
  // id, with neither, and with a token that does not match.
  const Case cases[] = {
      {"tavrel_admin_blocklist_add", add},
      {"tavrel_admin_blocklist_add", wrong_token},
      {"tavrel_admin_blocklist_add", short_id},
      {"tavrel_admin_blocklist_remove", {{"admin_token", "s3cret"}, {"mailbox_id_hash", hash}}},
      {"tavrel_admin_blocklist_remove", {{"admin_token", "s3cret"}, {"mailbox_id", kMailbox}}},
      {"tavrel_admin_blocklist_remove", {{"admin_token", "s3cret"}}},
      {"tavrel_admin_blocklist_remove", {{"admin_token", "guess"}, {"mailbox_id_hash", hash}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    // Success and error are compared as text, so any change the dispatcher made to an answer or a
    // message would show.
    EXPECT_EQ(value_of(c.tool, c.args), direct(c.tool, c.args));
  }
  // The comparison above would still hold if both paths changed together, so this text is pinned
  // literally.
  EXPECT_EQ(value_of("tavrel_admin_blocklist_add", wrong_token),
            "error: security: message blocked by pipeline (admin_token does not match)");
  const auto removed = call("tavrel_admin_blocklist_remove", {{"admin_token", "s3cret"}, {"mailbox_id", kMailbox}});
  ASSERT_TRUE(removed.has_value()) << removed.error().display();
  EXPECT_EQ((*removed)["operation"], "blocklist_remove");
  // Removing by mailbox id must arrive at the same hash that adding it produced, otherwise the two
  // operations would address different entries.
  EXPECT_EQ((*removed)["mailbox_id_hash"], hash);
}

}  // namespace abuse_tools_test
}  // namespace tavrel::test
