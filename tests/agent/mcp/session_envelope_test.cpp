// The two session-envelope views of a message body, compared as exact compact JSON (member order
// included): the kind's card, and the kind-free summary.
#include <gtest/gtest.h>

#include <string>

#include "agent/mcp/session_envelope.hpp"

namespace tavrel::agent::mcp {
namespace {

// Stands for a view that is absent, so each expectation can be a plain string. JSON text never
// reads as this bare word, so a real view cannot be mistaken for it.
constexpr const char* kNone = "none";

// One message body with the expected result of both functions. Both are checked for each row,
// which shows where they differ: a body without a known kind has a summary but no card.
struct EnvelopeCase {
  // An owning string, because the nesting rows build their body at run time from repeated
  // brackets.
  std::string body;
  std::string card;     // render_session_envelope, or kNone
  std::string summary;  // session_envelope_summary, or kNone
};

// Turns either function's result into comparable text. dump() without arguments writes no
// whitespace, and ordered_json keeps members in insertion order, so a moved member fails the
// comparison just as a wrong value does.
std::string shown(const std::optional<nlohmann::ordered_json>& view) { return view ? view->dump() : kNone; }

// The summary with each member at its fallback. It is expected both when the members are missing
// and when the body has only members that the summary does not read, such as a task's
// current_step.
const std::string kDefaultSummary =
    R"j({"topic":"(untitled session)","current_round":0,"max_rounds":null,"state":"unknown","current_message":""})j";
// Spliced unescaped into the expected JSON of the retired kinds, so it must not contain a
// character that JSON escapes, such as a double quote or a backslash.
const std::string kLegacyHint =
    "Legacy ADR-042 debate envelope (removed in v0.1.16). The 2-party debate session is replaced by the multi-agent "
    "task FSM (ADR-043). Read-only; no further rounds can be sent.";

// The two views read different members. A task's "current_state":"running" and "current_step":2
// appear on its card, while the summary still says state "unknown" and round 0, as it reads
// "state" and "current_round". A hand-off does use "state", so "accepted" reaches both views;
// without it the card says "pending" and the summary "unknown".
TEST(SessionEnvelope, CardsAndSummaries) {
  // Counters accept only non-negative integers: -1, 2.5 and "4" fall back, and so does 1e1, which
  // the parser holds as a floating-point number although its value is ten. A handoff_id must be a
  // string, so 42 becomes null. The payload and reviewer_chain are passed on whatever their type:
  // "alice" stays a string, and only a missing chain becomes an empty array.
  const EnvelopeCase cases[] = {
      // Not an envelope: neither view.
      {"hello", kNone, kNone},
      {"", kNone, kNone},
      {R"j([{"tr_session":true,"kind":"task"}])j", kNone, kNone},
      {R"j({"kind":"task"})j", kNone, kNone},
      {R"j({"tr_session":"true","kind":"task"})j", kNone, kNone},
      {R"j({"tr_session":1,"kind":"task"})j", kNone, kNone},
      {R"j({"tr_session":false,"kind":"task"})j", kNone, kNone},
      {R"j({"tr_session":true,"kind":"task"} trailing)j", kNone, kNone},
      // Nested past the bound, however deep: neither view (and no stack spent on it).
      {R"j({"tr_session":true,"kind":"handoff","payload":)j" + std::string(100'000, '[') + std::string(100'000, ']') +
           "}",
       kNone, kNone},
      {R"j({"tr_session":true,"kind":"handoff","payload":)j" + std::string(129, '[') + std::string(129, ']') + "}",
       kNone, kNone},
      // No kind, or one the cards do not know: only the summary.
      {R"j({"tr_session":true})j", kNone, kDefaultSummary},
      {R"j({"tr_session":true,"kind":"Task"})j", kNone, kDefaultSummary},
      {R"j({"tr_session":true,"kind":"debate"})j", kNone, kDefaultSummary},
      {R"j({"tr_session":true,"kind":7})j", kNone, kDefaultSummary},
      // The summary reads its members whatever the kind; wrong types count as absent.
      {R"j({"tr_session":true,"kind":"x","topic":"Plan","current_round":3,"max_rounds":5,"state":"open",)j"
       R"j("current_message":"go"})j",
       kNone, R"j({"topic":"Plan","current_round":3,"max_rounds":5,"state":"open","current_message":"go"})j"},
      {R"j({"tr_session":true,"topic":1,"current_round":-1,"max_rounds":"5","state":null,"current_message":[]})j", kNone,
       kDefaultSummary},
      // Task.
      {R"j({"tr_session":true,"kind":"task"})j",
       R"j({"kind":"task","topic":"(untitled task)","current_state":"pending","current_step":0,"max_steps":null,)j"
       R"j("current_message":""})j",
       kDefaultSummary},
      {R"j({"tr_session":true,"kind":"task","topic":"T","current_state":"running","current_step":2,"max_steps":4,)j"
       R"j("current_message":"m"})j",
       R"j({"kind":"task","topic":"T","current_state":"running","current_step":2,"max_steps":4,"current_message":"m"})j",
       R"j({"topic":"T","current_round":0,"max_rounds":null,"state":"unknown","current_message":"m"})j"},
      {R"j({"tr_session":true,"kind":"task","current_step":-1,"max_steps":"4"})j",
       R"j({"kind":"task","topic":"(untitled task)","current_state":"pending","current_step":0,"max_steps":null,)j"
       R"j("current_message":""})j",
       kDefaultSummary},
      {R"j({"tr_session":true,"kind":"task","current_step":2.5,"max_steps":1e1})j",
       R"j({"kind":"task","topic":"(untitled task)","current_state":"pending","current_step":0,"max_steps":null,)j"
       R"j("current_message":""})j",
       kDefaultSummary},
      // Hand-off: the payload is shown as sent, its members in the sender's order.
      {R"j({"tr_session":true,"kind":"handoff","from_agent":"a","to_agent":"b","handoff_id":42,)j"
       R"j("payload":{"b":1,"a":2,"nested":{"z":0,"y":[{"d":1,"c":2}]}}})j",
       R"j({"kind":"handoff","from_agent":"a","to_agent":"b","handoff_id":null,"state":"pending",)j"
       R"j("payload":{"b":1,"a":2,"nested":{"z":0,"y":[{"d":1,"c":2}]}}})j",
       kDefaultSummary},
      {R"j({"tr_session":true,"kind":"handoff","handoff_id":"h9","state":"accepted","payload":"text"})j",
       R"j({"kind":"handoff","from_agent":"","to_agent":"","handoff_id":"h9","state":"accepted","payload":"text"})j",
       R"j({"topic":"(untitled session)","current_round":0,"max_rounds":null,"state":"accepted","current_message":""})j"},
      {R"j({"tr_session":true,"kind":"handoff"})j",
       R"j({"kind":"handoff","from_agent":"","to_agent":"","handoff_id":null,"state":"pending","payload":null})j",
       kDefaultSummary},
      // Review.
      {R"j({"tr_session":true,"kind":"review"})j",
       R"j({"kind":"review","item_under_review":"(unspecified)","reviewer_chain":[],"current_reviewer":null,)j"
       R"j("verdict":null,"current_message":""})j",
       kDefaultSummary},
      {R"j({"tr_session":true,"kind":"review","item_under_review":"PR 7","reviewer_chain":"alice",)j"
       R"j("current_reviewer":"bob","verdict":"ok","current_message":"lgtm"})j",
       R"j({"kind":"review","item_under_review":"PR 7","reviewer_chain":"alice","current_reviewer":"bob",)j"
       R"j("verdict":"ok","current_message":"lgtm"})j",
       R"j({"topic":"(untitled session)","current_round":0,"max_rounds":null,"state":"unknown","current_message":"lgtm"})j"},
      {R"j({"tr_session":true,"kind":"review","reviewer_chain":[{"who":"b","at":1},{"who":"a","at":0}]})j",
       R"j({"kind":"review","item_under_review":"(unspecified)","reviewer_chain":[{"who":"b","at":1},{"who":"a","at":0}],)j"
       R"j("current_reviewer":null,"verdict":null,"current_message":""})j",
       kDefaultSummary},
      // The retired debate kinds.
      {R"j({"tr_session":true,"kind":"round"})j",
       R"j({"kind":"debate_legacy","removed":true,"legacy_kind":"round","topic":null,"round":null,"of":null,)j"
       R"j("current_round":null,"max_rounds":null,"opening_argument":null,"text":null,"summary":null,"hint":")j" +
           kLegacyHint + R"j("})j",
       kDefaultSummary},
      {R"j({"tr_session":true,"kind":"closed","topic":"T","round":2,"of":3,"current_round":2,"max_rounds":3,)j"
       R"j("opening_argument":"o","text":"t","summary":"s"})j",
       R"j({"kind":"debate_legacy","removed":true,"legacy_kind":"closed","topic":"T","round":2,"of":3,)j"
       R"j("current_round":2,"max_rounds":3,"opening_argument":"o","text":"t","summary":"s","hint":")j" +
           kLegacyHint + R"j("})j",
       R"j({"topic":"T","current_round":2,"max_rounds":3,"state":"unknown","current_message":""})j"},
  };
  // Expectations that do not stop the test are used here, so one wrong row does not hide the
  // results of the rows after it.
  for (const auto& c : cases) {
    // Names the failing row by its body, as the rows have no names. For the deepest nesting row
    // that is a text of more than 200,000 characters.
    SCOPED_TRACE(c.body);
    EXPECT_EQ(shown(render_session_envelope(c.body)), c.card);
    // Called for every body, also where a card exists, because the summary does not depend on the
    // kind being known.
    EXPECT_EQ(shown(session_envelope_summary(c.body)), c.summary);
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
