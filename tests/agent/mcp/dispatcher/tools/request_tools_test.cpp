// Message requests and notification policies through their tools over a real agent.db: the pending
// list and summary, settling a request from each status, the block transaction, unreadable alerts,
// and what the policy tools write and read back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "agent/notifications/engine.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::test::request_tools_test {
namespace {

using nlohmann::ordered_json;

// Runs the request and notification-policy tools on a real database and compares most answers as
// text, so member order and nulls count as well as values. Request tests plant rows directly with
// SQL, call a tool, then read the tables back. Policy tests mostly write through the set tool and
// read through the get tool, with expected views built by default_view and with_source. The word
// test goes further: a notification engine on the same database judges messages by the stored
// policy, and a counting channel shows what got through. Both suite names are aliases of one
// fixture, so they share its helpers.
class RequestToolsFixture : public ToolFixture {
 protected:
  // A request as the inbound pipeline stores it; its sender's mailbox is `id` in hexadecimal, padded to 64 digits.
  void add_request(const std::string& id, const std::string& status, std::int64_t created_at,
                   std::optional<std::string> name = std::nullopt, std::optional<std::string> intro = std::nullopt) {
    // A missing name or intro is bound as SQL NULL, not as empty text; the list test expects null
    // for both. The status is stored as given, so a request can start in any state without a tool
    // having led it there.
    auto done = core_->db->execute(
        "INSERT INTO message_requests (request_id, sender_mailbox, sender_display_name, intro_text, status, "
        "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {id, mailbox_of(id), name ? agent::SqlValue(*name) : agent::SqlValue(std::monostate{}),
         intro ? agent::SqlValue(*intro) : agent::SqlValue(std::monostate{}), status, created_at});
    ASSERT_TRUE(done) << done.error().display();
  }
  // Two hex digits per byte, then zeros: "r" becomes 72 followed by 62 zeros. The unsigned char
  // keeps bytes from 0x80 up from being formatted as negative numbers. An id over 32 bytes would
  // be cut by the resize, so two long ids with the same start would share a mailbox.
  static std::string mailbox_of(const std::string& id) {
    std::string hex;
    for (unsigned char ch : id) hex += fmt::format("{:02x}", ch);
    hex.resize(64, '0');
    return hex;
  }
  std::string status_of(const std::string& id) {
    return query_text(*core_, "SELECT status FROM message_requests WHERE request_id = '" + id + "'");
  }
  // Reason and source are part of the match, so a block recorded with other values reads as 0
  // here.
  std::int64_t blocked(const std::string& id) {
    return query_count(*core_, "SELECT COUNT(*) FROM blocked_mailboxes WHERE mailbox_id = '" + mailbox_of(id) +
                                   "' AND reason = 'blocked_request' AND source = 'message_request'");
  }
  // Everything follows from n: alert 13 has 'detail 13', alert 14 has a NULL detail, and
  // created_at is n itself, so a higher n is a newer alert. The acknowledged column is left to its
  // default.
  void add_alert(int n) {
    sql("INSERT INTO security_alerts (alert_id, alert_type, severity, detail, created_at) VALUES ('a" +
        std::to_string(n) + "', 'type" + std::to_string(n) + "', 'high', " +
        (n % 2 == 0 ? std::string("NULL") : "'detail " + std::to_string(n) + "'") + ", " + std::to_string(n) + ")");
  }
};

using RequestTools = RequestToolsFixture;
using NotifyPolicy = RequestToolsFixture;

// The accepted request has the latest created_at, so it would head the list if the status were not
// filtered. The two pending ones come newest first, 200 before 100.
TEST_F(RequestTools, ListAndSummaryShowOnlyPendingRequests) {
  EXPECT_EQ(value_of("tavrel_request_list"), R"({"requests":[]})");
  EXPECT_EQ(value_of("tavrel_notify_pending"), R"({"pending_requests":0,"security_alerts":0,"notifications":[]})");
  add_request("r-old", "pending", 100);
  add_request("r-new", "pending", 200, "Mallory", "hello there");
  add_request("r-done", "accepted", 300, "Done");
  EXPECT_EQ(value_of("tavrel_request_list"),
            R"({"requests":[{"request_id":"r-new","sender_display_name":"Mallory","intro_text":"hello there",)"
            R"("status":"pending","created_at":200},{"request_id":"r-old","sender_display_name":null,)"
            R"("intro_text":null,"status":"pending","created_at":100}]})");
  // Fifteen alerts less the acknowledged one leave fourteen, of which the ten newest come back: 14
  // down to 5. The security_alerts number is 10 as well, so it follows the alerts returned and not
  // all that are outstanding.
  for (int n = 1; n <= 15; ++n) add_alert(n);
  // The newest alert is the one acknowledged, so if it were not left out it would take the first
  // place from type14.
  sql("UPDATE security_alerts SET acknowledged = 1 WHERE alert_id = 'a15'");
  auto pending = call("tavrel_notify_pending");
  ASSERT_TRUE(pending) << pending.error().display();
  EXPECT_EQ((*pending)["pending_requests"], 2);
  EXPECT_EQ((*pending)["security_alerts"], 10);
  ASSERT_EQ((*pending)["notifications"].size(), 10u);
  EXPECT_EQ((*pending)["notifications"][0].dump(), R"({"type":"type14","detail":null,"created_at":14})");
  EXPECT_EQ((*pending)["notifications"][1].dump(), R"({"type":"type13","detail":"detail 13","created_at":13})");
  EXPECT_EQ((*pending)["notifications"][9]["created_at"], 5);
}

// A failed read of the alerts must not cost the caller the request count: the answer still
// succeeds, with the alert half empty and the cause left to the log.
TEST_F(RequestTools, UnreadableAlertsCountAsNoneAndAreLogged) {
  add_request("r", "pending", 1);
  add_alert(1);
  // Dropped after an alert was stored, so the 0 below comes from the failed read and not from an
  // empty table.
  sql("DROP TABLE security_alerts");
  // Has to be in place before the call, since it is the call that logs the warning.
  base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=warn");
  EXPECT_EQ(value_of("tavrel_notify_pending"), R"({"pending_requests":1,"security_alerts":0,"notifications":[]})");
  const auto warned = capture.events_with_message("security alerts could not be read");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, base::log::Level::kWarn);
  EXPECT_NE(warned[0].field("err").find("no such table: security_alerts"), std::string::npos);
}

// Accept and reject act on a pending request; from the other statuses tried here they change
// nothing and name the current one. Block has no such condition in these cases: it also works on
// an accepted request, and repeating it on a blocked one gives the same answer.
TEST_F(RequestTools, SettlingAnswersWhatHappenedToTheRequest) {
  struct Case {
    const char* tool;
    const char* from;  // nullptr: no such request
    const char* answer;
    const char* status_after;
    bool sender_blocked;
  };
  const Case cases[] = {
      {"tavrel_request_accept", "pending", R"({"status":"accepted"})", "accepted", false},
      {"tavrel_request_accept", "rejected", R"({"status":"not_pending","current_status":"rejected"})", "rejected",
       false},
      {"tavrel_request_accept", "blocked", R"({"status":"not_pending","current_status":"blocked"})", "blocked", false},
      {"tavrel_request_accept", nullptr, "error: not found: request not found", "<none>", false},
      {"tavrel_request_reject", "pending", R"({"status":"rejected"})", "rejected", false},
      {"tavrel_request_reject", "accepted", R"({"status":"not_pending","current_status":"accepted"})", "accepted",
       false},
      {"tavrel_request_reject", "rejected", R"({"status":"not_pending","current_status":"rejected"})", "rejected",
       false},
      {"tavrel_request_reject", nullptr, "error: not found: request not found", "<none>", false},
      {"tavrel_request_block", "pending", R"({"status":"blocked"})", "blocked", true},
      {"tavrel_request_block", "accepted", R"({"status":"blocked"})", "blocked", true},
      {"tavrel_request_block", "blocked", R"({"status":"blocked"})", "blocked", true},
      {"tavrel_request_block", nullptr, "error: not found: request not found", "<none>", false},
  };
  // Serves as both id suffix and created_at. It advances for the unknown-request cases too, so the
  // fourth case asks for req-4, which no case has stored.
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "req-" + std::to_string(++n);
    // The null start is replaced by a word because appending a null char pointer to a std::string
    // is undefined behaviour.
    SCOPED_TRACE(std::string(c.tool) + " from " + (c.from != nullptr ? c.from : "nothing"));
    if (c.from != nullptr) add_request(id, c.from, n);
    EXPECT_EQ(value_of(c.tool, {{"request_id", id}}), c.answer);
    EXPECT_EQ(status_of(id), c.status_after);
    // A request stored as "blocked" comes without a block-list row, because add_request writes to
    // message_requests alone. The 1 expected for that case therefore shows that the tool adds the
    // sender even when the status needs no change.
    EXPECT_EQ(blocked(id), c.sender_blocked ? 1 : 0);
  }
  // Twelve cases less the three without a request leave nine rows: settling keeps the row and does
  // not create one for an unknown id.
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM message_requests"), 9);
  for (const char* tool : {"tavrel_request_accept", "tavrel_request_reject", "tavrel_request_block"}) {
    // A number is answered like an absent argument; 7 is not turned into the text "7".
    for (const ordered_json& args : {ordered_json::object(), ordered_json{{"request_id", 7}}}) {
      EXPECT_EQ(value_of(tool, args), "error: messaging: missing request_id") << tool << " " << args.dump();
    }
  }
}

TEST_F(RequestTools, ARefusedBlockListRowLeavesTheRequestPending) {
  add_request("r", "pending", 1);
  // The trigger makes the block-list insert fail inside the tool's work. The status change has to
  // be undone with it, or the request would leave the pending list while its sender stays
  // unblocked.
  sql("CREATE TRIGGER refuse_block BEFORE INSERT ON blocked_mailboxes BEGIN SELECT RAISE(ABORT, 'no blocks'); END");
  EXPECT_EQ(value_of("tavrel_request_block", {{"request_id", "r"}}), "error: database: no blocks");
  EXPECT_EQ(status_of("r"), "pending");
  EXPECT_EQ(value_of("tavrel_request_list").find(R"("request_id":"r")") != std::string::npos, true);
}

// The view of the built-in default for `target`, with `changes` written over its members.
ordered_json default_view(const std::string& target, const ordered_json& changes = ordered_json::object()) {
  // Members stand in the order the get tool prints them, since ordered_json keeps insertion order
  // and the tests compare dumps. Moving a line here breaks the comparisons even though the values
  // stay equal.
  ordered_json view = {{"target_id", target},
                       {"target_type", target == "*" ? "global" : "contact"},
                       {"policy", "active"},
                       {"show_preview", true},
                       {"sound", true},
                       {"keywords", ordered_json::array()},
                       {"quiet_hours", nullptr},
                       {"emergency_keywords", {"紧急", "SOS", "urgent", "emergency"}},
                       {"exception_contacts", ordered_json::array()}};
  // Assigning to a member that exists keeps its place, so changes may list members in any order. A
  // key the default lacks would be appended at the end.
  for (const auto& [key, value] : changes.items()) view[key] = value;
  return view;
}

// Appends the two members that follow the policy's own. The requested id can differ from the
// view's target_id: bob, who has no policy, gets target_id "*" with requested_contact_id "bob".
ordered_json with_source(ordered_json view, const char* source, const std::string& requested) {
  view["source"] = source;
  view["requested_contact_id"] = requested;
  return view;
}

TEST_F(NotifyPolicy, GetAnswersTheGoverningPolicyAndWhereItCameFrom) {
  // Nothing is stored yet, so the built-in default answers, and its source is already "global".
  EXPECT_EQ(value_of("tavrel_notify_policy_get"), with_source(default_view("*"), "global", "*").dump());
  EXPECT_EQ(value_of("tavrel_notify_policy_get", {{"contact_id", "alice"}}),
            with_source(default_view("*"), "global", "alice").dump());

  ASSERT_EQ(value_of("tavrel_notify_policy_set", {{"policy", "silent"}}), R"({"status":"ok"})");
  // Alice's policy names no kind and takes it from the built-in default, not from the silent
  // global policy stored just before. That is why her expected view below is still "active", with
  // sound as its one change.
  ASSERT_EQ(value_of("tavrel_notify_policy_set", {{"contact_id", "alice"}, {"sound", false}}), R"({"status":"ok"})");
  // A group row for "g" is stored but never governs g.
  sql("INSERT INTO notification_policies (target_type, target_id, policy, updated_at) VALUES ('group', 'g', "
      "'custom', 1)");
  const ordered_json global = default_view("*", {{"policy", "silent"}});
  struct Case {
    ordered_json args;
    ordered_json expected;
  };
  // A contact's own row wins; without one the global row answers. The number 5 is not text, so it
  // counts as no contact and is reported back as "*".
  const Case cases[] = {
      {ordered_json::object(), with_source(global, "global", "*")},
      {{{"contact_id", "*"}}, with_source(global, "global", "*")},
      {{{"contact_id", 5}}, with_source(global, "global", "*")},
      {{{"contact_id", "bob"}}, with_source(global, "global", "bob")},
      {{{"contact_id", "g"}}, with_source(global, "global", "g")},
      {{{"contact_id", "alice"}}, with_source(default_view("alice", {{"sound", false}}), "contact", "alice")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(value_of("tavrel_notify_policy_get", c.args), c.expected.dump());
  }
  // An empty table leads to the default, but a missing one is an error for both tools: get does
  // not hide a failed read behind the default policy.
  sql("DROP TABLE notification_policies");
  EXPECT_EQ(value_of("tavrel_notify_policy_get"), "error: database: no such table: notification_policies");
  EXPECT_EQ(value_of("tavrel_notify_policy_set"), "error: database: no such table: notification_policies");
}

TEST_F(NotifyPolicy, SetBuildsEachPolicyFromTheDefault) {
  // Something to replace: every member away from its default.
  const ordered_json everything = {
      {"contact_id", "c"},
      {"policy", "custom"},
      {"show_preview", false},
      {"sound", false},
      {"keywords", {"k1", "k2"}},
      {"emergency_keywords", {"help"}},
      {"exception_contacts", {"x", "y"}},
      {"quiet_hours", {{"start_hour", 23}, {"end_hour", 6}, {"weekdays", {0, 6}}}}};
  struct Case {
    ordered_json args;  // all for contact "c"
    // What must differ from the default view after the second set. An empty object means that the
    // arguments had no effect beyond resetting the policy.
    ordered_json changes;
  };
  // A value of the wrong type counts as absent and gives the default. Inside an array just the
  // wrong elements go, so {1, 2} as emergency words leaves an empty list, not the default four.
  // Quiet hours need both hours as non-negative integers, or the whole member stays null. Numbers
  // keep their low eight bits: 300 becomes 44 and weekday 257 becomes 1, while 25 stays 25. Absent
  // or non-array weekdays read as null, but an empty array stays empty.
  const Case cases[] = {
      {everything,
       {{"policy", "custom"},
        {"show_preview", false},
        {"sound", false},
        {"keywords", {"k1", "k2"}},
        {"quiet_hours", {{"start_hour", 23}, {"end_hour", 6}, {"weekdays", {0, 6}}}},
        {"emergency_keywords", {"help"}},
        {"exception_contacts", {"x", "y"}}}},
      {ordered_json::object(), ordered_json::object()},
      {{{"policy", "mention_only"}}, {{"policy", "mention_only"}}},
      {{{"policy", true}}, ordered_json::object()},
      {{{"show_preview", "false"}, {"sound", 0}}, ordered_json::object()},
      {{{"quiet_hours", {{"start_hour", 22}, {"end_hour", 7}}}},
       {{"quiet_hours", {{"start_hour", 22}, {"end_hour", 7}, {"weekdays", nullptr}}}}},
      {{{"quiet_hours", {{"start_hour", 22}}}}, ordered_json::object()},
      {{{"quiet_hours", {{"start_hour", 22}, {"end_hour", -7}}}}, ordered_json::object()},
      {{{"quiet_hours", {{"start_hour", 22}, {"end_hour", 7.0}}}}, ordered_json::object()},
      {{{"quiet_hours", {{"start_hour", 22}, {"end_hour", 7}, {"weekdays", {1, "2", -3, 5, 2.5, 257}}}}},
       {{"quiet_hours", {{"start_hour", 22}, {"end_hour", 7}, {"weekdays", {1, 5, 1}}}}}},
      {{{"quiet_hours", {{"start_hour", 300}, {"end_hour", 25}, {"weekdays", "1,2"}}}},
       {{"quiet_hours", {{"start_hour", 44}, {"end_hour", 25}, {"weekdays", nullptr}}}}},
      {{{"quiet_hours", {{"start_hour", 1}, {"end_hour", 2}, {"weekdays", ordered_json::array()}}}},
       {{"quiet_hours", {{"start_hour", 1}, {"end_hour", 2}, {"weekdays", ordered_json::array()}}}}},
      {{{"quiet_hours", ordered_json::array({22, 7})}}, ordered_json::object()},
      {{{"keywords", {"a", 3, "b", nullptr, {"c"}}}}, {{"keywords", {"a", "b"}}}},
      {{{"keywords", "a"}}, ordered_json::object()},
      {{{"keywords", {{"k", "v"}}}}, ordered_json::object()},
      {{{"emergency_keywords", {1, 2}}}, {{"emergency_keywords", ordered_json::array()}}},
      {{{"exception_contacts", {"x", 1}}}, {{"exception_contacts", {"x"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Stored anew before each case so that a member the second set leaves out would show its old
    // value if set merged with the existing row instead of replacing it.
    ASSERT_EQ(value_of("tavrel_notify_policy_set", everything), R"({"status":"ok"})");
    ordered_json args = c.args;
    args["contact_id"] = "c";
    EXPECT_EQ(value_of("tavrel_notify_policy_set", args), R"({"status":"ok"})");
    EXPECT_EQ(value_of("tavrel_notify_policy_get", {{"contact_id", "c"}}),
              with_source(default_view("c", c.changes), "contact", "c").dump());
  }
  // All those sets were for one contact and left one row, so a set overwrites the contact's row
  // and does not add another.
  EXPECT_EQ(query_count(*core_, "SELECT COUNT(*) FROM notification_policies"), 1);
}

TEST_F(NotifyPolicy, TheGlobalTargetIsStarOrNoContact) {
  for (const ordered_json& target : {ordered_json::object(), ordered_json{{"contact_id", "*"}},
                                      ordered_json{{"contact_id", nullptr}}}) {
    SCOPED_TRACE(target.dump());
    ordered_json args = target;
    args["policy"] = "custom";
    ASSERT_EQ(value_of("tavrel_notify_policy_set", args), R"({"status":"ok"})");
    EXPECT_EQ(query_text(*core_, "SELECT target_type || '/' || target_id || '/' || policy FROM notification_policies"),
              "global/*/custom");
    // Emptied so that the next target has to produce its own row, and so that the query finds a
    // single row to read.
    sql("DELETE FROM notification_policies");
  }
  // The empty text is the global policy too, for both tools: never a policy of a contact named "".
  ASSERT_EQ(value_of("tavrel_notify_policy_set", {{"contact_id", ""}, {"policy", "none"}}), R"({"status":"ok"})");
  // The word "none" is stored under the name of its kind, "silent".
  EXPECT_EQ(query_text(*core_, "SELECT target_type || '/' || target_id || '/' || policy FROM notification_policies"),
            "global/*/silent");
  EXPECT_EQ(value_of("tavrel_notify_policy_get", {{"contact_id", ""}}),
            with_source(default_view("*", {{"policy", "silent"}}), "global", "*").dump());
  sql("DELETE FROM notification_policies");
  // Only the exact one-character text is global; anything else names a contact.
  ASSERT_EQ(value_of("tavrel_notify_policy_set", {{"contact_id", " *"}}), R"({"status":"ok"})");
  // The leading space is kept in the id: the text is neither trimmed nor matched loosely against
  // the star.
  EXPECT_EQ(query_text(*core_, "SELECT target_type || '/' || target_id FROM notification_policies"), "contact/ *");
}

// A channel that counts what the engine hands it.
class CountingChannel final : public agent::notifications::NotificationChannel {
 public:
  explicit CountingChannel(std::size_t& delivered) : delivered_(delivered) {}
  boost::asio::awaitable<agent::Result<bool>> deliver(const agent::McpNotification&) override {
    ++delivered_;
    co_return true;
  }
  bool is_available() const override { return true; }
  std::string_view name() const override { return "counting"; }

 private:
  // A reference, because the channel is moved into the engine and the test still has to read the
  // count. The counter must outlive the engine, which it does by being declared before it.
  std::size_t& delivered_;
};

// The words the catalogue offers and the kinds' own names, as a user types them: the kind stored,
// and which of two messages of that contact the engine then notifies: one with the policy's
// keyword and one without.
TEST_F(NotifyPolicy, EachWordStoresItsKindAndTheEngineFollowsIt) {
  struct Case {
    const char* word;
    const char* stored;
    const char* notified;  // "k": the message with the keyword, "p": the plain one
  };
  // Upper and lower case do not matter: "None" and "ALL" store the same kinds as "none" and "all".
  // Here "custom" lets through the same messages as "mention_only", the one with the keyword.
  const Case cases[] = {
      {"none", "silent", ""},           {"mentions", "mention_only", "k"}, {"all", "active", "kp"},
      {"silent", "silent", ""},         {"mention_only", "mention_only", "k"},
      {"active", "active", "kp"},       {"custom", "custom", "k"},         {"None", "silent", ""},
      {"ALL", "active", "kp"},
  };
  std::size_t delivered = 0;
  agent::notifications::ChannelList channels;
  channels.push_back(std::make_unique<CountingChannel>(delivered));
  // Shares the database the tools write to, so the engine judges messages by the policies just set
  // through the tool.
  agent::notifications::NotificationEngine engine(std::move(channels), core_->db, clock_);
  const auto notifies = [&](const std::string& contact, const std::string& message_id, const std::string& text) {
    const auto message = agent::notifications::notification_from_event(
        agent::NotificationNewMessage{contact, "Ann", text, message_id}, base::SystemTime{});
    // Comparing with a count taken right before processing keeps earlier deliveries out of the
    // answer.
    const std::size_t before = delivered;
    auto processed = block_on(runtime_, engine.process(*message));
    EXPECT_TRUE(processed.has_value()) << processed.error().display();
    return delivered > before;
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // A contact of its own for each word, so no earlier policy or message from the same sender
    // affects the result.
    const std::string contact = "c" + std::to_string(++n);
    ASSERT_EQ(value_of("tavrel_notify_policy_set", {{"contact_id", contact}, {"policy", c.word}, {"keywords", {"lunch"}}}),
              R"({"status":"ok"})");
    EXPECT_EQ(query_text(*core_, "SELECT policy FROM notification_policies WHERE target_id = '" + contact + "'"),
              c.stored);
    std::string notified;
    if (notifies(contact, "k-" + contact, "lunch at noon?")) notified += "k";
    // Past the sender's merge window, so the second message is judged on its own.
    clock_.advance(std::chrono::seconds(6));
    // Anything this flush delivers is counted before the next call takes its starting count, so it
    // cannot pass for the plain message.
    runtime_.block_on(engine.flush_merged());
    if (notifies(contact, "p-" + contact, "hello")) notified += "p";
    // For "mentions", the lunch message adds "k" and the hello adds nothing, giving "k"; for "all"
    // both arrive, giving "kp".
    EXPECT_EQ(notified, c.notified);
  }
}

// A word that names no kind changes nothing and says which words are accepted.
TEST_F(NotifyPolicy, AnUnknownWordIsRefusedAndTheStoredPolicyStays) {
  ASSERT_EQ(value_of("tavrel_notify_policy_set", {{"contact_id", "c"}, {"policy", "mentions"}}), R"({"status":"ok"})");
  // Text that is no known word is refused, unlike a policy that is not text at all, which falls
  // back to the default. Matching is exact apart from case: no trimming, no prefixes.
  for (const char* word : {"never", "", " none", "mention", "all!"}) {
    SCOPED_TRACE(word);
    // The sound member is valid and differs from the stored one, so a partly applied set would
    // show as 0 in the row read below.
    EXPECT_EQ(value_of("tavrel_notify_policy_set", {{"contact_id", "c"}, {"policy", word}, {"sound", false}}),
              "error: messaging: policy must be one of: all, mentions, none (or active, mention_only, silent, "
              "custom)");
  }
  EXPECT_EQ(query_text(*core_, "SELECT policy || '/' || sound FROM notification_policies WHERE target_id = 'c'"),
            "mention_only/1");
}

}  // namespace
}  // namespace tavrel::test::request_tools_test
