// The account deletion tool on a paired agent's database: every table emptied in one go with the
// foreign keys enforced, again on the wiped file, nothing changed by a failing delete or a phrase
// that is not exactly the one asked for, the hint's text, and a new process on the wiped directory.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"
#include "agent/site_config.hpp"
#include "tests/agent/mcp/dispatcher/tools/pair_tools_fixture.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/linked_rows.hpp"

namespace tavrel::test {
namespace account_delete_test {

using nlohmann::ordered_json;

// Drives the account deletion tool on one side of a paired agent and compares its answers as exact
// text. The fixture fills tables that refer to each other; a snapshot of row counts per table is
// then held against the counts after a wipe, a failed wipe or a refusal. The hint text is rebuilt
// here from its own copy of the wording, so a change in the tool's text must be repeated here. The
// last test leaves the fixture's database alone and runs the tool in separate processes that share
// only a data directory.
constexpr const char* kPhrase = "I understand this is irreversible";
constexpr const char* kTypoGuard =
    "error: messaging: tavrel_account_delete requires confirm_phrase='I understand this is irreversible' (typo guard)";

// The origin goes in twice, once in the curl command and once in the iwr command; the rest of the
// text is fixed.
std::string expected_hint(const std::string& origin) {
  return "Local SQLite contents wiped. Filesystem keystore/backups/skill cache cleanup + relay-side opaque blob purge "
         "are NOT YET IMPLEMENTED in v0.1.16 \u2014 restart daemon to drop in-memory caches, then run the "
         "installer's purge mode for your platform (macOS/Linux: `bash <(curl -sSL " +
         origin + "/install.sh) --uninstall --purge`; Windows: `iwr " + origin +
         "/install.ps1 | iex; install.ps1 -Purge`; or call the chat tool `tavrel_setup_uninstall(mode=\"purge\")` "
         "cross-platform) to remove on-disk keystore + caches. Relay blob purge tracked for v0.1.17 (ADR-049 "
         "endpoint pending).";
}

// A, paired with B, with a message in its outbox and rows in the tables that refer to each other.
class AccountDelete : public PairTools {
 protected:
  void SetUp() override {
    auto sent = call(a_side, "tavrel_message_send", {{"contact_id", pair.b_at_a}, {"text", "hello"}});
    ASSERT_TRUE(sent) << sent.error().display();
    const std::string contact = pair.b_at_a;
    // Rows are listed parents first because foreign keys are enforced: t1 comes before its update
    // u1, and at1 before at2, which names it as parent, and before the participant row.
    const std::vector<std::string> statements = {
             "INSERT INTO metadata (key, value) VALUES ('display_language', 'en')",
             "INSERT INTO spam_reports (report_id, target_kind, target_ref, created_at, updated_at) "
             "VALUES ('sr1', 'contact', '" + contact + "', 1, 1)",
             std::string("INSERT INTO tasks (task_id, title, created_at, updated_at) VALUES ('t1', 'plan', 1, 1)"),
             std::string("INSERT INTO task_updates (update_id, task_id, field_changed, created_at) "
                         "VALUES ('u1', 't1', 'status', 1)"),
             "INSERT INTO agent_tasks (task_id, kind, topic, initiator_contact_id, created_at, updated_at) "
             "VALUES ('at1', 'review', 'doc', '" + contact + "', 1, 1)",
             std::string("INSERT INTO agent_tasks (task_id, kind, topic, parent_task_id, created_at, updated_at) "
                         "VALUES ('at2', 'review', 'part', 'at1', 1, 1)"),
             "INSERT INTO agent_task_participants (task_id, contact_id, role) VALUES ('at1', '" + contact +
                 "', 'responder')",
    };
    for (const std::string& statement : statements) {
      ASSERT_TRUE(a.core->db->execute(statement)) << statement;
    }
  }

  // Table names come from the database itself, so a table added to the schema is counted without a
  // change here. A failed listing is reported with EXPECT, as ASSERT cannot be used in a function
  // that returns a value, and the map then comes back empty.
  std::map<std::string, std::int64_t> row_counts() {
    auto tables = a.core->db->with_connection([](agent::Connection& c) { return application_tables(c); });
    EXPECT_TRUE(tables);
    std::map<std::string, std::int64_t> out;
    for (const auto& table : tables.value_or(std::vector<std::string>{})) {
      out[table] = a.count("SELECT COUNT(*) FROM " + quoted_identifier(table));
    }
    return out;
  }
  // Success and refusal both come back as one string, so the tests compare either with plain text.
  std::string delete_account(const ordered_json& args) { return value_of(a_side, "tavrel_account_delete", args); }
};

TEST_F(AccountDelete, EmptiesEveryTableAndDoesSoAgain) {
  // With enforcement off, deleting a parent before its children would go unnoticed, and the test
  // would prove nothing about the order of the deletes.
  ASSERT_EQ(a.count("PRAGMA foreign_keys"), 1);
  const auto before = row_counts();
  // The same 41 is expected in the tool's answer below, in the child process test and in the test
  // through the entry; a new table changes them all.
  ASSERT_EQ(before.size(), 41u);
  // These tables must hold rows beforehand, or finding them empty later would say nothing.
  for (const char* table : {"metadata", "identity", "contacts", "pairing_keys", "messages", "outbox", "spam_reports",
                            "tasks", "task_updates", "agent_tasks", "agent_task_participants"}) {
    EXPECT_GT(before.at(table), 0) << table;
  }

  // The answer is compared as dumped text, so members must be set in the order the tool writes
  // them.
  ordered_json expected;
  expected["status"] = "local_sqlite_wiped";
  expected["tables_wiped"] = 41;
  expected["stages"] = {{"local_sqlite", "completed"},
                        {"filesystem_cleanup", "not_implemented"},
                        {"relay_blob_purge", "not_implemented"},
                        {"in_memory_caches", "restart_required"}};
  expected["hint"] = expected_hint(std::string(agent::kSiteOrigin));
  EXPECT_EQ(delete_account({{"confirm_phrase", kPhrase}}), expected.dump());
  for (const auto& [table, rows] : row_counts()) EXPECT_EQ(rows, 0) << table;

  // On the emptied database the answer is still 41, because the number counts tables and not
  // deleted rows.
  EXPECT_EQ(delete_account({{"confirm_phrase", kPhrase}}), expected.dump());
}

TEST_F(AccountDelete, AFailingDeleteLeavesEveryRow) {
  // The trigger needs a row to fire on, which is u1 from SetUp. ABORT undoes only the failing
  // statement in SQLite, so tables emptied before it regain their rows only if the whole wipe is
  // rolled back.
  ASSERT_TRUE(a.core->db->execute(
      "CREATE TRIGGER keep_tasks BEFORE DELETE ON task_updates BEGIN SELECT RAISE(ABORT, 'updates are kept'); END"));
  const auto before = row_counts();
  EXPECT_EQ(delete_account({{"confirm_phrase", kPhrase}}), "error: database: updates are kept");
  EXPECT_EQ(row_counts(), before);
}

TEST_F(AccountDelete, OnlyTheExactPhraseWipes) {
  const auto before = row_counts();
  // In turn: a trailing space, a capital U, a missing word, a number and no phrase; nothing is
  // trimmed, folded or converted.
  const ordered_json cases[] = {
      {{"confirm_phrase", std::string(kPhrase) + " "}},
      {{"confirm_phrase", "I Understand this is irreversible"}},
      {{"confirm_phrase", "I understand this irreversible"}},
      {{"confirm_phrase", 42}},
      ordered_json::object(),
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(delete_account(args), kTypoGuard);
  }
  EXPECT_EQ(row_counts(), before);
}

TEST_F(AccountDelete, HintIsAssembledAroundTheSiteOrigin) {
  EXPECT_EQ(agent::mcp::account_delete_hint("https://tavrel.app"), expected_hint("https://tavrel.app"));
  const std::string hint = agent::mcp::account_delete_hint("https://tavrel.app");
  // Checking the raw bytes catches a wrongly encoded dash that the comparison above would miss if
  // both strings were built with the same wrong encoding.
  EXPECT_NE(hint.find("v0.1.16 \xE2\x80\x94 restart"), std::string::npos);  // U+2014 in UTF-8
}

// A new process on the wiped directory opens it as a new file and works.
TEST_F(AccountDelete, AFreshRunToolOnTheWipedDirectoryAnswers) {
  TempDir dir;
  // Each call is a process of its own, so only what is on disk under "d" carries over from one
  // call to the next.
  auto run_tool = [&](const std::string& name, const std::string& args) {
    return testing::run_child({TAVREL_RUN_TOOL_PATH, "--data-dir", (dir.path() / "d").string(), name, args});
  };
  ASSERT_EQ(run_tool("tavrel_feedback_send", R"({"text":"before"})").status, 0);

  const auto refused = run_tool("tavrel_account_delete", R"({"confirm_phrase":"I understand this is irreversible "})");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, std::string(kTypoGuard) + "\n");

  const auto wiped = run_tool("tavrel_account_delete", R"({"confirm_phrase":"I understand this is irreversible"})");
  ASSERT_EQ(wiped.status, 0) << wiped.err;
  // The command prints its JSON with a space after the colon, unlike the compact dump used in the
  // other tests.
  EXPECT_NE(wiped.out.find(R"("tables_wiped": 41)"), std::string::npos) << wiped.out;

  const auto status = run_tool("tavrel_status", "{}");
  EXPECT_EQ(status.status, 0) << status.err;
  // The day's counter went with the wipe.
  const auto again = run_tool("tavrel_feedback_send", R"({"text":"after"})");
  EXPECT_NE(again.out.find(R"("count_today": 1)"), std::string::npos) << again.out << again.err;
}

}  // namespace account_delete_test
}  // namespace tavrel::test
