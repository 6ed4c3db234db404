// The subscription tools between two paired agents: A's request reaches B's pipeline, B answers
// it, and the answers of unknown ids, refused transitions, unpaired contacts and the pending limits.
#include <gtest/gtest.h>

#include <string>

#include "tests/agent/mcp/dispatcher/tools/pair_tools_fixture.hpp"

namespace tavrel::test {
namespace {

using nlohmann::ordered_json;

// Drives the subscription tools through two agents joined by the fixture and checks the JSON they
// answer with. SetUp connects A to B before a test body runs, so a request made on A's side turns
// up in B's pending list under the same subscription id. The agents keep separate rows, which is
// why the tests read B's database for the manifest and ask A's tools for A's view. Several tests
// stay on A's side and move A's own row, as they need no answer from B.
class SubscriptionTools : public PairTools {
 protected:
  void SetUp() override { route_a_to_b(); }
  std::string request(const std::string& skill) {
    auto requested = call(a_side, "tavrel_skill_subscribe_request", {{"contact_id", pair.b_at_a}, {"skill_name", skill}});
    EXPECT_TRUE(requested.has_value()) << (requested ? "" : requested.error().display());
    EXPECT_EQ((*requested)["status"], "requested");
    return (*requested)["subscription_id"];
  }
  // Reads the manifest column straight from B's database. A query that fails or gives no value
  // becomes "(none)", so a comparison fails with readable text.
  std::string manifest_at_b(const std::string& id) {
    auto text = b.core->db->with_connection([&](agent::Connection& c) {
      return c.query_value<std::string>(
          "SELECT CAST(signed_manifest AS TEXT) FROM skill_subscriptions WHERE subscription_id = ?1",
          std::vector<agent::SqlValue>{id});
    });
    return text && *text ? **text : std::string("(none)");
  }
};

TEST_F(SubscriptionTools, RequestReachesThePublisherWhoAnswersIt) {
  auto requested = call(a_side, "tavrel_skill_subscribe_request", {{"contact_id", pair.b_at_a}, {"skill_name", "pdf"}});
  ASSERT_TRUE(requested.has_value()) << requested.error().display();
  const std::string id = (*requested)["subscription_id"];
  EXPECT_TRUE(id.starts_with("sub-"));
  // The prefix takes 4 characters and 32 follow it: 4 + 32 = 36.
  EXPECT_EQ(id.size(), 36U);
  EXPECT_EQ((*requested)["message_id"].get<std::string>().size(), 32U);
  // ordered_json keeps insertion order, so comparing the key list fixes the order of the members
  // as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : requested->items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "subscription_id", "contact_id", "skill_name", "message_id"}));

  auto pending = call(b_side, "tavrel_skill_subscribe_pending", {{"detail", "full"}});
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ((*pending)["summary"].dump(),
            R"({"pending_count":1,"active_count":0,"declined_count":0,"revoked_count":0})");
  ASSERT_EQ((*pending)["pending_returned"], 1);
  EXPECT_EQ((*pending)["pending"][0]["subscription_id"], id);
  EXPECT_EQ((*pending)["pending"][0]["contact_id"], pair.a_at_b);
  EXPECT_EQ((*pending)["pending"][0]["skill_name"], "pdf");

  auto approved = call(b_side, "tavrel_skill_subscribe_approve", {{"subscription_id", id}});
  ASSERT_TRUE(approved.has_value()) << approved.error().display();
  EXPECT_EQ((*approved)["status"], "approved");
  EXPECT_EQ((*approved)["message_id"].get<std::string>().size(), 32U);
  // Nothing here advances the clock after the approval, so the time read now equals the one
  // written into the manifest.
  const auto now = static_cast<std::int64_t>(pair.clock.unix_seconds_now());
  EXPECT_EQ(manifest_at_b(id), R"({"skill":"pdf","approved_at":)" + std::to_string(now) + "}");
  auto status = call(b_side, "tavrel_skill_subscribe_status", {{"subscription_id", id}});
  EXPECT_EQ((*status)["state"], "active");
  EXPECT_EQ((*status)["has_signed_manifest"], true);

  EXPECT_EQ((*call(b_side, "tavrel_skill_subscribe_revoke", {{"subscription_id", id}}))["status"], "revoked");
  // A declined or revoked row is final; the manifest stays.
  auto again = call(b_side, "tavrel_skill_subscribe_approve", {{"subscription_id", id}});
  EXPECT_EQ(again->dump(), R"({"status":"transition_failed","error":"invalid state transition: Revoked → Active"})");
  EXPECT_EQ(manifest_at_b(id), R"({"skill":"pdf","approved_at":)" + std::to_string(now) + "}");

  // B has approved and revoked by now, yet A's row still reads requested: a change of state at B
  // does not show in A's list here.
  auto listed = call(a_side, "tavrel_skill_subscribe_list", {{"contact_id", pair.b_at_a}});
  ASSERT_EQ((*listed)["subscriptions"].size(), 1U);
  EXPECT_EQ((*listed)["subscriptions"][0]["state"], "requested");
}

TEST_F(SubscriptionTools, RefusedTransitionsAndUnknownIds) {
  // Approve, decline and revoke work on the caller's own row, so A can take its own request
  // through the states without B. Revoking is refused from Requested but, as the first test shows,
  // allowed from Active.
  const std::string id = request("pdf");
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_revoke", {{"subscription_id", id}}),
            R"({"status":"transition_failed","error":"invalid state transition: Requested → Revoked"})");
  EXPECT_EQ((*call(a_side, "tavrel_skill_subscribe_approve", {{"subscription_id", id}}))["status"], "approved");
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_decline", {{"subscription_id", id}, {"reason", "no"}}),
            R"({"status":"transition_failed","error":"invalid state transition: Active → Declined"})");
  const std::string second = request("csv");
  EXPECT_EQ((*call(a_side, "tavrel_skill_subscribe_decline", {{"subscription_id", second}}))["status"], "declined");
  // Declining twice answers declined both times; the repeat is not a refused transition.
  EXPECT_EQ((*call(a_side, "tavrel_skill_subscribe_decline", {{"subscription_id", second}}))["status"], "declined");

  // An id that matches no row is an ordinary answer with status not_found, while a missing
  // argument is an error, which value_of renders with the "error: " prefix.
  for (const char* tool : {"tavrel_skill_subscribe_status", "tavrel_skill_subscribe_approve",
                           "tavrel_skill_subscribe_decline", "tavrel_skill_subscribe_revoke"}) {
    EXPECT_EQ(value_of(a_side, tool, {{"subscription_id", "sub-x"}}),
              R"({"status":"not_found","error":"subscription not found: sub-x"})")
        << tool;
    EXPECT_EQ(value_of(a_side, tool, ordered_json::object()), "error: messaging: missing subscription_id") << tool;
  }
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_request", {{"skill_name", "x"}}),
            "error: messaging: missing contact_id");
  // No contact "c" is created here, yet the message is about skill_name: arguments are checked
  // before the contact is looked up.
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_request", {{"contact_id", "c"}}),
            "error: messaging: missing skill_name");
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_list", ordered_json::object()),
            "error: messaging: missing contact_id");
}

TEST_F(SubscriptionTools, UnknownAndUnpairedContacts) {
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_request", {{"contact_id", "nobody"}, {"skill_name", "pdf"}}),
            R"({"status":"contact_not_found","contact_id":"nobody"})");
  // Inserting the row directly gives a contact with no pairing behind it, so the request gets past
  // the contact lookup and fails later.
  ASSERT_TRUE(a.core->db->execute(
      "INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('stranger', x'0102', 'mb', 1)"));
  auto unpaired = call(a_side, "tavrel_skill_subscribe_request", {{"contact_id", "stranger"}, {"skill_name", "pdf"}});
  ASSERT_FALSE(unpaired.has_value());
  auto listed = call(a_side, "tavrel_skill_subscribe_list", {{"contact_id", "stranger"}});
  // The failed request leaves its row behind: the subscription is stored before the step that
  // fails and is not rolled back.
  ASSERT_EQ((*listed)["subscriptions"].size(), 1U);
  EXPECT_EQ((*listed)["subscriptions"][0]["state"], "requested");
  EXPECT_EQ(value_of(a_side, "tavrel_skill_subscribe_list", {{"contact_id", "nobody"}}),
            R"({"status":"ok","contact_id":"nobody","subscriptions":[]})");
}

TEST_F(SubscriptionTools, PendingLimits) {
  // Makes sub-1 to sub-501, one row more than the largest page of 500, so that the cap differs
  // from the row count. created_at equals x, which makes sub-501 the newest.
  ASSERT_TRUE(a.core->db->execute(
      "INSERT INTO skill_subscriptions (subscription_id, contact_id, kol_pubkey, skill_name, state, created_at, "
      "updated_at) WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 501) "
      "SELECT 'sub-' || x, ?1, x'00', 'skill', 'requested', x, x FROM n",
      {pair.b_at_a}));
  // Zero is taken literally, 1000 is lowered to 500, and a negative, fractional or string limit
  // falls back to the default of 50.
  const struct {
    ordered_json args;
    int returned;
  } cases[] = {
      {{{"detail", "full"}}, 50},
      {{{"detail", "full"}, {"limit", 3}}, 3},
      {{{"detail", "full"}, {"limit", 0}}, 0},
      {{{"detail", "full"}, {"limit", 1000}}, 500},
      {{{"detail", "full"}, {"limit", -5}}, 50},
      {{{"detail", "full"}, {"limit", 2.5}}, 50},
      {{{"detail", "full"}, {"limit", "20"}}, 50},
  };
  for (const auto& c : cases) {
    auto answer = call(a_side, "tavrel_skill_subscribe_pending", c.args);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["pending_returned"], c.returned) << c.args.dump();
    EXPECT_EQ((*answer)["pending"].size(), static_cast<std::size_t>(c.returned));
  }
  auto newest = call(a_side, "tavrel_skill_subscribe_pending", {{"detail", "full"}, {"limit", 1}});
  EXPECT_EQ((*newest)["pending"][0]["subscription_id"], "sub-501");
  // The value is case-sensitive: "FULL" gives the summary and a hint, not the rows. The count of
  // 501 is not held to the page cap.
  auto summary = call(a_side, "tavrel_skill_subscribe_pending", {{"detail", "FULL"}});
  EXPECT_EQ(summary->dump(),
            R"({"status":"ok","summary":{"pending_count":501,"active_count":0,"declined_count":0,"revoked_count":0},)"
            R"("note":"Call with detail:\"full\" to enumerate individual pending subscription rows (subscription_id + )"
            R"(contact_id + skill_name + timestamps)."})");
}

TEST_F(SubscriptionTools, AManifestForANameWithQuotesIsValidJson) {
  const std::string id = request("say \"hi\"");
  ASSERT_EQ((*call(b_side, "tavrel_skill_subscribe_approve", {{"subscription_id", id}}))["status"], "approved");
  // With exceptions turned off, text that is not JSON, "(none)" included, parses to a discarded
  // value and fails the is_object check.
  const auto manifest = ordered_json::parse(manifest_at_b(id), nullptr, false);
  ASSERT_TRUE(manifest.is_object());
  EXPECT_EQ(manifest["skill"], "say \"hi\"");
}

}  // namespace
}  // namespace tavrel::test
