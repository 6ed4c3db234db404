// The second turn of a two-turn confirmation through the entry: how a reply is read, the answers
// that use the pending call up, the replay with its own charge, gates and audit row, resupplied
// arguments, and where an mcp_stdio confirmation runs.
#include "agent/mcp/dispatcher/confirm_reply.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/mcp/json_object.hpp"
#include "tests/agent/mcp/dispatcher/entry_fixture.hpp"
#include "tests/support/fake_daemon.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The same text answers an id that was never issued, one that is already used up and one that has
// reached 120 s, so a test that expects it must set up which of the three it means.
constexpr const char* kExpired =
    R"({"cancelled":true,"reason":"expired_or_unknown","hint":"The pending confirmation has expired (120s TTL) or )"
    R"(the id is unknown. Re-invoke the original destructive tool to get a fresh pending_confirmation_id."})";

class SecondTurn : public test::EntryFixture {
 protected:
  // Makes the call that asks for confirmation and returns the id of the pending call. When no id
  // comes back it records a failure that does not stop the test and returns an empty text; a later
  // confirm then gets the missing-id answer instead of reading an answer that is not there.
  std::string first_turn(const std::string& tool, ordered_json args, const std::string& session = "ipc_http") {
    auto answer = call(tool, std::move(args), session);
    EXPECT_TRUE(answer.has_value() && answer->contains("pending_confirmation_id")) << (answer ? answer->dump() : "");
    return answer && answer->contains("pending_confirmation_id") ? answer->at("pending_confirmation_id").get<std::string>()
                                                                 : std::string();
  }
  // Sends the reply as a tavrel_confirm call. The id and the reply are written into the caller's
  // extra members last, so they replace members of the same name and stand after the others.
  std::string confirm(const std::string& id, const std::string& reply, ordered_json extra = ordered_json::object(),
                      const std::string& session = "ipc_http") {
    extra["pending_confirmation_id"] = id;
    extra["user_response_text"] = reply;
    return value_of("tavrel_confirm", std::move(extra), session);
  }
};

// Calls the reader directly, without the entry. Refusal is looked for before acceptance: "yes, but
// don't" is a refusal although it holds a yes. Latin words count only as whole words, so
// "nothing", "cancellation" and "yesterday" match nothing, yet a Chinese character ends a word, as
// in "no好". Chinese words match inside longer text: "不错" is refused for its "不", and "这是什么" is
// accepted for its "是".
TEST_F(SecondTurn, RepliesReadAsRefusalAcceptanceOrNeither) {
  const struct {
    const char* reply;
    // The accepted words depend on the tool: "删除" confirms a contact deletion but is ambiguous for
    // a backup restore, which takes "restore".
    const char* tool;
    ReplyVerdict verdict;
    // The words that decided the verdict, in folded form: "OK" gives "ok" and full-width "ＹＥＳ"
    // gives "yes". Words of the losing side are not listed, and an ambiguous reply has none.
    std::vector<std::string> matched;
  } cases[] = {
      {"不错", "tavrel_contact_delete", ReplyVerdict::Refusal, {"不"}},
      {"yes, but don't", "tavrel_contact_delete", ReplyVerdict::Refusal, {"don't"}},
      {"I DON'T KNOW", "tavrel_contact_delete", ReplyVerdict::Refusal, {"don't"}},
      {"no好", "tavrel_contact_delete", ReplyVerdict::Refusal, {"no"}},
      {"OK", "tavrel_contact_delete", ReplyVerdict::Acceptance, {"ok"}},
      {"ＹＥＳ", "tavrel_contact_delete", ReplyVerdict::Acceptance, {"yes"}},
      {"这是什么", "tavrel_contact_delete", ReplyVerdict::Acceptance, {"是"}},
      {"删除", "tavrel_contact_delete", ReplyVerdict::Acceptance, {"删除"}},
      {"删除", "tavrel_backup_restore", ReplyVerdict::Ambiguous, {}},
      {"Restore it.", "tavrel_backup_restore", ReplyVerdict::Acceptance, {"restore"}},
      {"nothing", "tavrel_contact_delete", ReplyVerdict::Ambiguous, {}},
      {"cancellation", "tavrel_contact_delete", ReplyVerdict::Ambiguous, {}},
      {"yesterday", "tavrel_contact_delete", ReplyVerdict::Ambiguous, {}},
      {"", "tavrel_contact_delete", ReplyVerdict::Ambiguous, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const ReplyReading reading = read_confirmation_reply(c.reply, c.tool);
    EXPECT_EQ(reading.verdict, c.verdict);
    EXPECT_EQ(reading.matched, c.matched);
  }
}


// An id that is absent, of another type or empty is reported as missing, whatever the reply says;
// a non-empty text that names no pending call gets the expired answer instead.
TEST_F(SecondTurn, MissingOrUnknownIdsAreAnswered) {
  const std::string missing = R"({"cancelled":true,"reason":"missing_pending_confirmation_id"})";
  EXPECT_EQ(value_of("tavrel_confirm"), missing);
  // The number is not turned into the text "5", which would be an unknown id and give kExpired.
  EXPECT_EQ(value_of("tavrel_confirm", {{"pending_confirmation_id", 5}}), missing);
  EXPECT_EQ(value_of("tavrel_confirm", {{"pending_confirmation_id", ""}, {"user_response_text", "yes"}}), missing);
  EXPECT_EQ(value_of("tavrel_confirm", ordered_json::array()), missing);
  EXPECT_EQ(value_of("tavrel_confirm", {{"pending_confirmation_id", "conf-nope"}, {"user_response_text", "yes"}}),
            kExpired);
}

TEST_F(SecondTurn, AcceptanceReplaysTheToolOnceAuditedUnderItsOwnName) {
  const std::string id = first_turn("tavrel_contact_delete", {{"contact_id", "c1"}});
  // One second inside the 120 s lifetime; the test of refusals below takes the other side of the
  // limit.
  clock_.advance(119s);
  EXPECT_EQ(confirm(id, "yes please"),
            R"({"ran":"tavrel_contact_delete","_meta":{"unread_summary":{"count":0,"latest_sender_hint":null,)"
            R"("latest_created_at":null}}})");
  // Stops here if nothing ran, since the next line reads the first call. Its arguments must be
  // those of the first turn, without the marker that tells the entry the call was confirmed.
  ASSERT_EQ(executed().size(), 1u);
  EXPECT_EQ(executed()[0].args.dump(), R"({"contact_id":"c1"})");
  // One row, the replayed tool's, with the digest of its arguments less the marker.
  const std::string rows = audit_rows();
  EXPECT_EQ(rows.find("tavrel_confirm"), std::string::npos);
  EXPECT_TRUE(rows.starts_with("ipc_http|tavrel_contact_delete|sensitive|" +
                               arguments_digest(ordered_json{{"contact_id", "c1"}}) + "|success|"))
      << rows;
  EXPECT_EQ(rows.find('\n'), std::string::npos);
  // A second yes finds the id used up, so the deletion cannot run twice; the count of executed
  // calls stays at one.
  EXPECT_EQ(confirm(id, "yes"), kExpired);
  EXPECT_EQ(executed().size(), 1u);
}

// Each way of not confirming ends the pending call. After the refusal and after the unclear reply
// a clear acceptance is sent, and it must come too late.
TEST_F(SecondTurn, RefusalAndAmbiguityUseThePendingCallUp) {
  const std::string refused = first_turn("tavrel_contact_delete", {{"contact_id", "c1"}});
  EXPECT_EQ(confirm(refused, "no."), R"({"cancelled":true,"reason":"user_rejected","tool":"tavrel_contact_delete"})");
  EXPECT_EQ(confirm(refused, "yes"), kExpired);
  const std::string unclear = first_turn("tavrel_backup_restore", {{"file_path", "/b"}, {"password", "pw"}});
  EXPECT_EQ(confirm(unclear, "删除"),
            R"({"cancelled":true,"reason":"ambiguous_response","hint":"Ask the user again with a clear yes/no )"
            R"(answer, then re-invoke the original destructive tool to get a fresh pending_confirmation_id.",)"
            R"("hint_zh":"请让用户明确回复 是/否,然后重新调用原始工具获取新的 pending_confirmation_id。",)"
            R"("tool":"tavrel_backup_restore"})");
  // "restore" is an accepted word for this tool, so the expired answer can come only from the
  // ambiguous reply having used the id up.
  EXPECT_EQ(confirm(unclear, "restore"), kExpired);
  const std::string late = first_turn("tavrel_contact_delete", {{"contact_id", "c1"}});
  // At exactly 120 s the call has already expired: the lifetime excludes its last instant.
  clock_.advance(120s);
  EXPECT_EQ(confirm(late, "yes"), kExpired);
  EXPECT_TRUE(executed().empty());
}

// The bucket starts at 60. The first turn costs 50 and leaves 10, the confirm costs 10 and leaves
// 0, and the replay needs 50, which at 5 tokens a second is a wait of 10 seconds.
TEST_F(SecondTurn, ReplayIsChargedAtItsOwnCostAndAnEmptyBucketStillUsesThePendingUp) {
  drain_to(60);
  const std::string id = first_turn("tavrel_contact_delete", {{"contact_id", "c1"}});  // 10 left
  EXPECT_EQ(confirm(id, "ok"),  // the confirm takes the last 10; the replay needs 50
            R"({"status":"rate_limited","error":"rate_limited","tool":"tavrel_contact_delete","cost_weight":50,)"
            R"("wait_seconds":10,"hint":"This caller has exhausted its rate-limit bucket. Retry in ~10 second(s). )"
            R"(The bucket refills at 5/sec up to 300 tokens."})");
  // Two seconds bring back 10 tokens, just the cost of a confirm, so the second one gets past the
  // bucket and reaches the lookup. The id is far from 120 s old, so its expired answer shows it
  // was used up.
  clock_.advance(2s);
  EXPECT_EQ(confirm(id, "ok"), kExpired);
  EXPECT_TRUE(executed().empty());
  EXPECT_EQ(audit_rows(), "");
}

// The admin token is kept out of the stored pending call, so the replay has it only if the
// confirmation supplies it again.
TEST_F(SecondTurn, ResuppliedAdminTokenIsCopiedOnlyAsText) {
  const ordered_json args = {{"mailbox_id_hash", "h"}, {"admin_token", "t0"}};
  const std::string text_token = first_turn("tavrel_admin_blocklist_add", args);
  EXPECT_EQ(query_text("SELECT value FROM metadata WHERE key = 'confirmation:" + text_token + "'").find("t0"),
            std::string::npos);
  // A text is added after the stored arguments, which is why admin_token comes last in the first
  // dump below.
  confirm(text_token, "yes", {{"admin_token", "t1"}});
  const std::string number_token = first_turn("tavrel_admin_blocklist_add", args);
  // The number is dropped, not converted, and the call still runs, without a token; the first
  // turn's "t0" does not come back either.
  confirm(number_token, "yes", {{"admin_token", 7}});
  const auto calls = executed();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args.dump(), R"({"mailbox_id_hash":"h","admin_token":"t1"})");
  EXPECT_EQ(calls[1].args.dump(), R"({"mailbox_id_hash":"h"})");
}

// The operator flag is true for the first turn and false before the reply, so a check made only
// when the pending call is created would let the replay through.
TEST_F(SecondTurn, OperatorRuleStillAppliesToTheReplay) {
  sql("INSERT INTO metadata (key, value) VALUES ('is_operator', 'true')");
  const std::string id = first_turn("tavrel_abuse_action", {{"action", "restrict"}});
  sql("UPDATE metadata SET value = 'false' WHERE key = 'is_operator'");
  EXPECT_EQ(confirm(id, "restrict"),
            R"({"error_code":"forbidden_operator_only","hint":"tavrel_abuse_action is restricted to operator-track )"
            R"(installs (metadata.is_operator must = 'true')."})");
  EXPECT_TRUE(executed().empty());
}

TEST_F(SecondTurn, StdioConfirmsSetupToolsHereAndForwardsEveryOtherConfirmation) {
  const std::string setup = first_turn("tavrel_setup_install", ordered_json::object(), "mcp_stdio");
  // Both first turns succeed with no daemon running; only the confirmation of the second needs
  // one.
  const std::string contact = first_turn("tavrel_contact_delete", {{"contact_id", "c1"}}, "mcp_stdio");
  // No daemon: the setup confirmation runs here; the other cannot reach the daemon and is left.
  EXPECT_EQ(confirm(contact, "yes", ordered_json::object(), "mcp_stdio"),
            "error: daemon proxy: Tavrel daemon not running. Please start it first.");
  EXPECT_NE(confirm(setup, "install", ordered_json::object(), "mcp_stdio").find(R"("ran":"tavrel_setup_install")"),
            std::string::npos);
  ASSERT_EQ(executed().size(), 1u);
  // A forward that fails leaves the pending call in the store, so the same id can be confirmed
  // again once the daemon runs.
  EXPECT_TRUE(store_->load_pending_confirmation(contact).has_value());

  // Started only now, because the steps above need the socket to have no listener.
  test::FakeDaemon daemon(daemon_dir_.path() / "ipc.sock");
  // The daemon wraps its answer in "data"; the entry hands back what is inside.
  const std::string body = R"({"data":{"cancelled":true,"reason":"user_rejected","tool":"tavrel_contact_delete"}})";
  daemon.route("POST /api/v1/tool/tavrel_confirm",
               test::FakeDaemon::Reply::canned("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body));
  // The daemon's answer comes back as it is: no decoration, no audit row here.
  EXPECT_EQ(confirm(contact, "no", ordered_json::object(), "mcp_stdio"),
            R"({"cancelled":true,"reason":"user_rejected","tool":"tavrel_contact_delete"})");
  // Must hold before the first request is read below.
  ASSERT_TRUE(daemon.wait_for_requests(1));
  const auto request_body = ordered_json::parse(daemon.requests().at(0).body);
  EXPECT_NE(request_body.dump().find(contact), std::string::npos);
  EXPECT_NE(request_body.dump().find(R"("user_response_text":"no")"), std::string::npos);
  // The setup tool was replayed here and may have its own row, so the check is for the two
  // forwarded names and not for an empty table.
  const std::string rows = audit_rows();
  EXPECT_EQ(rows.find("tavrel_confirm"), std::string::npos);
  EXPECT_EQ(rows.find("tavrel_contact_delete"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::agent::mcp
