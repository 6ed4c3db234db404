// The personal task tools over a real agent.db: tavrel_task_create, _list, _update, _complete.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::test {
namespace personal_task_tools_test {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

class PersonalTaskTools : public ToolFixture {
 protected:
  PersonalTaskTools() {
    // Tasks refer to contacts by a foreign key, so a case that gives a task the contact c1 needs
    // this row.
    sql("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)");
  }

  // A failed call is recorded and gives a null value, so the case runs on and may report further
  // failures that follow from it.
  ordered_json create(const ordered_json& args) {
    auto answer = call("tavrel_task_create", args);
    EXPECT_TRUE(answer) << answer.error().display();
    return answer ? *answer : ordered_json();
  }

  // A query that yields no value reads as -1, which no COUNT can return, so it cannot pass for a
  // real count.
  std::int64_t count(const std::string& query) {
    return core_->db->with_connection([&](agent::Connection& c) {
      return c.query_value<std::int64_t>(query).value().value_or(-1);
    });
  }

  // The titles of a tavrel_task_list answer, in order.
  std::vector<std::string> titles(const ordered_json& args) {
    std::vector<std::string> out;
    auto answer = call("tavrel_task_list", args);
    // A failed call returns an empty list too; this check keeps it from passing for an answer
    // without tasks.
    EXPECT_TRUE(answer) << answer.error().display();
    if (answer) {
      for (const auto& task : answer->at("tasks")) out.push_back(task.at("title").get<std::string>());
    }
    return out;
  }

  // Cases compare this with the times a call has just stored, so the clock must not be advanced
  // between the call and this read.
  std::int64_t now() { return static_cast<std::int64_t>(clock_.unix_seconds_now()); }
};

TEST_F(PersonalTaskTools, CreateAnswersTheNineteenMembersInOrder) {
  const ordered_json task = create({{"title", "buy milk"}});
  const std::string id = task.value("task_id", "");
  // A missing task_id reads as an empty string and stops the case here, before the id is built
  // into the expected text.
  ASSERT_EQ(id.size(), 36u);
  const std::string at = std::to_string(now());
  // The whole text is compared, so the order counts and unset members must be present as null. The
  // tags are a string holding "[]", not an array. Both times are equal because the clock has not
  // moved.
  EXPECT_EQ(task.dump(), R"({"task_id":")" + id +
                             R"(","title":"buy milk","description":null,"task_type":"task","priority":"medium",)"
                             R"("status":"todo","due_date":null,"start_at":null,"end_at":null,"reminder_at":null,)"
                             R"("contact_id":null,"group_id":null,"assigned_to":null,"source_message_id":null,)"
                             R"("parent_task_id":null,"tags":"[]","created_at":)" +
                             at + R"(,"updated_at":)" + at + R"(,"completed_at":null})");

  // A negative due_date is stored as given.
  const ordered_json full = create({{"title", "meet"},
                                    {"description", "d"},
                                    {"task_type", "event"},
                                    {"priority", "low"},
                                    {"due_date", -3},
                                    {"contact_id", "c1"},
                                    {"group_id", "g"}});
  EXPECT_EQ(full["description"], "d");
  EXPECT_EQ(full["task_type"], "event");
  EXPECT_EQ(full["priority"], "low");
  EXPECT_EQ(full["due_date"], -3);
  EXPECT_EQ(full["contact_id"], "c1");
  EXPECT_EQ(full["group_id"], "g");
}

TEST_F(PersonalTaskTools, ArgumentsOfTheWrongKindReadAsAbsent) {
  // A value of the wrong type is treated as if it were not there: title 5 is a missing title,
  // due_date "5" is null and priority 3 becomes "medium". A string outside the permitted set is an
  // error instead, and case matters, so "High" is refused. An unknown contact is caught only by
  // the database's foreign key.
  const struct {
    std::string tool;
    ordered_json args;
    std::string expected;  // an error, or a member of the answer as "key=value"
  } cases[] = {
      {"tavrel_task_create", ordered_json::object(), "error: task: missing title"},
      {"tavrel_task_create", {{"title", 5}}, "error: task: missing title"},
      {"tavrel_task_create", {{"title", "t"}, {"priority", "High"}}, "error: task: invalid priority: High"},
      {"tavrel_task_create", {{"title", "t"}, {"task_type", "chore"}}, "error: task: invalid task_type: chore"},
      {"tavrel_task_create", {{"title", "t"}, {"contact_id", "nobody"}},
       "error: database: FOREIGN KEY constraint failed"},
      {"tavrel_task_create", {{"title", "t"}, {"due_date", "5"}}, "due_date=null"},
      {"tavrel_task_create", {{"title", "t"}, {"due_date", 2.5}}, "due_date=null"},
      {"tavrel_task_create", {{"title", "t"}, {"priority", 3}}, "priority=\"medium\""},
      {"tavrel_task_update", {{"title", "t"}}, "error: task: missing task_id"},
      {"tavrel_task_update", {{"task_id", 1}}, "error: task: missing task_id"},
      {"tavrel_task_update", {{"task_id", "nope"}}, "error: not found: task not found: nope"},
      {"tavrel_task_complete", ordered_json::object(), "error: task: missing task_id"},
      {"tavrel_task_complete", {{"task_id", "nope"}}, "error: not found: task not found: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args.dump());
    auto answer = call(c.tool, c.args);
    if (!answer) {
      EXPECT_EQ("error: " + answer.error().display(), c.expected);
      continue;
    }
    // Splits at the first '=': "due_date=null" compares the member due_date with the text null.
    // Strings keep their quotes in the dump, hence the quoted "medium" in the table.
    const auto eq = c.expected.find('=');
    // An expected error has no '=', so a call that succeeds where it should have failed stops
    // here.
    ASSERT_NE(eq, std::string::npos) << answer->dump();
    EXPECT_EQ(answer->at(c.expected.substr(0, eq)).dump(), c.expected.substr(eq + 1));
  }
}

TEST_F(PersonalTaskTools, ListIsNewestFirstWithinTheLimit) {
  // One task more than the default limit of 50, so the oldest, t0, falls off the list and t1 comes
  // last.
  for (int i = 0; i < 51; ++i) {
    // Even numbers belong to c1; odd ones pass a null contact, which leaves the task without one.
    create({{"title", "t" + std::to_string(i)}, {"contact_id", i % 2 == 0 ? ordered_json("c1") : ordered_json()}});
    // Gives the tasks different creation times, on which the newest-first order rests.
    clock_.advance(1s);
  }
  const auto by_default = titles(ordered_json::object());
  ASSERT_EQ(by_default.size(), 50u);
  EXPECT_EQ(by_default.front(), "t50");
  EXPECT_EQ(by_default.back(), "t1");
  EXPECT_EQ(value_of("tavrel_task_list", {{"limit", 0}}), R"({"tasks":[]})");
  // A negative or fractional limit counts as absent; a larger one keeps its low 32 bits.
  EXPECT_EQ(titles({{"limit", -1}}).size(), 50u);
  EXPECT_EQ(titles({{"limit", 1.5}}).size(), 50u);
  // 2^32 + 2 has the low 32 bits 2, so two tasks come back.
  EXPECT_EQ(titles({{"limit", (1ull << 32) + 2}}), (std::vector<std::string>{"t50", "t49"}));
  // The contact filter applies before the limit: t49 has no contact and is skipped, not counted.
  EXPECT_EQ(titles({{"contact_id", "c1"}, {"limit", 2}}), (std::vector<std::string>{"t50", "t48"}));
  // A status that matches no task gives an empty list, whereas tavrel_task_update rejects an
  // unknown one.
  EXPECT_TRUE(titles({{"status", "TODO"}}).empty());
  EXPECT_EQ(titles({{"status", "todo"}, {"contact_id", "c1"}, {"limit", 1}}), (std::vector<std::string>{"t50"}));
}

TEST_F(PersonalTaskTools, UpdateAndCompleteAnswerTheStoredTask) {
  const ordered_json task = create({{"title", "x"}});
  const std::string id = task["task_id"];
  // Time moves on so that an update with nothing to change would betray itself by a newer
  // updated_at.
  clock_.advance(3s);

  EXPECT_EQ(value_of("tavrel_task_update", {{"task_id", id}}), task.dump()) << "nothing to change";
  EXPECT_EQ(value_of("tavrel_task_update", {{"task_id", id}, {"status", "blocked"}}),
            "error: task: invalid status: blocked");
  auto updated = call("tavrel_task_update", {{"task_id", id},
                                             {"title", "y"},
                                             {"priority", "high"},
                                             {"status", "in_progress"},
                                             {"due_date", 99},
                                             {"assigned_to", "ann"},
                                             {"description", "d"}});
  ASSERT_TRUE(updated) << updated.error().display();
  EXPECT_EQ((*updated)["title"], "y");
  EXPECT_EQ((*updated)["priority"], "high");
  EXPECT_EQ((*updated)["status"], "in_progress");
  EXPECT_EQ((*updated)["due_date"], 99);
  EXPECT_EQ((*updated)["assigned_to"], "ann");
  EXPECT_EQ((*updated)["description"], "d");
  EXPECT_EQ((*updated)["updated_at"], now());
  // One history row for each of the six members changed above; the call without changes and the
  // rejected one added none. The count spans all tasks, so it has to come before another task is
  // updated.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_updates WHERE changed_by = 'system'"), 6);

  clock_.advance(3s);
  const std::string done = value_of("tavrel_task_complete", {{"task_id", id}});
  ASSERT_FALSE(done.starts_with("error"));
  EXPECT_NE(done.find(R"("status":"done")"), std::string::npos);
  EXPECT_NE(done.find(R"("completed_at":)" + std::to_string(now())), std::string::npos);
  // Completing again at a later time would show in the answer if the task were stamped anew.
  clock_.advance(3s);
  EXPECT_EQ(value_of("tavrel_task_complete", {{"task_id", id}}), done) << "a done task is answered unchanged";
  // Completion records its change without a changed_by, and the repeated call must not add a
  // second such row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM task_updates WHERE changed_by IS NULL"), 1);

  const std::string other = create({{"title", "z"}})["task_id"];
  ASSERT_FALSE(value_of("tavrel_task_update", {{"task_id", other}, {"status", "cancelled"}}).starts_with("error"));
  // Unlike a done task, which is answered as it stands, a cancelled one makes completion fail.
  EXPECT_EQ(value_of("tavrel_task_complete", {{"task_id", other}}), "error: task: cannot complete a cancelled task");
}

}  // namespace personal_task_tools_test
}  // namespace tavrel::test
