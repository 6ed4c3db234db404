// The feedback tools on one agent: where a text goes when the feedback agent cannot be reached, the
// daily cap on the manual clock, the text rules, switching feedback off and on, and what happens
// when the counter cannot be raised after a text was queued.
#include <gtest/gtest.h>

#include <sodium.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>

#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::test {
namespace feedback_tools_test {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// The three saved-messages tell how far a send got: no mailbox id to use, no usable contact for
// the id, or a send that was tried and failed. The tests rely on them to tell these cases apart.
constexpr const char* kNotConfigured =
    "Feedback saved. feedback_mailbox_id not configured; will be obtained after upgrade check.";
constexpr const char* kNoAgent = "Feedback saved. Will be sent when connected to Tavrel official Agent.";
constexpr const char* kNoNetwork = "Feedback saved. Will be sent when connected to Tavrel network.";
// Answered both by a send while feedback is off and by the toggle that switches it off.
constexpr const char* kDisabled = "Feedback is disabled. Say 'enable feedback' to re-enable.";

class FeedbackTools : public ToolFixture {
 protected:
  std::int64_t count(const std::string& statement) { return query_count(*core_, statement); }
  // Each waiting text is a metadata row of its own under this key prefix.
  std::int64_t queued_rows() { return count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_queue:%'"); }
  std::string metadata(const std::string& key) {
    return query_text(*core_, "SELECT value FROM metadata WHERE key = '" + key + "'");
  }
  // Overwrites an existing row, so a test can change a setting repeatedly. Key and value are
  // pasted into the statement, so neither may contain a single quote.
  void set_metadata(const std::string& key, const std::string& value) {
    sql("INSERT OR REPLACE INTO metadata (key, value) VALUES ('" + key + "', '" + value + "')");
  }
  // A contact of a fresh key pair, never paired; its mailbox id.
  std::string contact_without_session() {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    // A new key pair on each call keeps the contacts of different cases distinct. Only the public
    // half is stored; the secret half is dropped when the function returns.
    crypto_sign_keypair(pk.data(), sk.data());
    auto id = block_on(runtime_, core_->contacts->add_contact(pk, std::string("Feedback"), "test"));
    EXPECT_TRUE(id.has_value());
    return query_text(*core_, "SELECT mailbox_id FROM contacts WHERE contact_id = '" + id.value_or("") + "'");
  }
};

TEST_F(FeedbackTools, AnUnreachableFeedbackAgentQueuesTheBareTextAndCountsIt) {
  const struct {
    const char* name;
    // A function and not a value, so that contacts and settings are made when the case's turn
    // comes, after the clearing in the loop, and not while the table is built.
    std::function<void()> setup;
    const char* message;
  } cases[] = {
      {"no mailbox id stored", [] {}, kNotConfigured},
      {"an empty mailbox id", [this] { set_metadata("feedback_mailbox_id", ""); }, kNotConfigured},
      {"a mailbox id without a contact", [this] { set_metadata("feedback_mailbox_id", std::string(64, 'a')); },
       kNoAgent},
      {"a contact whose mailbox id is not 64 hex digits",
       [this] {
         const std::string mailbox = contact_without_session();
         // The contact and the setting get the same short id, so the lookup can find the contact
         // and the id's form is what stops the send.
         sql("UPDATE contacts SET mailbox_id = 'abc' WHERE mailbox_id = '" + mailbox + "'");
         set_metadata("feedback_mailbox_id", "abc");
       },
       kNoAgent},
      {"a contact whose stored key cannot be loaded",
       [this] {
         const std::string mailbox = contact_without_session();
         // Gives the contact a key row whose encrypted key is a single byte, which cannot be
         // loaded. The next case has no key row at all and gets a different answer.
         sql("INSERT INTO pairing_keys (contact_id, psk_encrypted, created_at) SELECT contact_id, x'00', 0 "
             "FROM contacts WHERE mailbox_id = '" + mailbox + "'");
         set_metadata("feedback_mailbox_id", mailbox);
       },
       kNoAgent},
      // Without a key row the loader counts the peer (it installs nothing), so the send is tried and fails.
      {"a contact never paired", [this] { set_metadata("feedback_mailbox_id", contact_without_session()); },
       kNoNetwork},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the mailbox id, the queue and the day counter together. Without this, count_today
    // would climb from case to case and the single-row queries would see older texts.
    sql("DELETE FROM metadata WHERE key LIKE 'feedback_%'");
    c.setup();
    const ordered_json expected = {{"status", "queued"}, {"count_today", 1}, {"message", c.message}};
    EXPECT_EQ(value_of("tavrel_feedback_send", {{"text", "the app froze"}, {"channel", "bug"}}), expected.dump());
    EXPECT_EQ(queued_rows(), 1);
    // The channel is not kept: the drain sends the text alone.
    EXPECT_EQ(query_text(*core_, "SELECT value FROM metadata WHERE key LIKE 'feedback_queue:%'"), "the app froze");
    EXPECT_EQ(metadata("feedback_count:day-20601"), "1");
  }
}

// The cap counts queued texts too, since no feedback agent is configured here and every send ends
// in the queue.
TEST_F(FeedbackTools, ThirtyADayThenRefusedUntilTheNextDay) {
  for (int i = 1; i <= 30; ++i) {
    auto answer = call("tavrel_feedback_send", {{"text", "note " + std::to_string(i)}});
    ASSERT_TRUE(answer) << answer.error().display();
    ASSERT_EQ((*answer)["count_today"], i);
  }
  EXPECT_EQ(value_of("tavrel_feedback_send", {{"text", "one more"}}),
            "error: group: daily feedback limit reached (30/day)");
  // Still 30, so the refused text was not queued.
  EXPECT_EQ(queued_rows(), 30);

  // Exactly one day, so the counter key moves from day-20601 to day-20602 whatever the time of
  // day. The new day counts from 1 in its own row and the old row keeps its 30.
  clock_.advance(86400s);
  auto next_day = call("tavrel_feedback_send", {{"text", "new day"}});
  ASSERT_TRUE(next_day) << next_day.error().display();
  EXPECT_EQ((*next_day)["count_today"], 1);
  EXPECT_EQ(metadata("feedback_count:day-20602"), "1");
  EXPECT_EQ(metadata("feedback_count:day-20601"), "30");
}

TEST_F(FeedbackTools, TextRulesRefuseBeforeAnythingIsWritten) {
  std::string cjk;
  // Each character takes three bytes in UTF-8, so the text has 1500 bytes but 500 characters. It
  // must pass, which shows that the limit counts characters.
  for (int i = 0; i < 500; ++i) cjk += "\u4e2d";
  const struct {
    const char* name;
    ordered_json args;
    const char* expected;  // an error display, or "" for an accepted text
  } cases[] = {
      {"500 three-byte characters", {{"text", cjk}}, ""},
      {"an empty text", {{"text", ""}}, ""},
      {"501 ASCII characters", {{"text", std::string(501, 'x')}}, "error: group: feedback too long (max 500 chars)"},
      {"no text", ordered_json::object(), "error: group: missing text"},
      {"a number as text", {{"text", 5}}, "error: group: missing text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case because the accepted texts stay in the queue; only the change
    // counts.
    const std::int64_t before = queued_rows();
    const std::string got = value_of("tavrel_feedback_send", c.args);
    if (*c.expected == '\0') {
      // Looks for the status alone, since count_today differs between the two accepted cases.
      EXPECT_NE(got.find(R"("status":"queued")"), std::string::npos) << got;
      EXPECT_EQ(queued_rows(), before + 1);
    } else {
      EXPECT_EQ(got, c.expected);
      EXPECT_EQ(queued_rows(), before);
    }
  }
}

// With feedback on, a missing text and one of 600 characters would each give an error. Getting the
// same disabled answer for both shows that the switch is checked first.
TEST_F(FeedbackTools, SwitchedOffAnswersDisabledBeforeReadingTheText) {
  set_metadata("feedback_enabled", "false");
  const ordered_json expected = {{"status", "disabled"}, {"message", kDisabled}};
  EXPECT_EQ(value_of("tavrel_feedback_send", ordered_json::object()), expected.dump());
  EXPECT_EQ(value_of("tavrel_feedback_send", {{"text", std::string(600, 'x')}}), expected.dump());
  EXPECT_EQ(queued_rows(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_count:%'"), 0);

  // Any other stored value is on.
  set_metadata("feedback_enabled", "no");
  EXPECT_NE(value_of("tavrel_feedback_send", {{"text", "hi"}}).find(R"("status":"queued")"), std::string::npos);
}

TEST_F(FeedbackTools, ToggleStoresAndAnswersTheNewState) {
  // One data directory, each step starting from the state the previous one stored.
  const struct {
    ordered_json args;
    const char* stored;
  } steps[] = {
      {ordered_json::object(), "false"},      // no row counts as on
      {ordered_json::object(), "true"},
      {{{"action", "ENABLE"}}, "false"},      // not a listed word: flips
      {{{"action", "enable"}}, "true"},
      {{{"action", "enable"}}, "true"},
      {{{"action", "disable"}}, "false"},
      {{{"action", 1}}, "true"},              // no text: flips
      {{{"action", "toggle"}}, "false"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const bool on = std::string(steps[i].stored) == "true";
    // The answer carries the state as the text "true" or "false", not as a JSON boolean, just as
    // it is stored.
    const ordered_json expected = {
        {"status", "ok"}, {"feedback_enabled", steps[i].stored}, {"message", on ? "Feedback enabled." : kDisabled}};
    EXPECT_EQ(value_of("tavrel_feedback_toggle", steps[i].args), expected.dump());
    EXPECT_EQ(metadata("feedback_enabled"), steps[i].stored);
  }
  // An unrecognised value counts as on, so the flip turns it off.
  set_metadata("feedback_enabled", "maybe");
  EXPECT_EQ(value_of("tavrel_feedback_toggle", ordered_json::object()),
            ordered_json({{"status", "ok"}, {"feedback_enabled", "false"}, {"message", kDisabled}}).dump());
}

TEST_F(FeedbackTools, AQueuedTextStaysQueuedWhenTheCounterCannotBeRaised) {
  // Refuses only inserts of counter rows, so the queue row, written to the same table, still goes
  // through.
  sql("CREATE TRIGGER no_counter BEFORE INSERT ON metadata WHEN NEW.key LIKE 'feedback_count:%' "
      "BEGIN SELECT RAISE(ABORT, 'counter refused'); END");
  base::log::ScopedCapture capture("warn");
  // count_today is still 1 although no counter was stored: the answer reports the count this send
  // would have reached.
  const ordered_json expected = {{"status", "queued"}, {"count_today", 1}, {"message", kNotConfigured}};
  EXPECT_EQ(value_of("tavrel_feedback_send", {{"text", "keep me"}}), expected.dump());
  EXPECT_EQ(query_text(*core_, "SELECT value FROM metadata WHERE key LIKE 'feedback_queue:%'"), "keep me");
  const auto warnings = capture.events_with_message("feedback day counter not updated");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "tavrel_agent::mcp::dispatcher");
  EXPECT_NE(warnings[0].field("error").find("counter refused"), std::string::npos);
  // The warning carries the database error but must not carry the user's text.
  EXPECT_EQ(warnings[0].line().find("keep me"), std::string::npos);
}

TEST_F(FeedbackTools, DatabaseFailuresEndTheToolsWithTheirError) {
  // A queue row that cannot be written ends the tool: nothing was saved, so nothing is counted.
  sql("CREATE TRIGGER no_queue BEFORE INSERT ON metadata WHEN NEW.key LIKE 'feedback_queue:%' "
      "BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  // The trigger's message comes back as the tool's error, in contrast to a counter failure, which
  // is only logged.
  EXPECT_EQ(value_of("tavrel_feedback_send", {{"text", "lost?"}}), "error: database: queue refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata WHERE key LIKE 'feedback_count:%'"), 0);

  sql("CREATE TRIGGER no_toggle BEFORE INSERT ON metadata WHEN NEW.key = 'feedback_enabled' "
      "BEGIN SELECT RAISE(ABORT, 'toggle refused'); END");
  EXPECT_EQ(value_of("tavrel_feedback_toggle", {{"action", "disable"}}), "error: database: toggle refused");

  // Without the table even reading the settings fails. SQLite drops the table's triggers along
  // with it, so the errors below no longer come from them.
  sql("DROP TABLE metadata");
  for (const char* tool : {"tavrel_feedback_send", "tavrel_feedback_toggle"}) {
    SCOPED_TRACE(tool);
    // Finding the prefix at position 0 means that the answer starts with it. The rest is the
    // database's own wording and is left unchecked.
    EXPECT_EQ(value_of(tool, {{"text", "hi"}}).rfind("error: database: ", 0), 0u);
  }
}

}  // namespace feedback_tools_test
}  // namespace tavrel::test
