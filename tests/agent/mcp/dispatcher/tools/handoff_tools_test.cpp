// The hand-off tools over the session state's map, filled directly (nothing in this build writes it).
#include <gtest/gtest.h>

#include "tests/agent/mcp/dispatcher/tools/tool_fixture.hpp"

namespace tavrel::agent::mcp {

// Stands in for the hand-off writer, which this build lacks.
struct SessionStateTestPeer {
  // An entry already under the same id is replaced, so a test that adds one id twice keeps only
  // the later hand-off.
  static void add_handoff(SessionState& s, Handoff h) {
    // Copied out before the call: arguments are evaluated in no fixed order, so reading
    // h.handoff_id beside std::move(h) could find a string already moved from.
    std::string id = h.handoff_id;
    s.handoffs_.insert_or_assign(std::move(id), std::move(h));
  }
  static std::optional<Handoff> handoff(const SessionState& s, const std::string& id) { return s.handoffs_.get(id); }
};

}  // namespace tavrel::agent::mcp

namespace tavrel::test {
namespace handoff_tools_test {

using nlohmann::ordered_json;
using Peer = agent::mcp::SessionStateTestPeer;

// The manual clock's start, in Unix seconds.
constexpr std::uint64_t kStart = 1'780'000'000;
// Only refusals of tavrel_handoff_accept carry this hint. It is compared as part of a whole dumped
// answer, so each character counts.
constexpr const char* kAcceptHint =
    "Handoff must be in 'pending' state to accept. Use tavrel_message_inbox to find the latest "
    "tr_session(kind=handoff) envelope.";

class HandoffTools : public ToolFixture {
 protected:
  // Leaves state and reason at their defaults, and the tests rely on that default state being
  // Pending. Both times are kStart, so a later change of updated_at shows.
  void add_pending(const std::string& id) {
    agent::mcp::Handoff h;
    h.handoff_id = id;
    h.from_agent = "agent-a";
    h.to_agent = "agent-b";
    h.created_at = kStart;
    h.updated_at = kStart;
    Peer::add_handoff(session_, std::move(h));
  }
};

TEST_F(HandoffTools, AnsweringAPendingHandoffGivesTheUpdatedEntry) {
  add_pending("h1");
  add_pending("h2");
  add_pending("h3");
  // Moved after the entries are made, so the answer's time differs from the creation time:
  // 1780000000 + 42 = 1780000042.
  clock_.advance(std::chrono::seconds(42));
  struct Case {
    const char* tool;
    ordered_json args;
    ordered_json answer;
    const char* stored_reason;  // null: none stored
  };
  // Accept drops a reason it is given: the answer has no such member and nothing is stored. Reject
  // takes a reason only as a text, so the number 7 falls back to "no reason given", which is
  // stored as well as answered.
  const Case cases[] = {
      {"tavrel_handoff_accept", {{"handoff_id", "h1"}, {"reason", "ignored"}},
       ordered_json::parse(R"({"handoff_id":"h1","state":"accepted","from_agent":"agent-a","to_agent":"agent-b",
                               "updated_at":1780000042})"),
       nullptr},
      {"tavrel_handoff_reject", {{"handoff_id", "h2"}, {"reason", "busy"}},
       ordered_json::parse(R"({"handoff_id":"h2","state":"rejected","reason":"busy","from_agent":"agent-a",
                               "to_agent":"agent-b","updated_at":1780000042})"),
       "busy"},
      {"tavrel_handoff_reject", {{"handoff_id", "h3"}, {"reason", 7}},
       ordered_json::parse(R"({"handoff_id":"h3","state":"rejected","reason":"no reason given","from_agent":"agent-a",
                               "to_agent":"agent-b","updated_at":1780000042})"),
       "no reason given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // dump() compares member order as well as values.
    EXPECT_EQ(value_of(c.tool, c.args), c.answer.dump());
    // Read from the map itself, since a correct answer alone would not show that the entry was
    // updated.
    const auto stored = Peer::handoff(session_, c.args["handoff_id"].get<std::string>());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->updated_at, kStart + 42);
    // Both sides turn an absent reason into "(none)", so a null stored_reason matches an entry
    // without one and a failure prints a readable text.
    EXPECT_EQ(stored->reason.value_or("(none)"), c.stored_reason != nullptr ? c.stored_reason : "(none)");
  }
}

TEST_F(HandoffTools, RefusalsAreAnswersWithTheIdAsReceived) {
  add_pending("done-a");
  add_pending("done-r");
  // Settled through the session state directly, so the table starts with one accepted and one
  // rejected entry and the tools only meet finished hand-offs.
  ASSERT_TRUE(session_.accept_handoff("done-a").has_value());
  ASSERT_TRUE(session_.reject_handoff("done-r", "busy").has_value());
  // The em dash of the not-pending texts is U+2014, spelled out in bytes.
  const std::string not_pending = "handoff is not pending \xE2\x80\x94 cannot ";
  struct Case {
    const char* tool;
    const char* id;
    std::string error;
  };
  // Both tools meet an unknown id and both settled states. Repeating the same answer is refused
  // too: accepting done-a a second time is an error, not a silent success.
  const Case cases[] = {
      {"tavrel_handoff_accept", "nope", "handoff_id not found"},
      {"tavrel_handoff_reject", "nope", "handoff_id not found"},
      {"tavrel_handoff_accept", "done-r", not_pending + "accept"},
      {"tavrel_handoff_accept", "done-a", not_pending + "accept"},
      {"tavrel_handoff_reject", "done-a", not_pending + "reject"},
      {"tavrel_handoff_reject", "done-r", not_pending + "reject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.id);
    ordered_json expected = {{"error", c.error}, {"handoff_id", c.id}};
    // Added last because ordered_json keeps insertion order and dump() shows it: error,
    // handoff_id, then hint.
    if (std::string_view(c.tool) == "tavrel_handoff_accept") expected["hint"] = kAcceptHint;
    EXPECT_EQ(value_of(c.tool, {{"handoff_id", c.id}}), expected.dump());
  }
  // A refusal leaves the entry as it was.
  EXPECT_EQ(Peer::handoff(session_, "done-r")->state, agent::mcp::HandoffState::Rejected);
  // The refused reject came without a reason, so "busy" also shows that the fallback text did not
  // overwrite the stored one.
  EXPECT_EQ(*Peer::handoff(session_, "done-r")->reason, "busy");
}

TEST_F(HandoffTools, AHandoffIdThatIsNotATextIsMissing) {
  // The id is the text "42" on purpose: a tool that turned the number 42 into text would find this
  // entry and settle it, which the last check would catch.
  add_pending("42");
  for (const char* tool : {"tavrel_handoff_accept", "tavrel_handoff_reject"}) {
    for (const ordered_json& args : {ordered_json::object(), ordered_json{{"handoff_id", 42}}, ordered_json(nullptr)}) {
      SCOPED_TRACE(std::string(tool) + " " + args.dump());
      EXPECT_EQ(value_of(tool, args), "error: messaging: missing handoff_id");
    }
  }
  EXPECT_EQ(Peer::handoff(session_, "42")->state, agent::mcp::HandoffState::Pending);
}

}  // namespace handoff_tools_test
}  // namespace tavrel::test
