#include "agent/mcp/dispatcher/unread_summary.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/storage/sql_rows.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/agent_db.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Names = std::map<std::string, std::string>;

ordered_json summary(std::int64_t count, ordered_json hint, ordered_json latest) {
  ordered_json out = ordered_json::object();
  out["count"] = count;
  out["latest_sender_hint"] = std::move(hint);
  out["latest_created_at"] = std::move(latest);
  return out;
}

class UnreadSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    agent.add_contact("ann");
    agent.add_contact("bob");
    agent.add_contact("cat");
  }
  void unread(const std::string& id, const std::string& contact, std::int64_t at) {
    agent.add_message({.message_id = id, .contact_id = contact, .created_at = at});
  }
  ordered_json run(const Names& names = {{"ann", "Ann"}, {"bob", "Bob"}, {"cat", "Cat"}}) {
    return unread_summary(*agent.core, names);
  }

  test::AgentDb agent;
};

TEST_F(UnreadSummary, NothingUnreadGivesCountZeroAndNulls) {
  EXPECT_EQ(run().dump(), summary(0, nullptr, nullptr).dump());
  agent.add_message({.message_id = "m1", .contact_id = "ann", .status = "read", .created_at = 10});
  agent.add_message(
      {.message_id = "m2", .contact_id = "ann", .direction = "outgoing", .status = "sent", .created_at = 20});
  EXPECT_EQ(run().dump(), summary(0, nullptr, nullptr).dump());
}

TEST_F(UnreadSummary, CountsEverySenderAndNamesTheLatest) {
  unread("a1", "ann", 900);
  unread("a2", "ann", 1000);
  unread("a3", "ann", 950);
  unread("b1", "bob", 2000);
  EXPECT_EQ(run().dump(), summary(4, "Bob", 2000).dump());
}

TEST_F(UnreadSummary, ReadAndOutgoingMessagesDoNotCount) {
  unread("b1", "bob", 100);
  agent.add_message({.message_id = "a1", .contact_id = "ann", .status = "read", .created_at = 5000});
  // Only incoming messages count, whatever an outgoing row's status says.
  agent.add_message({.message_id = "a2", .contact_id = "ann", .direction = "outgoing", .created_at = 6000});
  agent.add_message({.message_id = "c1", .contact_id = "cat", .status = "unsupported", .created_at = 7000});
  EXPECT_EQ(run().dump(), summary(1, "Bob", 100).dump());
}

TEST_F(UnreadSummary, SenderWithoutUsableName) {
  unread("c1", "cat", 300);
  unread("a1", "ann", 100);
  const struct {
    const char* why;
    Names names;
    const char* hint;
  } cases[] = {
      {"not in the map", {{"ann", "Ann"}}, "Unknown"},
      {"empty", {{"cat", ""}}, "Unknown"},
      {"white space only", {{"cat", " \t\u3000\u00a0"}}, "Unknown"},
      {"used unchanged", {{"cat", "  Cat  "}}, "  Cat  "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.names).dump(), summary(2, c.hint, 300).dump()) << c.why;
  }
}

TEST_F(UnreadSummary, TieGoesToTheLaterRowOfTheQuery) {
  unread("a1", "ann", 1500);
  unread("b1", "bob", 1500);
  unread("c1", "cat", 1500);
  unread("c0", "cat", 100);
  // The statement's own order among equal seconds decides; read it the way the summary does.
  auto order = agent.db().with_connection([](Connection& c) {
    return sql::rows<std::string>(c, kUnreadSummarySql, {}, [](const Statement& s) { return s.get<std::string>(0); });
  });
  ASSERT_TRUE(order);
  ASSERT_EQ(order->size(), 3u);
  const Names names = {{"ann", "Ann"}, {"bob", "Bob"}, {"cat", "Cat"}};
  EXPECT_EQ(run(names).dump(), summary(4, names.at(order->back()), 1500).dump());
}

TEST_F(UnreadSummary, DatabaseFailureLogsAndGivesTheEmptySummary) {
  unread("a1", "ann", 100);
  // A trigger leaves a text where the summary reads seconds: MAX() then yields that text.
  agent.exec(
      "CREATE TRIGGER late_text AFTER INSERT ON messages WHEN NEW.message_id = 'b1' BEGIN "
      "UPDATE messages SET created_at = 'soon' WHERE message_id = NEW.message_id; END");
  unread("b1", "bob", 200);
  base::log::ScopedCapture capture("tavrel_agent=warn");
  EXPECT_EQ(run().dump(), summary(0, nullptr, nullptr).dump());
  const auto events = capture.events_with_message("failed to load unread_summary metadata");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].target, "tavrel_agent::mcp::dispatcher");
  EXPECT_EQ(events[0].field("err"), "database: Invalid column type Text at index: 2, name: latest_created_at");
}

}  // namespace
}  // namespace tavrel::agent::mcp
