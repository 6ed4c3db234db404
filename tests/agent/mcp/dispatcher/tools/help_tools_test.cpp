// tavrel_help, tavrel_route and tavrel_alerts over a real agent.db: the fixed help object for any
// arguments, the route tool's reading of user_message, and the alert list: newest fifty
// unacknowledged, every member in order, and an empty list (with a WARN) when the store fails.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "agent/mcp/dispatcher/intent_router.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/maintenance_tools_fixture.hpp"

namespace tavrel::agent::mcp {
namespace help_tools_test {

using nlohmann::ordered_json;

// Checks three tools mostly by the exact text of their answers, so member order counts as well as
// values. The help and route tests store nothing first, and route is held against route_intent
// itself instead of a copied text. The alert tests fill security_alerts through add_alert or plain
// SQL on core_->db and then read it back through the tool. The failure test removes that table and
// needs its log capture in place before the call.
class HelpTools : public test::MaintenanceToolFixture {
 protected:
  // The alert id is padded to two digits and the contact id is not: n = 7 gives alert-07 and
  // contact-7. The source message and detail stay NULL, and created_at alone decides the place in
  // the list.
  void add_alert(int n, std::int64_t created_at, bool acknowledged) {
    auto done = core_->db->execute(
        "INSERT INTO security_alerts (alert_id, alert_type, source_message_id, source_contact_id, severity, detail, "
        "acknowledged, created_at) VALUES (?1, 'key_change', NULL, ?2, 'high', NULL, ?3, ?4)",
        {fmt::format("alert-{:02}", n), fmt::format("contact-{}", n), std::int64_t{acknowledged ? 1 : 0},
         created_at});
    // A fatal failure here only leaves add_alert; the calling test goes on.
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
};

TEST_F(HelpTools, HelpIsTheSameFiveFeatureObjectForAnyArguments) {
  // One piece uses the raw string delimiter j because its text holds a bracket followed by a
  // quote, which would end a plain raw string early.
  const std::string expected =
      R"({"features":["Send and receive encrypted messages","Add friends via invite links or pairing codes",)"
      R"("Manage contacts and message requests","Check notifications and security alerts",)"
      R"("Configure push notifications for this chat: `tavrel_push_register_auto` (then paste the proof code in )"
      R"j(your IM chat)"],)j"
      R"("hint":"Say 'check my status' to see your Tavrel status, or 'show my contacts' to see your contact list."})";
  for (const ordered_json& args : {ordered_json::object(), ordered_json{{"topic", "pairing"}}, ordered_json(nullptr),
                                   ordered_json::array({1, 2})}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(value_of("tavrel_help", args), expected);
  }
}

TEST_F(HelpTools, RouteTakesUserMessageOnlyAsText) {
  // The answer for an empty message is the yardstick: a missing, numeric or array user_message
  // must give exactly this, not an error.
  const std::string empty = route_intent("").dump();
  const struct {
    ordered_json args;
    std::string expected;
  } cases[] = {
      {ordered_json::object(), empty},
      {{{"user_message", 42}}, empty},
      {{{"user_message", ordered_json::array({"check my status"})}}, empty},
      {{{"user_message", "check my status"}}, route_intent("check my status").dump()},
  };
  // Keeps the table meaningful: if both messages routed alike, the last case could not tell a
  // message that was read from one that was ignored.
  EXPECT_NE(route_intent("check my status").dump(), empty);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(value_of("tavrel_route", c.args), c.expected);
  }
}

TEST_F(HelpTools, AlertsListTheNewestFiftyUnacknowledgedWithEveryMember) {
  // Created at 1000 to 1059, so the newest fifty are alert-59 down to alert-10.
  for (int n = 0; n < 60; ++n) add_alert(n, 1'000 + n, false);
  add_alert(60, 5'000, true);  // newest of all, but acknowledged
  // Its time, 999, puts it behind the sixty others and so outside the first list. The acknowledged
  // column is left out, so the row takes the column's default, which the last check shows as
  // false.
  ASSERT_TRUE(core_->db->execute("INSERT INTO security_alerts (alert_id, alert_type, source_message_id, "
                                 "source_contact_id, severity, detail, created_at) VALUES ('full-alert', "
                                 "'replay', 'm-1', 'c-1', 'low', 'seen twice', 999)")
                  .has_value());

  const ordered_json listed = answer("tavrel_alerts")["alerts"];
  ASSERT_EQ(listed.size(), 50u);
  EXPECT_EQ(listed.front().dump(),
            R"({"alert_id":"alert-59","type":"key_change","contact_id":"contact-59","source_message_id":null,)"
            R"("severity":"high","detail":null,"acknowledged":false,"created_at":1059})");
  // The limit cuts alert-09 to alert-00 and full-alert; alert-60 would have come first had it not
  // been acknowledged.
  EXPECT_EQ(listed.back()["alert_id"], "alert-10");

  // With room for it, the oldest alert shows its optional members as texts.
  ASSERT_TRUE(core_->db->execute("UPDATE security_alerts SET acknowledged = 1 WHERE alert_id LIKE 'alert-%'")
                  .has_value());
  // The pattern 'alert-%' is matched from the start of the id, so full-alert was not acknowledged
  // and is the one row left.
  EXPECT_EQ(value_of("tavrel_alerts"),
            R"({"alerts":[{"alert_id":"full-alert","type":"replay","contact_id":"c-1","source_message_id":"m-1",)"
            R"("severity":"low","detail":"seen twice","acknowledged":false,"created_at":999}]})");
}

TEST_F(HelpTools, AlertsAnswerAnEmptyListAndWarnWhenTheStoreFails) {
  base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=warn");
  // With the table gone the query fails, yet the answer looks the same as for a store without
  // alerts. The warning is what tells the two apart.
  sql("DROP TABLE security_alerts");
  EXPECT_EQ(value_of("tavrel_alerts"), R"({"alerts":[]})");
  const auto warned = capture.events_with_message("failed to list security alerts");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  // The logged error has to name the table, so that the store's own message reaches the log and
  // not just the fixed text.
  EXPECT_NE(warned[0].field("err").find("security_alerts"), std::string::npos) << warned[0].line();
}

}  // namespace help_tools_test
}  // namespace tavrel::agent::mcp
