// The agent-task envelope reader, its discriminator check and the event-intent gate.

#include <gtest/gtest.h>

#include <optional>

#include "protocol/task_envelope.hpp"

namespace tavrel::protocol {
namespace {

// ---- Gate matrix: 14 events and three odd names × {none, QUERY, EXECUTE, DELEGATE, NEGOTIATE} ----

struct GateCase {
  // Event name exactly as it goes into the gate, so odd spellings can be tested too.
  std::string event;
  // Empty means the envelope declared no intent, which the gate treats differently from a declared
  // one: it may then fill in a default.
  std::optional<SemanticIntent> declared;
  std::string expected;  // effective intent name, "none", or the gate's exact text
};

// gtest finds this printer by argument-dependent lookup, so it has to stay in the same namespace
// as GateCase. A failing case then reads like task.invite/none instead of a byte dump.
void PrintTo(const GateCase& c, std::ostream* os) {
  *os << c.event << "/" << (c.declared ? semantic_intent_name(*c.declared) : "none");
}

// The order must match the names array in gate_cases(), because both are indexed by the same i.
// The rows below rely on it as well: index 2 is DELEGATE and index 3 is NEGOTIATE.
const SemanticIntent kAll[] = {SemanticIntent::QUERY, SemanticIntent::EXECUTE, SemanticIntent::DELEGATE,
                               SemanticIntent::NEGOTIATE};

// Builds the one refusal text shared by the events that take no override. The tail about NEGOTIATE
// is fixed: task.cancel gets it too, although its effective intent without a declaration is
// "none".
std::string refused(const std::string& event, const char* got) {
  return event + " event does not allow semantic_intent override; got " + got + " (default would be NEGOTIATE)";
}

// Expands 17 event names into 85 cases, five per name, with the expected outcome written out
// independently of the gate. A new event needs a row here, or the matrix does not cover it.
std::vector<GateCase> gate_cases() {
  std::vector<GateCase> out;
  const char* names[] = {"QUERY", "EXECUTE", "DELEGATE", "NEGOTIATE"};
  // Adds five cases for one event: first without an intent, expecting `none`, then one for each
  // entry of kAll, expecting whatever per_intent returns for that index and name. The callback
  // decides between a pass (the bare name) and a refusal (the full text).
  auto row = [&](const std::string& event, const std::string& none, auto per_intent) {
    out.push_back({event, std::nullopt, none});
    for (int i = 0; i < 4; ++i) out.push_back({event, kAll[i], per_intent(i, names[i])});
  };
  // task.invite defaults to NEGOTIATE but lets a declared intent win, so every name is expected
  // back unchanged.
  row("task.invite", "NEGOTIATE", [](int, const char* n) { return std::string(n); });
  for (const char* e : {"task.accept", "task.decline"}) {
    // Repeating the default is not an override: NEGOTIATE at index 3 passes, while the other three
    // are refused.
    row(e, "NEGOTIATE", [e](int i, const char* n) { return i == 3 ? std::string(n) : refused(e, n); });
  }
  // task.delegate has its own wording because its intent is fixed to DELEGATE. Omitting the intent
  // and stating DELEGATE give the same result, and any other intent is refused with this text, not
  // the one from refused().
  row("task.delegate", "DELEGATE", [](int i, const char* n) {
    return i == 2 ? std::string(n)
                  : "task.delegate event must carry semantic_intent=DELEGATE (or omit); got explicit " + std::string(n);
  });
  // These events have no default, so an omitted intent stays absent, yet any declared intent is
  // passed through.
  for (const char* e : {"task.message", "task.input_request", "task.input_provide"}) {
    row(e, "none", [](int, const char* n) { return std::string(n); });
  }
  // Here no declared intent is acceptable, not even NEGOTIATE, which the refusal text itself calls
  // the default. Only leaving it out passes, and then no intent takes effect.
  for (const char* e : {"task.artifact", "task.complete", "task.fail", "task.cancel", "task.complete_round",
                        "task.suspend", "task.resume"}) {
    row(e, "none", [e](int, const char* n) { return refused(e, n); });
  }
  // Event names are matched exactly, so TASK.INVITE is as unknown as task.unknown. The lookup
  // failure comes before any look at the intent, which is why all five cases of a name expect the
  // same text.
  for (const char* e : {"task.unknown", "TASK.INVITE", ""}) {
    const std::string text = "unknown event '" + std::string(e) + "' for ACP rule lookup";
    row(e, text, [text](int, const char*) { return text; });
  }
  return out;
}

class AgentTaskGate : public ::testing::TestWithParam<GateCase> {};

// One string comparison covers both outcomes, since `expected` holds either an intent name or an
// error text. A refusal where a pass was due therefore fails with the gate's text in the message.
TEST_P(AgentTaskGate, EffectiveIntentOrExactText) {
  const auto& c = GetParam();
  auto result = gate_event_intent(c.event, c.declared);
  if (result) {
    // There are two layers here: the outer one says whether the gate accepted, the inner optional
    // whether any intent applies. Hence the double dereference, made only after both have been
    // tested.
    EXPECT_EQ(*result ? std::string(semantic_intent_name(**result)) : "none", c.expected);
  } else {
    EXPECT_EQ(result.error().text(), c.expected);
  }
}

// gtest wants unique test names made of letters, digits and underscores. Dots become underscores
// and the running index is appended, so the first case is task_invite_none_0 and the QUERY case of
// task.delegate is task_delegate_QUERY_16.
INSTANTIATE_TEST_SUITE_P(Matrix, AgentTaskGate, ::testing::ValuesIn(gate_cases()), [](const auto& info) {
  std::string name = info.param.event.empty() ? "empty" : info.param.event;
  for (char& ch : name) {
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name + "_" + (info.param.declared ? std::string(semantic_intent_name(*info.param.declared)) : "none") + "_" +
         std::to_string(info.index);
});

// ---- Parsing ----

struct ParseCase {
  // Used directly as the gtest name, so it must be unique and free of dots, blanks and dashes.
  std::string name;
  std::string text;
  std::string error;  // exact text, or a prefix ending in "..." ; empty when accepted
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

// Arrays nested `depth` levels deep, the innermost one empty: nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The cases pin the order of the checks: structure first, then the discriminator, then the gate. A
// v2 envelope without an event reports the missing field, and one with an unknown event reports
// the discriminator. The missing field is located at the closing brace, the 36th character of that
// text. The depth cases count the outer object: 1023 arrays inside it make 1024 levels and pass,
// one more is refused, and a member that is merely skipped does not escape the limit.
std::vector<ParseCase> parse_cases() {
  // The envelope reader puts this prefix before the gate's own message, so the texts after it must
  // stay the same as those expected in gate_cases().
  const std::string gate = "ACP event-intent gate rejected envelope: ";
  return {
      {"DelegateDefault", R"({"tr_agent_task":"v1","event":"task.delegate","task_id":"t"})", ""},
      {"DelegateExecute", R"({"tr_agent_task":"v1","event":"task.delegate","task_id":"t","semantic_intent":"EXECUTE"})",
       gate + "task.delegate event must carry semantic_intent=DELEGATE (or omit); got explicit EXECUTE"},
      {"AcceptQuery", R"({"tr_agent_task":"v1","event":"task.accept","task_id":"t","semantic_intent":"QUERY"})",
       gate + "task.accept event does not allow semantic_intent override; got QUERY (default would be NEGOTIATE)"},
      {"CancelNegotiate", R"({"tr_agent_task":"v1","event":"task.cancel","task_id":"t","semantic_intent":"NEGOTIATE"})",
       gate + "task.cancel event does not allow semantic_intent override; got NEGOTIATE (default would be NEGOTIATE)"},
      {"UnknownEventWithIntent", R"({"tr_agent_task":"v1","event":"Task.Invite","task_id":"t","semantic_intent":"QUERY"})",
       gate + "unknown event 'Task.Invite' for ACP rule lookup"},
      {"DiscriminatorBeforeGate", R"({"tr_agent_task":"v2","event":"nope","task_id":"t"})",
       "tr_agent_task envelope discriminator must be 'v1'; got 'v2'"},
      {"DiscriminatorUpper", R"({"tr_agent_task":"V1","event":"task.invite","task_id":"t"})",
       "tr_agent_task envelope discriminator must be 'v1'; got 'V1'"},
      {"DiscriminatorBlank", R"({"tr_agent_task":"v1 ","event":"task.invite","task_id":"t"})",
       "tr_agent_task envelope discriminator must be 'v1'; got 'v1 '"},
      {"MissingEventBeforeDiscriminator", R"({"tr_agent_task":"v2","task_id":"t"})",
       "JSON deserialize failed: missing field `event` at line 1 column 36"},
      {"IntentAsUnitMap", R"({"tr_agent_task":"v1","event":"task.delegate","task_id":"t","semantic_intent":{"DELEGATE":null}})", ""},
      {"IntentLowerCase", R"({"tr_agent_task":"v1","event":"task.message","task_id":"t","semantic_intent":"delegate"})",
       "JSON deserialize failed: unknown variant `delegate`, expected one of `QUERY`, `EXECUTE`, `DELEGATE`, `NEGOTIATE`..."},
      {"IntentMapValueOne", R"({"tr_agent_task":"v1","event":"task.message","task_id":"t","semantic_intent":{"DELEGATE":1}})",
       "JSON deserialize failed: invalid type: integer `1`, expected unit variant..."},
      {"IntentEmptyMap", R"({"tr_agent_task":"v1","event":"task.message","task_id":"t","semantic_intent":{}})",
       "JSON deserialize failed: ..."},
      {"IntentNumber", R"({"tr_agent_task":"v1","event":"task.message","task_id":"t","semantic_intent":2})",
       "JSON deserialize failed: ..."},
      {"IntentNull", R"({"tr_agent_task":"v1","event":"task.message","task_id":"t","semantic_intent":null})", ""},
      {"ExtraMembersIgnored",
       R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","topic":{"a":[1,{"b":null}]},"participants":[1,"x",true]})",
       ""},
      {"DuplicateEvent", R"({"tr_agent_task":"v1","event":"task.invite","event":"task.accept","task_id":"t"})",
       "JSON deserialize failed: duplicate field `event`..."},
      {"DuplicatePayloadMember", R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","topic":1,"topic":2})",
       "JSON deserialize failed: duplicate field `topic`..."},
      {"DuplicateInsideSlaKept", R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","sla_terms":{"a":1,"a":2}})", ""},
      {"EventNotString", R"({"tr_agent_task":"v1","event":5,"task_id":"t"})",
       "JSON deserialize failed: invalid type: integer `5`, expected a string..."},
      {"ArrayThree", R"(["v1","task.message","t"])", ""},
      {"ArraySix", R"(["v1","task.invite","t","QUERY",{"x":1},null])", ""},
      {"ArrayTwo", R"(["v1","task.message"])",
       "JSON deserialize failed: invalid length 2, expected struct TrAgentTaskV1Envelope with 6 elements..."},
      {"ArraySeven", R"(["v1","task.message","t",null,null,null,1])", "JSON deserialize failed: ..."},
      {"NotObjectOrArray", R"("v1")",
       "JSON deserialize failed: invalid type: string \"v1\", expected struct TrAgentTaskV1Envelope..."},
      {"TrailingGarbage", R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t"} x)", "JSON deserialize failed: ..."},
      {"TrailingWhitespace", "{\"tr_agent_task\":\"v1\",\"event\":\"task.invite\",\"task_id\":\"t\"} \t\r\n", ""},
      {"Empty", "", "JSON deserialize failed: ..."},
      {"SlaTerms1023Deep", R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","sla_terms":)" + nested(1023) + "}", ""},
      {"SlaTerms1024Deep", R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","sla_terms":)" + nested(1024) + "}",
       "JSON deserialize failed: recursion limit exceeded..."},
      {"SkippedMember1025Deep", R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","x":)" + nested(1025) + "}",
       "JSON deserialize failed: recursion limit exceeded..."},
  };
}

class AgentTaskParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AgentTaskParse, AcceptsOrGivesTheText) {
  const auto& c = GetParam();
  auto result = parse_task_envelope(c.text);
  if (c.error.empty()) {
    // gtest evaluates the streamed message only when the check fails, so error() is not read on an
    // accepted envelope.
    EXPECT_TRUE(result) << result.error().text();
    return;
  }
  // Has to be ASSERT and not EXPECT: the next line reads error(), which exists only when parsing
  // failed.
  ASSERT_FALSE(result);
  const std::string text = result.error().text();
  // The trailing dots are cut off and the rest is compared as a prefix, so "JSON deserialize
  // failed: ..." accepts any detail after the blank. The size check keeps a bare "..." from
  // turning into an empty prefix that would match every text.
  if (c.error.size() > 3 && c.error.ends_with("...")) {
    EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
  } else {
    EXPECT_EQ(text, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, AgentTaskParse, ::testing::ValuesIn(parse_cases()),
                         [](const auto& info) { return info.param.name; });

// Member order in the object is free: `topic` comes first here and is dropped, while the known
// fields still land in their places.
TEST(AgentTaskEnvelope, ReturnsFieldsAsGiven) {
  auto r = parse_task_envelope(
      R"({"topic":"x","tr_agent_task":"v1","event":"task.delegate","task_id":"T-1","sla_terms":{"p":[1,2]},"sla_result":false})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->tr_agent_task, "v1");
  EXPECT_EQ(r->event, "task.delegate");
  EXPECT_EQ(r->task_id, "T-1");
  EXPECT_FALSE(r->semantic_intent);  // the gate's default is not written back
  EXPECT_EQ(*r->sla_terms, nlohmann::json::parse(R"({"p":[1,2]})"));
  // A JSON false is a present value and must not be confused with an absent member; only then is
  // the dereference valid.
  EXPECT_EQ(*r->sla_result, nlohmann::json(false));

  // In the array form position decides: discriminator, event, task id, intent, sla_terms,
  // sla_result. Five elements are enough, since those after the third may be left off, and the
  // null in fifth place reads as absent.
  auto with_intent = parse_task_envelope(R"(["v1","task.invite","t",{"QUERY":null},null])");
  ASSERT_TRUE(with_intent);
  EXPECT_EQ(with_intent->semantic_intent, SemanticIntent::QUERY);
  EXPECT_FALSE(with_intent->sla_terms);
}

// Callers can tell the three failures apart by the alternative held in `reason`, without comparing
// texts. Each input fails at a different stage: broken JSON, a wrong discriminator, an event the
// gate does not know.
TEST(AgentTaskEnvelope, ErrorKindsAreDistinct) {
  auto json_err = parse_task_envelope("{");
  ASSERT_FALSE(json_err);
  EXPECT_TRUE(std::holds_alternative<AgentTaskEnvelopeError::Json>(json_err.error().reason));
  EXPECT_NE(json_err.error().text().find("line 1"), std::string::npos);
  auto disc = parse_task_envelope(R"({"tr_agent_task":"","event":"task.invite","task_id":"t"})");
  ASSERT_FALSE(disc);
  // The discriminator error carries the expected text first and the received one second.
  EXPECT_EQ(std::get<AgentTaskEnvelopeError::Discriminator>(disc.error().reason),
            (AgentTaskEnvelopeError::Discriminator{"v1", ""}));
  auto gate = parse_task_envelope(R"({"tr_agent_task":"v1","event":"","task_id":"t"})");
  ASSERT_FALSE(gate);
  EXPECT_TRUE(std::holds_alternative<IntentGateError>(gate.error().reason));
}

// Reading from an already parsed value has to apply the same field, length, gate and depth rules
// as reading text. The error texts differ in one point: a parsed value has no line and column, so
// none are appended.
TEST(AgentTaskEnvelope, FromValueFollowsTheSameRules) {
  using nlohmann::json;
  auto ok = task_envelope_from_value(json::parse(R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t","x":[1]})"));
  ASSERT_TRUE(ok);
  // The extra member x leaves no trace, so the result equals an envelope that never had it.
  EXPECT_EQ(*ok, *parse_task_envelope(R"({"tr_agent_task":"v1","event":"task.invite","task_id":"t"})"));
  EXPECT_TRUE(task_envelope_from_value(json::parse(R"(["v1","task.message","t"])")));
  auto missing = task_envelope_from_value(json::parse(R"({"tr_agent_task":"v1","task_id":"t"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "JSON deserialize failed: missing field `event`");
  auto seven = task_envelope_from_value(json::parse(R"(["v1","task.message","t",null,null,null,1])"));
  EXPECT_FALSE(seven);
  auto scalar = task_envelope_from_value(json(5));
  ASSERT_FALSE(scalar);
  EXPECT_EQ(scalar.error().text(), "JSON deserialize failed: invalid type: integer `5`, expected struct TrAgentTaskV1Envelope");
  auto gate = task_envelope_from_value(json::parse(R"(["v1","task.fail","t","QUERY"])"));
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().text(), "ACP event-intent gate rejected envelope: task.fail event does not allow "
                                 "semantic_intent override; got QUERY (default would be NEGOTIATE)");
  // Builds the nesting directly, one array inside the last, giving 1101 levels in `deep` and 1102
  // once it sits in the envelope array. The depth limit must therefore hold without a text parser
  // in front of it.
  json deep = json::array();
  json* cursor = &deep;
  for (int i = 0; i < 1100; ++i) {
    cursor->push_back(json::array());
    // The pointer stays valid because an array is not touched again after its single child has
    // been added.
    cursor = &cursor->back();
  }
  auto too_deep = task_envelope_from_value(json::array({"v1", "task.invite", "t", nullptr, deep}));
  EXPECT_FALSE(too_deep);
}

}  // namespace
}  // namespace tavrel::protocol
