// The tool-call entry over a real agent.db with a recording executor: the minimal executor's
// answers, where a call runs by session type, the gates before the run (operator rule, first turn,
// single-turn confirmation), the argument digest and the audit row of every executed call.
#include "agent/mcp/dispatcher/tool_call_entry.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <chrono>
#include <string>

#include "agent/mcp/dispatcher/execute_tool.hpp"
#include "agent/mcp/dispatcher/intent_router.hpp"
#include "agent/mcp/json_object.hpp"
#include "base/hex.hpp"
#include "tests/agent/mcp/dispatcher/entry_fixture.hpp"
#include "tests/support/fake_daemon.hpp"

namespace tavrel::agent::mcp {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Kept without outer braces so that a test can join it after a tool's own members and close the
// object itself: {"ok":true, then this, then }. Comparing whole texts also checks that _meta comes
// last.
constexpr const char* kEmptySummary =
    R"("_meta":{"unread_summary":{"count":0,"latest_sender_hint":null,"latest_created_at":null}})";
constexpr const char* kNotRunning = "daemon proxy: Tavrel daemon not running. Please start it first.";

std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return base::hex_encode(digest);
}

std::string family(const std::string& feature, const std::string& message) {
  return R"({"status":"not_available","message":")" + message + R"(","feature":")" + feature +
         R"(","available_in":"upcoming release"})";
}

class ToolCallEntry : public test::EntryFixture {
 protected:
  // One line per call that reached the recording executor, in the order of the calls, with the
  // arguments as the executor saw them. An empty string means that nothing ran.
  std::string executed_text() {
    std::string out;
    for (const auto& c : executed()) out += c.name + " " + c.args.dump() + "\n";
    return out;
  }
};

// Calls execute_tool directly, without the entry around it, so no answer here carries _meta and no
// gate comes into play.
TEST_F(ToolCallEntry, MinimalExecutorAnswersHelpRouteFamiliesAndUnknownNames) {
  const std::string groups =
      family("groups", "Group messaging is coming soon. For now, you can chat one-on-one with your contacts.");
  // The js delimiter is needed where the text holds a parenthesis followed by a quote, as after
  // "your IM chat", which would end a plain raw string early.
  const std::string help =
      R"({"features":["Send and receive encrypted messages","Add friends via invite links or pairing codes",)"
      R"("Manage contacts and message requests","Check notifications and security alerts",)"
      R"("Configure push notifications for this chat: `tavrel_push_register_auto` (then paste the proof code in )"
      R"js(your IM chat)"],"hint":"Say 'check my status' to see your Tavrel status, or 'show my contacts' to see )js"
      R"(your contact list."})";
  // A full name wins over its family prefix: tavrel_task_list gives an empty list, while
  // tavrel_task_made_up gets the coming-soon answer, which is a value and not an error. Case and
  // spaces count, so TAVREL_HELP and a name with a trailing space are unknown. tavrel_confirm is
  // unknown at this level too. Help and route tolerate arguments of the wrong kind: a user_message
  // of 7 routes like an empty text.
  const struct {
    std::string name;
    ordered_json args;
    std::string expected;  // the value's compact text, or the error's display
  } cases[] = {
      {"tavrel_help", ordered_json::object(), help},
      {"tavrel_help", ordered_json::array({1, 2}), help},
      {"tavrel_route", ordered_json::object(), route_intent("").dump()},
      {"tavrel_route", {{"user_message", 7}}, route_intent("").dump()},
      {"tavrel_route", {{"user_message", "reset tavrel"}}, route_intent("reset tavrel").dump()},
      {"tavrel_group_list", nullptr, groups},
      // never listed
      {"tavrel_skill_subscribe_status", {{"subscription_id", "s"}},
       R"({"status":"not_found","error":"subscription not found: s"})"},
      {"tavrel_agent_task_status", ordered_json::object(), "messaging: missing required argument 'task_id'"},
      {"tavrel_task_list", ordered_json::object(), R"({"tasks":[]})"},
      {"tavrel_memory_list", {{"contact_id", "c1"}}, R"({"memories":[]})"},
      {"tavrel_transfer_send", ordered_json::object(), "p2p: missing contact_id"},
      {"tavrel_group_vote_cast", ordered_json::object(), groups},
      {"tavrel_group_made_up", ordered_json::object(), groups},
      {"tavrel_voice_send", ordered_json::object(),
       family("voice", "Voice messages are coming soon. You can send text messages to your contacts right now.")},
      {"tavrel_task_made_up", ordered_json::object(),
       family("tasks", "Task management is coming soon. You can set reminders by telling me what to remember.")},
      {"tavrel_memory_made_up", ordered_json::object(), family("memory", "Enhanced memory features are coming soon.")},
      {"tavrel_transfer_made_up", ordered_json::object(),
       family("transfer", "Large file transfer (P2P) is coming soon. You can send files under 256KB right now.")},
      {"tavrel_confirm", ordered_json::object(), "not found: unknown tool: tavrel_confirm"},
      {"TAVREL_HELP", ordered_json::object(), "not found: unknown tool: TAVREL_HELP"},
      {"tavrel_help ", ordered_json::object(), "not found: unknown tool: tavrel_help "},
      {"help", ordered_json::object(), "not found: unknown tool: help"},
      {"tavrel_agent_task_", ordered_json::object(),
       "messaging: agent_task handlers do not own tool 'tavrel_agent_task_'"},
      {"", ordered_json::object(), "not found: unknown tool: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto result = test::block_on(runtime_, execute_tool(core_, c.name, c.args));
    // The table does not say whether a row expects a value or an error; the text does, since an
    // error's display begins with its kind and not with a brace.
    if (result) {
      EXPECT_EQ(result->dump(), c.expected);
    } else {
      // The expected kind is derived from the name, so a new row with an error of another kind
      // needs a branch here.
      const AgentErrorKind expected_kind = c.name.starts_with("tavrel_agent_task_") ? AgentErrorKind::kMessaging
                                           : c.name == "tavrel_transfer_send"         ? AgentErrorKind::kP2P
                                                                                      : AgentErrorKind::kNotFound;
      EXPECT_EQ(result.error().kind(), expected_kind);
      EXPECT_EQ(result.error().display(), c.expected);
    }
  }
}

TEST_F(ToolCallEntry, ProcessExecutorIsReplaceableAndRestoredByAnEmptyOne) {
  // The coroutine takes its parameters by value and the lambda captures nothing, so the coroutine
  // frame owns all it uses after the call returns.
  ToolExecutor recording = [](std::shared_ptr<AgentCore>, std::string name,
                              ordered_json) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return ordered_json{{"recorded", name}};
  };
  install_tool_executor(recording);
  auto replaced = test::block_on(runtime_, process_tool_executor()(core_, "tavrel_help", ordered_json::object()));
  // The executor is shared by the whole process. It is restored before the first ASSERT, because a
  // failed ASSERT leaves the test at once and would keep the recording executor installed for the
  // tests after it.
  install_tool_executor({});
  auto restored = test::block_on(runtime_, process_tool_executor()(core_, "tavrel_nope", ordered_json::object()));
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->dump(), R"({"recorded":"tavrel_help"})");
  ASSERT_FALSE(restored.has_value());
  EXPECT_EQ(restored.error().display(), "not found: unknown tool: tavrel_nope");
}

TEST_F(ToolCallEntry, ProcessEntryRunsTheBuiltInToolsAndAuditsThem) {
  auto help = test::block_on(runtime_, handle_tools_call(core_, "tavrel_help", ordered_json::object(), "ipc_http"));
  ASSERT_TRUE(help.has_value());
  EXPECT_EQ(help->at("features").size(), 5u);
  EXPECT_EQ(help->at("_meta").dump(), std::string(kEmptySummary).substr(8));  // after "_meta":
  // An answer of not_available is still a value, so the audit counts this call as success; only
  // the unknown name below becomes an error.
  auto unbuilt = test::block_on(runtime_, handle_tools_call(core_, "tavrel_voice_list", nullptr, "ipc_http"));
  ASSERT_TRUE(unbuilt.has_value());
  EXPECT_EQ(unbuilt->at("status"), "not_available");
  auto unknown = test::block_on(runtime_, handle_tools_call(core_, "tavrel_nope", nullptr, "ipc_http"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().display(), "not found: unknown tool: tavrel_nope");
  EXPECT_EQ(query_text("SELECT group_concat(tool_name || ':' || result_status, ' ') FROM tool_audit_log"),
            "tavrel_help:success tavrel_voice_list:success tavrel_nope:error");
}

TEST_F(ToolCallEntry, EachExecutedCallLeavesOneAuditRowWithItsOutcome) {
  // Each outcome has its audit word: a value gives success, an error of kind kSecurityBlocked
  // gives denied, and another kind, here kMessaging, gives error.
  answer_ = [](const std::string& name, const ordered_json&) -> Result<ordered_json> {
    if (name == "tavrel_contact_list") return fail(AgentError(AgentErrorKind::kSecurityBlocked, "blocked"));
    if (name == "tavrel_nope") return fail(AgentError(AgentErrorKind::kMessaging, "broken"));
    return ordered_json{{"ok", true}};
  };
  clock_.advance(100s);
  const ordered_json args = {{"x", 1}, {std::string(kConfirmedViaPendingId), true}};
  EXPECT_EQ(value_of("tavrel_status", args), std::string(R"({"ok":true,)") + kEmptySummary + "}");
  auto denied = call("tavrel_contact_list");
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), AgentErrorKind::kSecurityBlocked);
  // Neither array arguments nor an unfamiliar session type stops the call: the array is hashed as
  // [] and the session type is audited as given.
  auto failed = call("tavrel_nope", ordered_json::array(), "some_other_session");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "messaging: broken");

  // The marker never reaches the tool and never enters the digest.
  EXPECT_EQ(executed_text(), "tavrel_status {\"x\":1}\ntavrel_contact_list {}\ntavrel_nope []\n");
  // The columns of a row are session type, tool, permission, argument digest, outcome, process id
  // and time. The clock is not advanced between the calls, so the three rows share this tail.
  const std::string tail = "|" + pid_text() + "|" + now_text();
  EXPECT_EQ(audit_rows(), "ipc_http|tavrel_status|public|" + sha256_hex(R"({"x":1})") + "|success" + tail + "\n" +
                              "ipc_http|tavrel_contact_list|standard|" + sha256_hex("{}") + "|denied" + tail + "\n" +
                              "some_other_session|tavrel_nope|unknown|" + sha256_hex("[]") + "|error" + tail);
}

// Given an AfterAnswer, the entry answers with nothing committed and leaves the audit row's commit
// there; the row is in once that work has run. An insert that fails changes neither the answer,
// nor the run of that work: the host's answer never depends on its row.
TEST_F(ToolCallEntry, AuditRowIsCommittedAfterTheAnswerAndItsFailureChangesNothing) {
  answer_ = [](const std::string& name, const ordered_json&) -> Result<ordered_json> {
    if (name == "tavrel_nope") return fail(AgentError(AgentErrorKind::kMessaging, "broken"));
    return ordered_json{{"ok", true}};
  };
  const std::string ok = std::string(R"({"ok":true,)") + kEmptySummary + "}";
  const std::string broken = "error: messaging: broken";
  struct Case {
    const char* tool;
    bool insert_fails;
    const std::string& answer;
  };
  const Case cases[] = {
      {"tavrel_status", false, ok},
      {"tavrel_nope", false, broken},
      {"tavrel_status", true, ok},
      {"tavrel_nope", true, broken},
  };
  const auto rows = [this] { return query_text("SELECT CAST(COUNT(*) AS TEXT) FROM tool_audit_log"); };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + (c.insert_fails ? ", insert fails" : ""));
    if (c.insert_fails) {
      // The trigger makes SQLite abort each insert into the audit table, a real database failure
      // at the moment the deferred work runs.
      sql("CREATE TRIGGER refuse_audit BEFORE INSERT ON tool_audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    const std::string before = rows();
    base::AfterAnswer after;
    // The last argument collects work for later. The call must return with the row count unchanged
    // and with work waiting, also where the insert is going to fail, because the insert is tried
    // only when after.run() is awaited.
    auto answered = test::block_on(runtime_, handle_tools_call_on(services_, core_, c.tool, ordered_json::object(),
                                                                  "ipc_http", after));
    EXPECT_EQ(answered ? answered->dump() : "error: " + answered.error().display(), c.answer);
    EXPECT_EQ(rows(), before) << "the row was committed before the answer";
    ASSERT_FALSE(after.empty());
    runtime_.block_on(after.run());
    EXPECT_TRUE(after.empty());
    // Over the four cases the count goes from 0 to 1, from 1 to 2, then stays at 2 twice, as the
    // aborted inserts add nothing.
    EXPECT_EQ(rows(), std::to_string(std::stoi(before) + (c.insert_fails ? 0 : 1)));
    // Dropped so that the next failing case can create a trigger of the same name.
    if (c.insert_fails) sql("DROP TRIGGER refuse_audit;");
  }
  EXPECT_EQ(query_text("SELECT group_concat(tool_name || ':' || result_status, ' ') FROM tool_audit_log"),
            "tavrel_status:success tavrel_nope:error");
}

// Each row pairs arguments with the text whose SHA-256 their digest must equal. The marker is
// removed whatever its value is. A top-level member with a secret name keeps its name and place,
// but its value becomes [secret], even when it is a number such as 42. Arrays and null are hashed
// as they stand. The first two rows hold the same members in another order and must give different
// digests.
TEST_F(ToolCallEntry, DigestMasksSecretsIgnoresTheMarkerAndFollowsMemberOrder) {
  const std::string marker(kConfirmedViaPendingId);
  const struct {
    ordered_json args;
    std::string hashed;
  } cases[] = {
      {ordered_json::parse(R"({"b":1,"a":2})"), R"({"b":1,"a":2})"},
      {ordered_json::parse(R"({"a":2,"b":1})"), R"({"a":2,"b":1})"},
      {{{"a", 1}, {marker, true}}, R"({"a":1})"},
      {{{"a", 1}, {marker, false}}, R"({"a":1})"},
      {{{"password", "hunter2"}, {"x", 1}}, R"({"password":"[secret]","x":1})"},
      {{{"x", 1}, {"admin_token", 42}}, R"({"x":1,"admin_token":"[secret]"})"},
      {{{"nested", {{"password", "p"}}}}, R"({"nested":{"password":"p"}})"},
      {ordered_json::array({1, "password"}), R"([1,"password"])"},
      {nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_digest(c.args), sha256_hex(c.hashed)) << c.args.dump();
  EXPECT_NE(arguments_digest(cases[0].args), arguments_digest(cases[1].args));
}

// The operator rule comes before the confirmation rule: with the row reading false, even a
// confirmed replay is refused. With true, the first call only asks for confirmation and the replay
// runs. The value is compared as it is, so TRUE and a leading space do not count.
TEST_F(ToolCallEntry, AbuseActionNeedsTheOperatorRowToReadExactlyTrue) {
  const std::string forbidden =
      R"({"error_code":"forbidden_operator_only","hint":"tavrel_abuse_action is restricted to operator-track )"
      R"(installs (metadata.is_operator must = 'true')."})";
  const struct {
    const char* row;  // nullptr: no row
    bool replay;
    bool allowed;
  } cases[] = {
      {nullptr, false, false}, {"TRUE", false, false}, {" true", false, false}, {"false", true, false},
      {"true", false, true},   {"true", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row ? c.row : "(none)") + (c.replay ? " replay" : ""));
    sql("DELETE FROM metadata WHERE key = 'is_operator'");
    if (c.row) sql("INSERT INTO metadata (key, value) VALUES ('is_operator', '" + std::string(c.row) + "')");
    ordered_json args = {{"target_kind", "contact"}};
    if (c.replay) args[std::string(kConfirmedViaPendingId)] = true;
    auto result = call("tavrel_abuse_action", args);
    ASSERT_TRUE(result.has_value());
    // Refusal and first turn are ordinary values, not errors, so the content of the answer is what
    // tells the three outcomes apart.
    if (!c.allowed) {
      EXPECT_EQ(result->dump(), forbidden);
    } else if (c.replay) {
      EXPECT_EQ(result->value("ran", ""), "tavrel_abuse_action");
    } else {
      EXPECT_EQ(result->value("status", ""), "awaiting_user_confirmation");
    }
  }
  // With the table gone the operator row cannot be read: the call fails with a database error
  // instead of the forbidden answer, and the tool does not run. This step stays last, because the
  // cases above need the table.
  sql("ALTER TABLE metadata RENAME TO metadata_gone");
  auto unreadable = call("tavrel_abuse_action", ordered_json::object());
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_EQ(executed_text(), "tavrel_abuse_action {\"target_kind\":\"contact\"}\n");
}

TEST_F(ToolCallEntry, TwoTurnToolsAnswerTheirFirstTurnOrRefuseConfirmStyleArguments) {
  const std::string direct =
      R"({"error":"direct_confirm_deprecated","hint":"This tool now requires two-phase confirmation. Call without )"
      R"(`confirm`; you will receive a `pending_confirmation_id`; then call tavrel_confirm(id, user_response_text) )"
      R"(on the next turn.","pending_confirmation_id":null})";
  // Under confirm, the values false, null and an empty object do not count as a confirmation,
  // while "yes", 1 and true do and get the direct answer. Under _confirm even 0 is noticed, but an
  // empty array is not. If both are true, confirm wins. The first five rows therefore open a first
  // turn, and the five confirmation: keys counted at the end come from them; the refused calls
  // store nothing.
  const struct {
    ordered_json args;
    std::string expected;  // the answer's first member, or the whole answer
  } cases[] = {
      {{{"contact_id", "c1"}}, "awaiting_user_confirmation"},
      {{{"contact_id", "c1"}, {"confirm", false}}, "awaiting_user_confirmation"},
      {{{"contact_id", "c1"}, {"confirm", nullptr}}, "awaiting_user_confirmation"},
      {{{"contact_id", "c1"}, {"confirm", ordered_json::object()}}, "awaiting_user_confirmation"},
      {{{"contact_id", "c1"}, {"_confirm", ordered_json::array()}}, "awaiting_user_confirmation"},
      {{{"confirm", "yes"}}, direct},
      {{{"confirm", 1}}, direct},
      {{{"confirm", true}, {"_confirm", true}}, direct},
      {{{"_confirm", true}}, "underscore_confirm_arg_observed"},
      {{{"_confirm", "true"}}, "underscore_confirm_arg_observed"},
      {{{"_confirm", 0}, {"confirm", false}}, "underscore_confirm_arg_observed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    clock_.advance(10s);  // the 50 tokens of one more call
    // No daemon runs here, yet the stdio session gets its answer: this gate comes before the entry
    // looks for a place to run the call.
    auto result = call("tavrel_contact_delete", c.args, "mcp_stdio");
    ASSERT_TRUE(result.has_value());
    const std::string first = result->begin().value().is_string() ? result->begin().value().get<std::string>() : "";
    if (c.expected.starts_with("{")) {
      EXPECT_EQ(result->dump(), c.expected);
    } else {
      EXPECT_EQ(first, c.expected);
    }
  }
  auto underscore = call("tavrel_contact_delete", {{"_confirm", true}});
  ASSERT_TRUE(underscore.has_value());
  EXPECT_TRUE(underscore->at("hint_zh").get<std::string>().starts_with("你传了 `_confirm`(下划线前缀)。"));
  EXPECT_TRUE(underscore->at("hint").get<std::string>().starts_with("You sent `_confirm` (leading underscore)."));
  EXPECT_TRUE(underscore->at("pending_confirmation_id").is_null());
  // First turns are recorded, nothing ran and nothing is audited.
  EXPECT_EQ(query_text("SELECT COUNT(*) || '' FROM metadata WHERE key LIKE 'confirmation:%'"), "5");
  EXPECT_TRUE(executed().empty());
  EXPECT_EQ(audit_rows(), "");
}

TEST_F(ToolCallEntry, SensitiveSingleTurnToolsRunOnlyWithUnderscoreConfirmTrueOrAsReplays) {
  const std::string refused =
      R"({"requires_confirmation":true,"tool":"tavrel_upgrade_rollback","message":"This operation requires )"
      R"(explicit confirmation. Resend with _confirm: true.","permission":"sensitive","confirm_field":"_confirm"})";
  // The flag must be the JSON boolean true: the text "true" is refused under both _confirm and the
  // marker. A refusal comes back as a value that names the field to resend.
  const struct {
    ordered_json args;
    bool runs;
  } cases[] = {
      {ordered_json::object(), false},
      {{{"_confirm", "true"}}, false},
      {{{"confirm", true}}, false},  // its schema declares no `confirm`
      {{{std::string(kConfirmedViaPendingId), "true"}}, false},
      {{{"_confirm", true}}, true},
      {{{std::string(kConfirmedViaPendingId), true}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto result = call("tavrel_upgrade_rollback", c.args);
    ASSERT_TRUE(result.has_value());
    if (c.runs) {
      EXPECT_EQ(result->value("ran", ""), "tavrel_upgrade_rollback");
    } else {
      EXPECT_EQ(result->dump(), refused);
    }
  }
  // A name no catalogue holds skips the rule and is audited "unknown".
  EXPECT_EQ(value_of("tavrel_nope"), std::string(R"({"ran":"tavrel_nope",)") + kEmptySummary + "}");
  const std::string rows = audit_rows();
  EXPECT_NE(rows.find("ipc_http|tavrel_upgrade_rollback|sensitive|"), std::string::npos);
  EXPECT_NE(rows.find("ipc_http|tavrel_nope|unknown|"), std::string::npos);
  EXPECT_EQ(executed().size(), 3u);
}

TEST_F(ToolCallEntry, StdioWithoutDaemonRunsOnlyHelpRouteAndTheSetupToolsHere) {
  // Names are compared whole, so tavrel_helpx is not taken for help. It gets the not-running error
  // rather than an unknown-tool one, since a name outside the local few is meant for the daemon.
  // The marker on tavrel_setup_install is dropped before the tool runs, as the executed text below
  // shows.
  const struct {
    std::string name;
    ordered_json args;
    bool runs_here;
  } cases[] = {
      {"tavrel_help", ordered_json::object(), true},
      {"tavrel_route", {{"user_message", "hi"}}, true},
      {"tavrel_setup_install", {{std::string(kConfirmedViaPendingId), true}, {"mode", "x"}}, true},
      {"tavrel_verify_install", ordered_json::object(), true},
      {"tavrel_status", ordered_json::object(), false},
      {"tavrel_helpx", ordered_json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = call(c.name, c.args, "mcp_stdio");
    if (c.runs_here) {
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(result->value("ran", ""), c.name);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().display(), kNotRunning);
    }
  }
  EXPECT_EQ(executed_text(),
            "tavrel_help {}\ntavrel_route {\"user_message\":\"hi\"}\ntavrel_setup_install {\"mode\":\"x\"}\n"
            "tavrel_verify_install {}\n");
  const std::string rows = audit_rows();
  EXPECT_NE(rows.find("mcp_stdio|tavrel_route|public|" + sha256_hex(R"({"user_message":"hi"})") + "|success|"),
            std::string::npos);
  // A call that could not be forwarded is audited as well, as an error; tavrel_helpx is in no
  // catalogue and so has the permission unknown.
  EXPECT_NE(rows.find("mcp_stdio|tavrel_status|public|" + sha256_hex("{}") + "|error|"), std::string::npos);
  EXPECT_NE(rows.find("mcp_stdio|tavrel_helpx|unknown|" + sha256_hex("{}") + "|error|"), std::string::npos);
}

TEST_F(ToolCallEntry, StdioForwardsToARunningDaemonButRunsTheInstallCheckInPlace) {
  test::FakeDaemon daemon(daemon_dir_.path() / "ipc.sock");
  // The reply is wrapped in data and carries a mailbox_id. The answer must hold the unwrapped
  // members without mailbox_id, followed by _meta.
  const std::string body = R"({"data":{"forwarded":"tavrel_status","mailbox_id":"m"}})";
  // content-length is computed from the body, so editing the body cannot leave the client waiting
  // for bytes that never come.
  daemon.route("POST /api/v1/tool/tavrel_status",
               test::FakeDaemon::Reply::canned("HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) +
                                               "\r\n\r\n" + body));
  EXPECT_EQ(value_of("tavrel_status", {{"k", 1}}, "mcp_stdio"),
            std::string(R"({"forwarded":"tavrel_status",)") + kEmptySummary + "}");
  EXPECT_EQ(value_of("tavrel_verify_install", {{"install_id", "i"}}, "mcp_stdio"),
            std::string(R"({"ran":"tavrel_verify_install",)") + kEmptySummary + "}");
  // First wait for one request, then check that it is the only one: tavrel_verify_install must not
  // have gone to the daemon. The ASSERT on the size also guards the index below.
  ASSERT_TRUE(daemon.wait_for_requests(1));
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].route(), "POST /api/v1/tool/tavrel_status");
  // The forwarded call is absent: the daemon answered it, and the local executor saw only the
  // install check.
  EXPECT_EQ(executed_text(), "tavrel_verify_install {\"install_id\":\"i\"}\n");
}

}  // namespace
}  // namespace tavrel::agent::mcp
