// The account tools as a host reaches them: through the tool-call entry of the daemon's tool route,
// with its two-turn confirmation, its operator rule and its result decoration, running the real
// tools of this build on a real agent.db.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <memory>
#include <string>

#include "agent/mcp/admin_tools.hpp"
#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "agent/mcp/dispatcher/rate_limit.hpp"
#include "agent/mcp/dispatcher/tool_call_entry.hpp"
#include "agent/mcp/dispatcher/tools/account_delete_tool.hpp"
#include "base/hex.hpp"
#include "tests/agent/mcp/dispatcher/tools/entry_fixture.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/linked_rows.hpp"

namespace tavrel::test {
namespace account_tools_through_entry_test {

using nlohmann::ordered_json;

// Runs account and operator tools through the tool-call entry, where a sensitive call takes two
// turns. The first turn stores a pending call and answers with its id; the second goes to
// tavrel_confirm with that id and the user's reply, and only then does the tool run. Both turns
// use the same services and database, so the tests look into the database between them to show
// that nothing has happened yet. The operator-only tool is the exception: the entry refuses it
// before anything is pending.
class AccountToolsThroughEntry : public EntryFixture {
 protected:
  // The daemon directory is a member, so it exists before this body reads its path. The
  // environment lookup finds no variable, which keeps settings of the machine running the tests
  // out of the forwarding services.
  AccountToolsThroughEntry() {
    services_.forwarding.data_dir = daemon_dir_.path();
    services_.forwarding.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    services_.forwarding.clock = &clock_;
  }

  agent::Result<ordered_json> entry(const std::string& name, ordered_json args) {
    return block_on(runtime_,
                    agent::mcp::handle_tools_call_on(services_, core_, name, std::move(args), "ipc_http"));
  }
  // The first turn of a two-turn tool: its pending id, after checking that it asks and runs nothing.
  std::string first_turn(const std::string& name, ordered_json args) {
    auto answer = entry(name, std::move(args));
    EXPECT_TRUE(answer) << answer.error().display();
    // An empty id stands for a failed first turn; callers assert that it is not empty before they
    // confirm.
    if (!answer) return {};
    EXPECT_EQ(answer->value("status", ""), "awaiting_user_confirmation") << answer->dump();
    return answer->value("pending_confirmation_id", "");
  }
  // Extra holds arguments that the confirming call must bring again, such as an admin token. The
  // id and the reply are written last and replace members of the same name.
  agent::Result<ordered_json> confirm(const std::string& id, ordered_json extra = ordered_json::object()) {
    extra["pending_confirmation_id"] = id;
    extra["user_response_text"] = "yes";
    return entry("tavrel_confirm", std::move(extra));
  }
  std::int64_t count(const std::string& statement) { return query_count(*core_, statement); }

  TempDir daemon_dir_;
};

TEST_F(AccountToolsThroughEntry, AccountDeleteWaitsForTheUserThenWipes) {
  auto filled = fill_linked_rows(*core_->db, 2);
  ASSERT_TRUE(filled) << filled.error().display();
  const std::int64_t contacts = count("SELECT COUNT(*) FROM contacts");
  ASSERT_GT(contacts, 0);

  // The phrase is given only in this turn. The confirming call carries just the id and the reply,
  // so the wipe depends on the arguments kept with the pending call.
  const std::string id =
      first_turn("tavrel_account_delete", {{"confirm_phrase", std::string(agent::mcp::kAccountDeletePhrase)}});
  ASSERT_FALSE(id.empty());
  // An unchanged count shows that asking for confirmation has deleted nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts"), contacts);

  auto confirmed = confirm(id);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  EXPECT_EQ((*confirmed)["status"], "local_sqlite_wiped");
  EXPECT_EQ((*confirmed)["tables_wiped"], 41);

  // Every table is empty but the audit log, where the entry records the confirming call after the
  // tool has run.
  auto tables = core_->db->with_connection([](agent::Connection& c) { return application_tables(c); });
  ASSERT_TRUE(tables);
  for (const auto& table : *tables) {
    if (table == "tool_audit_log") continue;
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + quoted_identifier(table)), 0) << table;
  }
  // A row under another tool's name would have survived from before the wipe, so the log was
  // emptied too and only this deletion's own calls may appear in it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tool_audit_log WHERE tool_name NOT IN ('tavrel_confirm', "
                  "'tavrel_account_delete')"),
            0);
}

TEST_F(AccountToolsThroughEntry, AConfirmedCredentialIssueHandsTheSecretOverUnchanged) {
  const std::string id = first_turn("tavrel_a2a_credential_issue", {{"peer_id", "p1"}});
  ASSERT_FALSE(id.empty());
  // No credential record may exist before the user has agreed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key = 'a2a_credential:p1'"), 0);

  auto confirmed = confirm(id);
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  // Checked first because converting a value that is not a string would throw instead of failing
  // with the answer printed.
  ASSERT_TRUE((*confirmed)["client_secret"].is_string()) << confirmed->dump();
  const std::string secret = (*confirmed)["client_secret"];
  EXPECT_EQ(secret.size(), 43u);
  // The stored digest is of the text the tool made: the caller got exactly that text.
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
  // The digest covers the characters of the secret as received, without decoding them. If result
  // decoration changed a single character, it would no longer match the stored record.
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  // With exceptions turned off, malformed text parses to a discarded value, which the is_object
  // check turns into an ordinary failure.
  const auto record = ordered_json::parse(
      query_text(*core_, "SELECT value FROM metadata WHERE key = 'a2a_credential:p1'"), nullptr, false);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["client_secret_sha256"], base::hex_encode(digest));
}

TEST_F(AccountToolsThroughEntry, AConfirmedBlocklistAddKeepsItsHashAndNeverStoresTheToken) {
  // The token must be in the environment before the first turn, and the calls below have to
  // present the same text.
  env_["TAVREL_AGENT_ADMIN_TOKEN"] = "op-token";
  const std::string mailbox(64, 'a');
  const std::string id = first_turn("tavrel_admin_blocklist_add", {{"admin_token", "op-token"},
                                                                   {"mailbox_id", mailbox},
                                                                   {"reason", "spam wave"},
                                                                   {"proposed_by", "ops"}});
  ASSERT_FALSE(id.empty());
  // instr looks for the token anywhere in the stored value, so it would be found under whatever
  // member name it was kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'confirmation:%' AND instr(value, 'op-token') > 0"), 0);

  // The token is not kept with the pending call: the confirming call brings it again.
  auto confirmed = confirm(id, {{"admin_token", "op-token"}});
  ASSERT_TRUE(confirmed) << confirmed.error().display();
  // The hash is derived again from the mailbox id, so the comparison shows that decoration did not
  // shorten or mask it in the answer.
  const auto hash = agent::mcp::derive_mailbox_id_hash(mailbox);
  ASSERT_TRUE(hash);
  EXPECT_EQ((*confirmed)["operation"], "blocklist_add") << confirmed->dump();
  EXPECT_EQ((*confirmed)["mailbox_id_hash"], *hash);
  EXPECT_EQ(hash->size(), 32u);
}

TEST_F(AccountToolsThroughEntry, AbuseActionOnAUserInstallIsRefusedByTheEntry) {
  // The empty string means no is_operator row at all; "True" and "1" are stored as they stand, and
  // neither makes the install an operator's.
  for (const char* flag : {"", "True", "1"}) {
    SCOPED_TRACE(flag);
    // Clearing the row first leaves each round with its own flag value only.
    sql("DELETE FROM metadata WHERE key = 'is_operator'");
    if (*flag != '\0') sql(std::string("INSERT INTO metadata (key, value) VALUES ('is_operator', '") + flag + "')");
    auto answer = entry("tavrel_abuse_action", {{"kind", "contact"}, {"reference", "c1"}, {"action", "block"}});
    // The refusal is a normal answer with an error_code member, not a failed result.
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ((*answer)["error_code"], "forbidden_operator_only") << answer->dump();
    EXPECT_FALSE(answer->contains("pending_confirmation_id"));
  }
  // Neither an abuse record nor a pending confirmation may be left by the three refused calls.
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'abuse:%' OR key LIKE 'confirmation:%'"), 0);
}

}  // namespace account_tools_through_entry_test
}  // namespace tavrel::test
