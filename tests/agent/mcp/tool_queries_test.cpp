// The tools' own queries against a real agent.db: the skill-inbox listings, the spam counters, the
// unified-identity flag, and the local wipe with rows that refer to each other across tables.

#include "agent/mcp/tool_queries.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/storage/sql_rows.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/agent/mcp/dispatcher/agent_db.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/linked_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// Stands for a digest that is present; the readiness cases contrast it with an empty one.
constexpr const char* kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// GoogleTest builds a new fixture object for each test, so every test starts with its own database
// and none sees rows left by another.
class ToolQueries : public ::testing::Test {
 protected:
  // The contact is always 'ann'. Columns not named in the insert take the table's defaults, which
  // the listing shows as install_state "received" and null install fields.
  void inbox_row(const std::string& message_id, const std::string& name, const std::string& sha256,
                 std::int64_t size, std::int64_t received_at) {
    agent.exec(
        "INSERT INTO skill_inbox (message_id, contact_id, skill_name, skill_sha256, payload_size, received_at) "
        "VALUES (?1, 'ann', ?2, ?3, ?4, ?5)",
        {message_id, name, sha256, size, received_at});
  }
  std::vector<std::string> table_names() {
    auto names = agent.db().with_connection([](Connection& c) { return test::application_tables(c); });
    // Not an ASSERT, which can only be used in a function returning void. On failure the test is
    // marked as failed and gets an empty list.
    EXPECT_TRUE(names);
    return names ? *names : std::vector<std::string>{};
  }
  // Reads the table names afresh on each call and returns a sorted map, so the counts before and
  // after a wipe can be compared with a single equality.
  std::map<std::string, std::int64_t> row_counts() {
    std::map<std::string, std::int64_t> out;
    for (const auto& table : table_names()) {
      // Table names cannot be bound as parameters, so the name is quoted; one test creates a table
      // whose name contains quotes itself.
      out[table] = agent.count("SELECT COUNT(*) FROM " + test::quoted_identifier(table));
    }
    return out;
  }
  // Rows in every table, linked to each other (tests/support/linked_rows.hpp).
  void fill_every_table() {
    auto filled = test::fill_linked_rows(agent.db(), 2);
    // An ASSERT in a helper leaves only the helper. The calling test goes on, already marked as
    // failed.
    ASSERT_TRUE(filled) << filled.error().display();
  }

  test::AgentDb agent;
};

// An entry is pending when its name is exactly "(pending)" or "(undecoded)", its digest is empty
// or its size is 0. Another case or a trailing space makes it an ordinary name, and a size of 1 is
// enough for ready.
TEST_F(ToolQueries, SkillInboxPendingVersusReady) {
  const struct {
    const char* id;
    const char* name;
    std::string sha256;
    std::int64_t size;
    const char* state;
  } cases[] = {
      {"m1", "(pending)", kDigest, 10, "pending"},    {"m2", "(undecoded)", kDigest, 10, "pending"},
      {"m3", "weather", "", 10, "pending"},           {"m4", "weather", kDigest, 0, "pending"},
      {"m5", "weather", kDigest, 1, "ready"},         {"m6", "(Pending)", kDigest, 1, "ready"},
      {"m7", "(pending) ", kDigest, 1, "ready"},
  };
  // Counts down from 100, so each row is older than the one before. The listing is newest first
  // and therefore returns the rows in the order of the cases, which allows the comparison by index
  // below.
  std::int64_t received_at = 100;
  for (const auto& c : cases) inbox_row(c.id, c.name, c.sha256, c.size, received_at--);
  auto listed = list_skill_inbox(agent.db());
  ASSERT_TRUE(listed) << listed.error().display();
  // Asserted, so that the loop cannot index past the end of a shorter listing.
  ASSERT_EQ(listed->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*listed)[i]["message_id"], cases[i].id);
    EXPECT_EQ((*listed)[i]["metadata_state"], cases[i].state) << cases[i].id;
  }
}

TEST_F(ToolQueries, SkillInboxRowMembersInOrderWithNulls) {
  inbox_row("m1", "weather", kDigest, 42, 1000);
  inbox_row("m2", "notes", kDigest, 7, 2000);
  // Only the newer row is marked as installed, so one listing shows both filled-in and null
  // install fields.
  agent.exec("UPDATE skill_inbox SET install_state = 'installed', installed_at = 2100, "
             "installed_path = '/home/ann/.claude/skills/notes' WHERE message_id = 'm2'");
  auto listed = list_skill_inbox(agent.db());
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  // The comparison is on dumped text, so it also fixes the member order and the difference between
  // a null member and a missing one.
  EXPECT_EQ((*listed)[0].dump(),
            R"({"message_id":"m2","contact_id":"ann","skill_name":"notes","skill_sha256":")" + std::string(kDigest) +
                R"(","payload_size":7,"received_at":2000,"install_state":"installed","metadata_state":"ready",)"
                R"("installed_at":2100,"installed_path":"/home/ann/.claude/skills/notes"})");
  EXPECT_EQ((*listed)[1].dump(),
            R"({"message_id":"m1","contact_id":"ann","skill_name":"weather","skill_sha256":")" + std::string(kDigest) +
                R"(","payload_size":42,"received_at":1000,"install_state":"received","metadata_state":"ready",)"
                R"("installed_at":null,"installed_path":null})");
}

TEST_F(ToolQueries, ListingsStopAtTwoHundredNewestFirst) {
  // The messages inserted below refer to this contact.
  agent.add_contact("ann");
  // The recursive query counts from 1 to 201, one more than the listing returns, and uses the
  // number as the time. Which row is dropped therefore shows in the values at both ends.
  agent.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
      "INSERT INTO skill_inbox (message_id, contact_id, skill_name, skill_sha256, payload_size, received_at) "
      "SELECT 's' || i, 'ann', 'skill', 'ab', 1, i FROM n");
  // The same 201 numbers as messages, since the second listing reads another table and needs its
  // own check of limit and order.
  agent.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 201) "
      "INSERT INTO messages (message_id, contact_id, direction, content_type, status, created_at) "
      "SELECT 'p' || i, 'ann', 'incoming', 'SkillPackage', 'received', i FROM n");
  auto inbox = list_skill_inbox(agent.db());
  ASSERT_TRUE(inbox) << inbox.error().display();
  ASSERT_EQ(inbox->size(), 200u);
  EXPECT_EQ(inbox->front()["received_at"], 201);
  EXPECT_EQ(inbox->back()["received_at"], 2);  // the oldest, 1, is the one left out

  auto incoming = list_incoming_by_content_type(agent.db(), "SkillPackage");
  ASSERT_TRUE(incoming) << incoming.error().display();
  ASSERT_EQ(incoming->size(), 200u);
  EXPECT_EQ(incoming->front(), (IncomingMessageRef{"p201", "ann", 201}));
  EXPECT_EQ(incoming->back(), (IncomingMessageRef{"p2", "ann", 2}));
}

// Of the five messages only b1 and a1 qualify. a2 is outgoing, a3 has another type and a4 differs
// in letter case. The status does not matter, as b1 is already read, and all contacts are
// included.
TEST_F(ToolQueries, IncomingByContentTypeTakesIncomingOfThatTypeOnly) {
  agent.add_contact("ann");
  agent.add_contact("bob");
  agent.add_message({.message_id = "a1", .contact_id = "ann", .created_at = 10, .content_type = "SkillPackage"});
  agent.add_message({.message_id = "b1", .contact_id = "bob", .status = "read", .created_at = 30,
                     .content_type = "SkillPackage"});
  agent.add_message({.message_id = "a2", .contact_id = "ann", .direction = "outgoing", .status = "sent",
                     .created_at = 40, .content_type = "SkillPackage"});
  agent.add_message({.message_id = "a3", .contact_id = "ann", .created_at = 50, .content_type = "Text"});
  agent.add_message({.message_id = "a4", .contact_id = "ann", .created_at = 60, .content_type = "skillpackage"});
  auto listed = list_incoming_by_content_type(agent.db(), "SkillPackage");
  ASSERT_TRUE(listed) << listed.error().display();
  // b1 has time 30 and a1 has 10, so the newer one comes first although it was added later and
  // belongs to another contact.
  EXPECT_EQ(*listed, (std::vector<IncomingMessageRef>{{"b1", "bob", 30}, {"a1", "ann", 10}}));
  // The type is treated as a plain value that no row has. Pasted into the SQL text, its quote
  // would end the literal and the OR would match other rows.
  auto none = list_incoming_by_content_type(agent.db(), "SkillPackage' OR '1'='1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(ToolQueries, OneBadRowFailsTheWholeListing) {
  inbox_row("m1", "weather", kDigest, 42, 1000);
  inbox_row("m2", "notes", kDigest, 7, 2000);
  // SQLite keeps a blob as a blob even in a text column. The damaged row is the older one, so a
  // good row precedes it in the listing, and still no partial result is returned.
  agent.exec("UPDATE skill_inbox SET installed_path = x'2f746d70' WHERE message_id = 'm1'");
  auto listed = list_skill_inbox(agent.db());
  ASSERT_FALSE(listed);
  // Column indexes start at 0. Index 8 is the ninth column read; metadata_state is not among them,
  // as it is worked out from the others.
  EXPECT_EQ(listed.error().display(), "database: Invalid column type Blob at index: 8, name: installed_path");

  agent.add_contact("ann");
  agent.add_message({.message_id = "a1", .contact_id = "ann", .created_at = 10, .content_type = "SkillPackage"});
  // A column with integer affinity would turn 10.0 into 10 but must keep 10.5 as a real number, so
  // the fraction is what makes the stored type wrong.
  agent.exec("UPDATE messages SET created_at = 10.5 WHERE message_id = 'a1'");
  auto incoming = list_incoming_by_content_type(agent.db(), "SkillPackage");
  ASSERT_FALSE(incoming);
  EXPECT_EQ(incoming.error().display(), "database: Invalid column type Real at index: 2, name: created_at");
}

// The result is a list with one entry for a known id. An unknown id gives an empty list and is not
// an error, so a caller must check for emptiness before using the entry.
TEST_F(ToolQueries, SkillInboxEntry) {
  inbox_row("m1", "weather", kDigest, 42, 1000);
  auto known = skill_inbox_entry(agent.db(), "m1");
  ASSERT_TRUE(known) << known.error().display();
  EXPECT_EQ(*known, (std::vector<SkillInboxEntry>{{"weather", 42}}));
  auto unknown = skill_inbox_entry(agent.db(), "m9");
  ASSERT_TRUE(unknown) << unknown.error().display();
  EXPECT_TRUE(unknown->empty());
}

TEST_F(ToolQueries, SpamCounters) {
  auto empty = count_spam_reports_since(agent.db(), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0);
  // ?5 is used twice, so a new report has the same creation and update time.
  const std::string insert =
      "INSERT INTO spam_reports (report_id, target_kind, target_ref, report_count, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)";
  const auto report = [&](const char* id, const char* kind, const char* ref, std::int64_t count, std::int64_t at) {
    agent.exec(insert, {std::string(id), std::string(kind), std::string(ref), count, at});
  };
  report("r1", "contact", "ann", 3, 100);
  report("r2", "invite", "ann", 1, 200);
  report("r3", "message", "m1", 1, 300);
  // The lower bound is inclusive: since 200 counts r2 and r3, since 201 only r3. Rows are counted,
  // not their report_count values, so since 0 gives 3 and not 3 + 1 + 1 = 5.
  const struct {
    std::int64_t since, count;
  } since_cases[] = {{0, 3}, {200, 2}, {201, 1}, {301, 0}};
  for (const auto& c : since_cases) {
    auto n = count_spam_reports_since(agent.db(), c.since);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.count) << c.since;
  }
  // Kind and reference must both match: "ann" has 3 as a contact, 1 as an invite and nothing as a
  // message. A target without a row gives no value rather than 0.
  const struct {
    const char* kind;
    const char* ref;
    std::optional<std::int64_t> count;
  } target_cases[] = {
      {"contact", "ann", 3}, {"invite", "ann", 1}, {"contact", "bob", std::nullopt}, {"message", "ann", std::nullopt}};
  for (const auto& c : target_cases) {
    auto n = spam_report_count(agent.db(), c.kind, c.ref);
    // Checks only that the query worked; the optional inside is compared on the next line and may
    // rightly be empty.
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, c.count) << c.kind << " " << c.ref;
  }
}

TEST_F(ToolQueries, UnifiedIdentitySetting) {
  // Removed first, so the result does not depend on whether a new database already contains this
  // key.
  agent.exec("DELETE FROM metadata WHERE key = 'unified_identity_enabled'");
  auto absent = unified_identity_setting(agent.db());
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, std::nullopt);
  agent.exec("INSERT INTO metadata (key, value) VALUES ('unified_identity_enabled', 'false')");
  auto present = unified_identity_setting(agent.db());
  ASSERT_TRUE(present);
  // The stored text comes back as it is, not as a bool, so a caller can tell a setting of "false"
  // from one that was never made.
  EXPECT_EQ(*present, std::optional<std::string>("false"));
}

// Tables refer to each other, so deleting them one by one in the wrong order would fail on a
// foreign key. The wipe must cope with that and with any table name.
TEST_F(ToolQueries, WipeEmptiesLinkedRowsInEveryTable) {
  // A name that ends its identifier early unless its quotes are doubled.
  agent.exec(R"(CREATE TABLE "odd ""quoted"" name" (v TEXT))");
  fill_every_table();
  const auto before = row_counts();
  // Every table needs at least one row beforehand, or finding it empty after the wipe would prove
  // nothing.
  for (const auto& [table, rows] : before) EXPECT_GE(rows, 1) << table;
  // The rows are linked: a plain DELETE of one parent table is refused.
  const auto plain = agent.db().with_connection([](Connection& c) { return c.execute("DELETE FROM contacts"); });
  // Confirms that foreign keys are enforced on this connection; without that, the wipe below would
  // succeed in any order and the links would not be tested.
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().display(), "database: FOREIGN KEY constraint failed");
  ASSERT_GT(agent.count("SELECT COUNT(*) FROM sqlite_sequence"), 0);

  auto wiped = wipe_local_tables(agent.db());
  ASSERT_TRUE(wiped) << wiped.error().display();
  // The wipe reports the number of tables, not of deleted rows.
  EXPECT_EQ(*wiped, before.size());
  for (const auto& [table, rows] : row_counts()) EXPECT_EQ(rows, 0) << table;
  EXPECT_GT(agent.count("SELECT COUNT(*) FROM sqlite_sequence"), 0);  // SQLite's own table keeps its rows
}

// A failure in one table must also bring back the rows already deleted from others.
TEST_F(ToolQueries, WipeIsAllOrNothing) {
  fill_every_table();
  // The trigger fires once per deleted row, so the table must have rows by now. ABORT undoes only
  // the statement that failed; earlier deletes come back only if the wipe rolls back its whole
  // transaction.
  agent.exec("CREATE TRIGGER keep_alerts BEFORE DELETE ON security_alerts BEGIN "
             "SELECT RAISE(ABORT, 'alerts are kept'); END");
  const auto before = row_counts();
  auto wiped = wipe_local_tables(agent.db());
  ASSERT_FALSE(wiped);
  EXPECT_EQ(wiped.error().display(), "database: alerts are kept");
  // Compares all tables, so it also covers those that were emptied before the trigger stopped the
  // wipe.
  EXPECT_EQ(row_counts(), before);
  // Nothing of the failed wipe lingers on the connection: the next statement runs on its own.
  EXPECT_FALSE(agent.db().with_connection([](Connection& c) { return c.in_transaction(); }));
}

TEST_F(ToolQueries, WipeThenReopen) {
  fill_every_table();
  auto wiped = wipe_local_tables(agent.db());
  ASSERT_TRUE(wiped) << wiped.error().display();
  // The settings are gone as well, so reopening has to work with an empty metadata table and not
  // only with empty user data.
  EXPECT_EQ(agent.count("SELECT COUNT(*) FROM metadata"), 0);

  agent.reopen();  // aborts when the wiped file no longer opens
  base::Runtime runtime(1);
  // Asks the reopened core rather than the tables, to show that it works on the wiped file and
  // reports no contacts and no identity.
  auto status = test::block_on(runtime, agent.core->state->status());
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->contact_count, 0u);
  EXPECT_FALSE(status->identity_exists);
}

}  // namespace
}  // namespace tavrel::agent::mcp
