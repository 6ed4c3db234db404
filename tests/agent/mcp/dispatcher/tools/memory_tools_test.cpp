// The memory tools over a real agent.db: the answer of each, the required arguments in their
// order, and the service's date and reminder errors passed through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/memory/service.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// Memories are stored through a MemoryService built on the fixture's own database and clock, so
// the list tool is checked against rows it did not write itself.
class MemoryTools : public test::ToolFixture {
 protected:
  void remember(const std::string& contact, const std::string& type, const std::string& content) {
    memory::MemoryService service(core_->db, clock_);
    auto added = test::block_on(runtime_, service.add_memory(contact, type, content, 0.8, std::nullopt, std::nullopt));
    ASSERT_TRUE(added.has_value());
    // Moving the clock on gives the next memory a later time. ListAnswers depends on this: without
    // it two memories would share a second and "newest first" would have no clear answer.
    clock_.advance(std::chrono::seconds(1));
  }
};

TEST_F(MemoryTools, RequiredArgumentsInOrder) {
  // A contact_id of the wrong JSON type, here the number 5, counts as missing. The third case
  // lacks both contact_id and event_type and must name contact_id, which fixes the order of the
  // checks.
  const std::vector<std::pair<std::string, ordered_json>> cases = {
      {"tavrel_memory_profile", ordered_json::object()},
      {"tavrel_memory_list", {{"contact_id", 5}}},
      {"tavrel_memory_event_add", {{"event_date", "2024-01-01"}}},
  };
  for (const auto& [tool, args] : cases) {
    auto result = call(tool, args);
    ASSERT_FALSE(result.has_value()) << tool;
    EXPECT_EQ(result.error().kind(), AgentErrorKind::kMemory);
    EXPECT_EQ(result.error().display(), "memory: missing contact_id") << tool;
  }
  EXPECT_EQ(value_of("tavrel_memory_event_add", {{"contact_id", "c1"}, {"event_date", "2024-01-01"}}),
            "error: memory: missing event_type");
  EXPECT_EQ(value_of("tavrel_memory_event_add", {{"contact_id", "c1"}, {"event_type", "birthday"}}),
            "error: memory: missing event_date");
  // Other names of the family keep the family answer.
  EXPECT_EQ(value_of("tavrel_memory_forget"),
            R"({"status":"not_available","message":"Enhanced memory features are coming soon.","feature":"memory","available_in":"upcoming release"})");
}

TEST_F(MemoryTools, ProfileAnswers) {
  EXPECT_EQ(value_of("tavrel_memory_profile", {{"contact_id", "nobody"}}),
            R"({"contact_id":"nobody","status":"no_profile"})");
  // The insert leaves out personality_tags, timezone_guess and memory_tier, so the "[]", null and
  // "cold" in the answer are what a profile shows when nobody set them. The interests column holds
  // JSON text and is answered as a string, with its quotes escaped, not as an array.
  sql("INSERT INTO friend_profiles (contact_id, interests, communication_style, relationship_score, updated_at) "
      "VALUES ('c1', '[\"jazz\"]', 'brief', 0.75, 42)");
  EXPECT_EQ(value_of("tavrel_memory_profile", {{"contact_id", "c1"}}),
            R"({"contact_id":"c1","interests":"[\"jazz\"]","personality_tags":"[]","communication_style":"brief",)"
            R"("timezone_guess":null,"relationship_score":0.75,"memory_tier":"cold","updated_at":42})");
}

TEST_F(MemoryTools, ListAnswers) {
  remember("c1", "fact", "works at acme");
  remember("c1", "preference", "jazz");
  remember("c2", "fact", "other contact");
  auto all = call("tavrel_memory_list", {{"contact_id", "c1"}});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ((*all)["memories"].size(), 2U);
  // This is a reference into the answer held by all, so all must outlive it.
  const ordered_json& newest = (*all)["memories"][0];
  EXPECT_EQ(newest["content"], "jazz");
  // ordered_json keeps keys in insertion order, so comparing the collected list checks the order
  // of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& item : newest.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"memory_id", "contact_id", "memory_type", "content", "confidence",
                                            "source_messages", "created_at", "updated_at", "expires_at"}));
  // A memory stored without an expiry still has the key, with null as its value.
  EXPECT_EQ(newest["expires_at"], nullptr);
  EXPECT_EQ(newest["confidence"], 0.8);

  // The filter narrows within the contact: c1 has one fact and one preference, and the fact of c2
  // must not appear. A type with no matches, such as "habit", gives an empty list and not an
  // error.
  auto facts = call("tavrel_memory_list", {{"contact_id", "c1"}, {"memory_type", "fact"}});
  ASSERT_EQ((*facts)["memories"].size(), 1U);
  EXPECT_EQ((*facts)["memories"][0]["content"], "works at acme");
  EXPECT_EQ(value_of("tavrel_memory_list", {{"contact_id", "c1"}, {"memory_type", "habit"}}), R"({"memories":[]})");
}

TEST_F(MemoryTools, EventAddAnswersAndPassesServiceErrors) {
  const ordered_json base = {{"contact_id", "c1"}, {"event_type", "birthday"}};
  // Copies the shared arguments and then sets the extra ones, so base stays unchanged from call to
  // call and an extra key would replace one of the same name.
  auto with = [&base](ordered_json extra) {
    ordered_json args = base;
    for (const auto& item : extra.items()) args[item.key()] = item.value();
    return args;
  };
  // 2023 is not a leap year, so February ends at 28. The same day in 2024 is accepted further
  // down, which shows that the limit depends on the year.
  EXPECT_EQ(value_of("tavrel_memory_event_add", with({{"event_date", "2023-02-29"}})),
            "error: memory: invalid date: 2023-02-29 (month 2 has at most 28 days)");
  // The date is valid here, so the negative reminder is the sole reason for the refusal.
  EXPECT_EQ(value_of("tavrel_memory_event_add", with({{"event_date", "2024-03-01"}, {"reminder_days", -1}})),
            "error: memory: reminder_days must be >= 0, got -1");

  auto added = call("tavrel_memory_event_add", with({{"event_date", "2024-02-29"}, {"notes", "cake"}}));
  ASSERT_TRUE(added.has_value()) << added.error().display();
  EXPECT_EQ((*added)["status"], "ok");
  const std::string id = (*added)["event_id"];
  // The row is read back as one joined string. In SQL, joining with NULL makes the whole result
  // NULL, so recurrence is turned into 1 or 0 by IS NULL first. The call gave no reminder_days,
  // and the expected 1 in second place is the value stored in that case.
  auto row = core_->db->with_connection([&](Connection& c) {
    return c.query_value<std::string>(
        "SELECT event_date || '|' || reminder_days || '|' || notes || '|' || (recurrence IS NULL) FROM friend_events "
        "WHERE event_id = ?1",
        std::vector<SqlValue>{id});
  });
  // Two layers are checked: the query itself must succeed, and it must have found a row. The
  // double dereference below needs both.
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ(**row, "2024-02-29|1|cake|1");
}

}  // namespace
}  // namespace tavrel::agent::mcp
