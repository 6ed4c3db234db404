// The agent-task tools of the invitation phase and of the work inside a task, called through
// handle_agent_task_tool on real SQLCipher files: argument rules, what each tool records, whom it
// tells (a second agent's inbound pipeline, or contacts whose sends fail) and its refusals.

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "agent/agent_task/handlers.hpp"
#include "tests/agent/agent_task/task_core.hpp"
#include "tests/agent/agent_task/task_pair.hpp"

namespace tavrel::agent::agent_task {
namespace tools_test {

using ordered_json = nlohmann::ordered_json;
using R = ParticipantRole;
using S = AgentTaskState;

// Balanced empty arrays inside each other, so depth 3 gives "[[[]]]". This is valid JSON from
// depth 1 up, which lets a test sit exactly on the parser's nesting limit or one level above it
// without any other syntax error.
std::string tools_nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// Folds both outcomes into one string for a single comparison. A call that succeeds unexpectedly
// yields "ok: " plus its answer, so the comparison fails and prints what the tool returned instead
// of reading an error that is not there.
std::string tools_error(const Result<ordered_json>& result) {
  return result ? "ok: " + result->dump() : result.error().display();
}

class TaskTools : public agent_task_support::TaskCore {
 protected:
  // Starts with a space so it can be appended directly to a statement ending in a table name. The
  // id goes in as a quoted SQL literal, so it must not contain an apostrophe.
  std::string where(const std::string& task) { return " WHERE task_id = '" + task + "'"; }
};

// Tool names are matched exactly: a trailing space, the bare prefix, an unknown suffix, upper
// case, another prefix and the empty name all count as foreign.
TEST_F(TaskTools, NamesOutsideTheFifteenAreRefusedWithTheWholeName) {
  for (const std::string name : {"tavrel_agent_task_status ", "tavrel_agent_task_", "tavrel_agent_task_x",
                                 "TAVREL_AGENT_TASK_STATUS", "tavrel_task_list", ""}) {
    SCOPED_TRACE(name);
    // Arguments that every tool would refuse: the refusal names the tool, not an argument.
    auto refused = tool(name, ordered_json::array({1}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AgentErrorKind::kMessaging);
    // The name is quoted untrimmed, so the first case must show its trailing space inside the
    // quotes.
    EXPECT_EQ(refused.error().display(), "messaging: agent_task handlers do not own tool '" + name + "'");
  }
}

// One set of arguments goes through all three readers, because each has its own idea of a wrong
// type: the string reader reports an error, the integer reader gives no value, and the flag reader
// gives false.
TEST_F(TaskTools, ArgumentKindsReadByTheirRules) {
  // Read from text, as the host's arguments arrive.
  const ordered_json args = ordered_json::parse(
      R"({"empty":"","num":7,"list":["a"],"text":"x","f25":2.5,"f3":3.0,"e3":1e3,"s3":"3","big":9223372036854775808,)"
      R"("max":9223372036854775807,"neg":-1,"zero":0,"t":true,"ts":"true","one":1,"no":false})");
  // The text parser fixes the number kinds that matter here: 3.0 and 1e3 become floating point and
  // are no integers, although their values are whole. 9223372036854775808 is one above the int64
  // maximum and fits only an unsigned 64-bit number, so it is refused, while 9223372036854775807
  // is still read.
  const struct {
    const char* name;
    // The string itself when there is one, otherwise the error's detail. An empty string counts as
    // missing, and a number is never turned into text.
    std::string required;
    // The value in decimal, or "none". The string "3" is "none" too: text is not converted.
    std::string integer;
    bool flag;
  } cases[] = {
      {"empty", "missing required argument 'empty'", "none", false},
      {"num", "missing required argument 'num'", "7", false},
      {"list", "missing required argument 'list'", "none", false},
      {"text", "x", "none", false},
      {"f25", "missing required argument 'f25'", "none", false},
      {"f3", "missing required argument 'f3'", "none", false},
      {"e3", "missing required argument 'e3'", "none", false},
      {"s3", "3", "none", false},
      {"big", "missing required argument 'big'", "none", false},
      {"max", "missing required argument 'max'", "9223372036854775807", false},
      {"neg", "missing required argument 'neg'", "-1", false},
      {"zero", "missing required argument 'zero'", "0", false},
      {"t", "missing required argument 't'", "none", true},
      {"ts", "true", "none", false},
      {"one", "missing required argument 'one'", "1", false},
      {"no", "missing required argument 'no'", "none", false},
      {"absent", "missing required argument 'absent'", "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto required = required_string_arg(args, c.name);
    // detail() is the message without the "messaging: " prefix that display() puts before it,
    // which is why the table's texts lack that prefix.
    EXPECT_EQ(required ? *required : required.error().detail(), c.required);
    if (!required) {
      EXPECT_EQ(required.error().kind(), AgentErrorKind::kMessaging);
    }
    const auto integer = optional_integer_arg(args, c.name);
    EXPECT_EQ(integer ? std::to_string(*integer) : "none", c.integer);
    // Only a JSON true sets the flag. The string "true" and the number 1 leave it false without an
    // error, which ArtifactsChainThroughTheirParents relies on for is_final.
    EXPECT_EQ(optional_flag_arg(args, c.name), c.flag);
  }
  // Arguments that are no object hold nothing.
  EXPECT_FALSE(required_string_arg(ordered_json::array({"x"}), "0").has_value());
  // A bare number has no members to look up, so the reader must return nothing rather than throw.
  // The array above checks the same for a key that looks like an index.
  EXPECT_FALSE(optional_integer_arg(ordered_json(5), "x").has_value());

  // Pieces are cut at commas, trimmed, and dropped when nothing remains: " a, ,,b ," gives " a", "
  // ", "", "b " and "", of which a and b survive. Order and duplicates are kept, and white space
  // inside a piece stays, so "a b" is one id.
  const struct {
    std::optional<std::string> text;
    std::vector<std::string> ids;
  } lists[] = {
      {std::nullopt, {}},
      {"", {}},
      {" a, ,,b ,", {"a", "b"}},
      {"b,a,b", {"b", "a", "b"}},
      {"\u3000a\u00a0,\tb\n", {"a", "b"}},  // Unicode white space is trimmed too
      {",,,", {}},
      {"a b", {"a b"}},
  };
  for (const auto& l : lists) EXPECT_EQ(split_id_list(l.text), l.ids) << l.text.value_or("(none)");
}

// An optional argument of the wrong type is treated as not given, so max_rounds 2.5 or "3" is
// stored as NULL and the draft still succeeds. Metadata that is present but does not parse refuses
// the whole call.
TEST_F(TaskTools, CreateDraftStoresWhatItWasGivenOrNothing) {
  const struct {
    ordered_json args;
    // Also selects the branch below: an empty string marks a row whose call must be refused, and
    // then stored holds the error text.
    std::string max_rounds;  // as answered
    std::string stored;      // max_rounds | metadata_json, or the error's display
  } cases[] = {
      {{{"kind", "review"}, {"topic", "t"}, {"max_rounds", 2}}, "2", "2|{}"},
      {{{"kind", "review"}, {"topic", "t"}, {"max_rounds", 2.5}}, "null", "none|{}"},
      {{{"kind", "review"}, {"topic", "t"}, {"max_rounds", "3"}}, "null", "none|{}"},
      {{{"kind", "review"}, {"topic", "t"}, {"max_rounds", -1}}, "-1", "-1|{}"},
      {{{"kind", "review"}, {"topic", "t"}, {"metadata_json", ""}}, "null", "none|{}"},
      {{{"kind", "review"}, {"topic", "t"}, {"metadata_json", "[1, 2]"}}, "null", "none|[1, 2]"},
      {{{"kind", "review"}, {"topic", "t"}, {"metadata_json", tools_nested(kArgumentJsonMaxDepth)}}, "null",
       "none|" + tools_nested(kArgumentJsonMaxDepth)},
      {{{"kind", "review"}, {"topic", "t"}, {"metadata_json", "{"}}, "",
       "messaging: metadata_json must be valid JSON: EOF while parsing a value at line 1 column 1"},
      {{{"kind", "review"}, {"topic", "t"}, {"metadata_json", tools_nested(kArgumentJsonMaxDepth + 1)}}, "",
       "messaging: metadata_json must be valid JSON: recursion limit exceeded at line 1 column 129"},
      {{{"kind", ""}, {"topic", "t"}}, "", "messaging: missing required argument 'kind'"},
      {{{"kind", "k"}, {"topic", 1}}, "", "messaging: missing required argument 'topic'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump().substr(0, 80));
    // Counted again for each case because the accepted cases before it have already added their
    // own drafts.
    const std::int64_t tasks_before = count("SELECT COUNT(*) FROM agent_tasks");
    auto created = tool("tavrel_agent_task_create_draft", c.args);
    if (c.max_rounds.empty()) {
      ASSERT_FALSE(created.has_value());
      EXPECT_EQ(created.error().display(), c.stored);
      // The refusal must come before the insert; a draft left behind here would have an id that
      // the caller never learned.
      EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), tasks_before);
      continue;
    }
    ASSERT_TRUE(created.has_value()) << created.error().display();
    const std::string id = (*created)["task_id"];
    // ordered_json keeps members in insertion order, so comparing the dump fixes their order as
    // well as their values.
    EXPECT_EQ(created->dump(), R"({"status":"draft_created","task_id":")" + id + R"(","state":"submitted_draft",)"
                               R"("kind":")" + c.args["kind"].get<std::string>() + R"(","topic":"t","max_rounds":)" +
                               c.max_rounds + R"(,"hint":"Call tavrel_agent_task_send_invites to invite responders )"
                               R"(+ transition state to 'submitted'."})");
    // COALESCE is needed because joining NULL with || makes the whole SQL result NULL. Metadata is
    // stored as the given text, not re-serialised: "[1, 2]" keeps its space. An empty string
    // becomes "{}".
    EXPECT_EQ(text("SELECT COALESCE(max_rounds, 'none') || '|' || metadata_json FROM agent_tasks" + where(id)),
              c.stored);
    // The creator is recorded as a participant under the id "self". Later role checks on the draft
    // depend on this row, since a task without it is refused as one the local agent does not take
    // part in.
    EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || role) FROM agent_task_participants" + where(id)),
              "self:initiator");
    // This payload is a plain object without the tr_agent_task, event and task_id members found in
    // the events that are sent to other agents.
    EXPECT_EQ(text("SELECT event_kind || '|' || actor_contact_id || '|' || payload_json FROM agent_task_events" +
                   where(id)),
              R"(task.create_draft|self|{"kind":"review","topic":"t","max_rounds":)" + c.max_rounds + "}");
  }
  // The deadline is stored, never shown.
  auto with_deadline = tool("tavrel_agent_task_create_draft", {{"kind", "k"}, {"topic", "t"}, {"deadline_at", 99}});
  ASSERT_TRUE(with_deadline.has_value());
  EXPECT_FALSE(with_deadline->contains("deadline_at"));
  EXPECT_EQ(count("SELECT deadline_at FROM agent_tasks" + where((*with_deadline)["task_id"])), 99);
}

// Each task is prepared directly in the state and role its case needs. The state and role cases
// break just one rule each: the observer, for example, acts in a working task where sending is
// otherwise allowed, so the error can only come from the role.
TEST_F(TaskTools, StepsTheMachineRefusesWriteNothing) {
  // The creation order of these nine tasks matters, because the last check of this test lists
  // their states by rowid.
  const std::string submitted = task_with({{"self", R::Initiator}}, S::Submitted);
  const std::string invited = task_with({{"self", R::Responder}}, S::SubmittedDraft);
  const std::string observed = task_with({{"self", R::Observer}, {"peer", R::Initiator}}, S::Working);
  const std::string suspended = task_with({{"self", R::Responder}}, S::Suspended);
  const std::string working_responder = task_with({{"self", R::Responder}}, S::Working);
  const std::string waiting = task_with({{"self", R::Initiator}}, S::InputRequired);
  const std::string working = task_with({{"self", R::Initiator}}, S::Working);
  const std::string completed = task_with({{"self", R::Initiator}}, S::Completed);
  // The local agent has no row in this task at all, which is a different refusal from having a
  // role that lacks the right.
  const std::string foreign = task_with({{"peer", R::Initiator}}, S::Working);
  const std::string state = "messaging: task state '";
  const std::string forbids = " (terminal/incompatible state per ADR-043 FSM)";
  const std::string matrix = " (per ADR-043 multi-agent FSM matrix)";
  const struct {
    const char* tool;
    std::string task;
    ordered_json extra;
    std::string display;
  } cases[] = {
      {"send_invites", submitted, {{"responders", "x"}}, state + "submitted' forbids event SendInvites" + forbids},
      {"send_invites", completed, {{"responders", "x"}}, state + "completed' forbids event SendInvites" + forbids},
      {"send_invites", invited, {{"responders", "x"}},
       "messaging: role 'responder' is not authorized to emit SendInvites" + matrix},
      {"send_message", observed, {{"text", "x"}},
       "messaging: role 'observer' is not authorized to emit SendMessage" + matrix},
      {"send_message", suspended, {{"text", "x"}}, state + "suspended' forbids event SendMessage" + forbids},
      {"send_message", completed, {{"text", "x"}}, state + "completed' forbids event SendMessage" + forbids},
      {"complete_round", working_responder, {},
       "messaging: role 'responder' is not authorized to emit CompleteRound" + matrix},
      {"produce_artifact", submitted, {{"parts_json", "[]"}},
       state + "submitted' forbids event ProduceArtifact" + forbids},
      {"delegate", waiting, {{"delegate_contact_id", "d"}, {"rationale", "r"}},
       state + "input-required' forbids event Delegate" + forbids},
      {"delegate", working_responder, {{"delegate_contact_id", "d"}, {"rationale", "r"}},
       "messaging: role 'responder' is not authorized to emit Delegate" + matrix},
      {"request_input", waiting, {{"prompt_text", "p"}},
       state + "input-required' forbids event RequestInput" + forbids},
      {"provide_input", working, {{"input_text", "i"}}, state + "working' forbids event ProvideInput" + forbids},
      {"send_message", foreign, {{"text", "x"}},
       "messaging: local agent is not a participant in task '" + foreign + "' — cannot act"},
      {"request_input", "nope", {{"prompt_text", "p"}}, "messaging: unknown task_id 'nope'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.display);
    ordered_json args = c.extra;
    // The complete_round case has an empty initialiser, which makes a JSON null. Indexing a null
    // with a key turns it into an object, so that case works without special handling.
    args["task_id"] = c.task;
    auto refused = tool(std::string("tavrel_agent_task_") + c.tool, args);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), c.display);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_artifacts"), 0);
  // Nine tasks with one participant each, plus the second one of the observed task, make 10. A
  // refused delegate or send_invites that had already added its contact would raise this.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_participants"), 10);
  // The inner query sorts first so that the states are joined in creation order. Any step that
  // moved its task before being refused would show up at its position.
  EXPECT_EQ(text("SELECT group_concat(state, ',') FROM (SELECT state FROM agent_tasks ORDER BY rowid)"),
            "submitted,submitted_draft,working,suspended,working,input-required,working,completed,working");
}

// A missing, empty or non-string task_id, or arguments that are no object, give the same message.
// The other required arguments are absent as well, so the message also proves that task_id is read
// before them.
TEST_F(TaskTools, EveryToolButStatusReadsItsTaskIdFirst) {
  // create_draft is left out because it makes the id itself. status is in the list and must refuse
  // in the same way as the rest.
  const char* names[] = {"send_invites",   "invite_accept", "invite_decline", "send_message", "complete_round",
                         "produce_artifact", "delegate",    "request_input",  "provide_input", "suspend",
                         "resume",          "complete",      "cancel",         "status"};
  for (const char* name : names) {
    for (const ordered_json& args : {ordered_json::object(), ordered_json{{"task_id", ""}},
                                     ordered_json{{"task_id", 7}}, ordered_json(nullptr)}) {
      SCOPED_TRACE(std::string(name) + " " + args.dump());
      auto refused = tool(std::string("tavrel_agent_task_") + name, args);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().display(), "messaging: missing required argument 'task_id'");
    }
  }
  // The other required members, in reading order.
  const std::string task = task_with({{"self", R::Initiator}}, S::Working);
  // Each case lacks one argument, either absent, empty or of the wrong type: decline passes an
  // empty initiator and send_message passes a number as text. Both are reported as missing, as
  // with required_string_arg.
  const struct {
    const char* name;
    ordered_json args;
    const char* missing;
  } cases[] = {
      {"invite_accept", {{"task_id", task}}, "initiator_contact_id"},
      {"invite_decline", {{"task_id", task}, {"initiator_contact_id", ""}}, "initiator_contact_id"},
      {"send_message", {{"task_id", task}, {"text", 1}}, "text"},
      {"produce_artifact", {{"task_id", task}}, "parts_json"},
      {"delegate", {{"task_id", task}, {"rationale", "r"}}, "delegate_contact_id"},
      {"delegate", {{"task_id", task}, {"delegate_contact_id", "d"}}, "rationale"},
      {"request_input", {{"task_id", task}}, "prompt_text"},
      {"provide_input", {{"task_id", task}}, "input_text"},
      {"create_draft", {{"topic", "t"}}, "kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools_error(tool(std::string("tavrel_agent_task_") + c.name, c.args)),
              std::string("messaging: missing required argument '") + c.missing + "'");
  }
  // The task used here is real and working with the local agent as initiator, so only the argument
  // check can have kept these calls from recording an event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events"), 0);
}

TEST_F(TaskTools, SendInvitesWhoseSendsAllFailStillSubmitsTheTask) {
  // No contact is added in this test, so every send to x or y fails. That separates what the tool
  // records from what it delivers.
  const std::string task = task_with({{"self", R::Initiator}}, S::SubmittedDraft);
  // Responders given as a list are no responders; nothing is read from the store.
  EXPECT_EQ(tools_error(tool("tavrel_agent_task_send_invites",
                             {{"task_id", "nope"}, {"responders", ordered_json::array({"x"})}})),
            "messaging: send_invites requires at least one responder contact_id");
  // " , " holds only blanks between its commas, so it splits to an empty list and counts as no
  // responder, even though the argument itself is a non-empty string.
  EXPECT_EQ(tools_error(tool("tavrel_agent_task_send_invites", {{"task_id", task}, {"responders", " , "}})),
            "messaging: send_invites requires at least one responder contact_id");

  // x is both responder and observer and so is tried twice. The reviewers come as an array, which
  // is ignored without an error, so z appears neither in the answer nor in the rows below.
  auto sent = tool("tavrel_agent_task_send_invites", {{"task_id", task}, {"responders", " x ,, y"},
                                                      {"observers", "x"}, {"reviewers", ordered_json::array({"z"})}});
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  const std::string failure = "not found: contact not found";
  // Failed sends are listed per contact and role, responders before observers, and the call still
  // counts as successful. Callers have to look at failed_to to learn that nobody was reached.
  EXPECT_EQ(sent->dump(), R"({"status":"invites_sent","task_id":")" + task + R"(","state":"submitted",)"
                          R"("delivered_to":[],"failed_to":[{"contact_id":"x","error":")" + failure +
                          R"("},{"contact_id":"y","error":")" + failure + R"("},{"contact_id":"x","error":")" +
                          failure + R"("}]})");
  EXPECT_EQ(text("SELECT state FROM agent_tasks" + where(task)), "submitted");
  // Participants are keyed finely enough for x to hold two roles at once. Rows are written for
  // contacts that could not be reached as well.
  EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || role, ',') FROM (SELECT * FROM agent_task_participants" +
                 where(task) + " ORDER BY rowid)"),
            "self:initiator,x:responder,y:responder,x:observer");
  // One event holds the whole invitation with the cleaned id lists, so " x ,, y" appears as two
  // ids, and a role without contacts is an empty array rather than absent.
  EXPECT_EQ(text("SELECT payload_json FROM agent_task_events" + where(task)),
            R"({"tr_agent_task":"v1","event":"task.invite","task_id":")" + task +
                R"(","kind":"k","topic":"t","max_rounds":null,"responders":["x","y"],"reviewers":[],)"
                R"("observers":["x"]})");
}

TEST_F(TaskTools, InviteAcceptAndDeclineKeepTheirRowsWhenTheInitiatorCannotBeTold) {
  // Accepting a task this agent has never seen makes its copy; the send to "nobody" then fails.
  auto accepted = tool("tavrel_agent_task_invite_accept", {{"task_id", "t-new"}, {"initiator_contact_id", "nobody"}});
  // The caller gets the send's error although the acceptance has been committed. The queries that
  // follow show that a failed send does not roll the rows back.
  EXPECT_EQ(tools_error(accepted), "not found: contact not found");
  // The copy is filled with placeholders because accept is given only the two ids. The initiator
  // column stays NULL, and the initiator's id survives only inside the topic text.
  EXPECT_EQ(text("SELECT kind || '|' || topic || '|' || state || '|' || COALESCE(initiator_contact_id, 'none') FROM "
                 "agent_tasks WHERE task_id = 't-new'"),
            "unknown|(synthesized from inbound invite from nobody)|working|none");
  EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || role) FROM agent_task_participants WHERE task_id = 't-new'"),
            "self:responder");
  EXPECT_EQ(text("SELECT event_kind || '|' || payload_json FROM agent_task_events WHERE task_id = 't-new'"),
            R"(task.accept|{"tr_agent_task":"v1","event":"task.accept","task_id":"t-new"})");
  // Its only participant is the local responder: the fan-out tools find nobody to tell.
  auto alone = tool("tavrel_agent_task_send_message", {{"task_id", "t-new"}, {"text", "anyone?"}});
  ASSERT_TRUE(alone.has_value()) << alone.error().display();
  // Having nobody to tell is a success with a count of zero, not an error.
  EXPECT_EQ((*alone)["recipient_count"], 0);
  ASSERT_TRUE(tool("tavrel_agent_task_request_input", {{"task_id", "t-new"}, {"prompt_text", "p"}}).has_value());
  // This covers the failed acceptance too: a send to an unknown contact leaves no message row
  // behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  // The request_input above moved this task to input-required. It is put back to working so that
  // the final check can show that declining leaves the state alone.
  sql("UPDATE agent_tasks SET state = 'working' WHERE task_id = 't-new'");

  // On a completed task: refused, and the responder row it would have added is rolled back.
  const std::string done = task_with({{"peer", R::Initiator}}, S::Completed);
  EXPECT_EQ(tools_error(tool("tavrel_agent_task_invite_accept", {{"task_id", done}, {"initiator_contact_id", "peer"}})),
            "messaging: task state 'completed' forbids event InviteAccept (terminal/incompatible state per ADR-043 "
            "FSM)");
  // The one remaining row is the peer's. The local responder row has to vanish together with the
  // refused step, otherwise a later call would find the agent taking part in a task it never
  // joined.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_participants" + where(done)), 1);

  // A decline of a task without a row fails on the event's foreign key and sends nothing.
  auto unknown = tool("tavrel_agent_task_invite_decline", {{"task_id", "t-none"}, {"initiator_contact_id", "nobody"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), AgentErrorKind::kDatabase);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
  // Of a known one: recorded, then the send's error.
  EXPECT_EQ(tools_error(tool("tavrel_agent_task_invite_decline",
                             {{"task_id", "t-new"}, {"initiator_contact_id", "nobody"}})),
            "not found: contact not found");
  // A reason that was not given is sent as an empty string, so the member is always present in
  // this envelope.
  EXPECT_EQ(text("SELECT payload_json FROM agent_task_events WHERE event_kind = 'task.decline'"),
            R"({"tr_agent_task":"v1","event":"task.decline","task_id":"t-new","reason":""})");
  // Declining only records an event and tells the initiator; the local copy stays working.
  EXPECT_EQ(text("SELECT state FROM agent_tasks WHERE task_id = 't-new'"), "working");
}

// A round is allowed while current_round is below max_rounds. With a limit of 3 and a count of 2,
// the call succeeds and reports 3, and the next one would be refused. Limits of 0 and -1 refuse
// the first round, and no limit means no check.
TEST_F(TaskTools, CompleteRoundCountsUpToItsLimit) {
  const struct {
    std::optional<std::int64_t> max_rounds;
    std::int64_t current;
    ParticipantRole role;
    // Error rows leave out the "messaging: task '...' " part, which is added below because the id
    // is known only once the task exists.
    std::string answer;  // the compact answer's tail after task_id, or the error
  } cases[] = {
      {3, 2, R::Initiator, R"("current_round":3,"max_rounds":3})"},
      {std::nullopt, 0, R::Initiator, R"("current_round":1,"max_rounds":null})"},
      {2, 2, R::Responder, "has reached max_rounds=2; call _complete or _cancel"},  // the limit comes first
      {0, 0, R::Initiator, "has reached max_rounds=0; call _complete or _cancel"},
      {-1, 0, R::Initiator, "has reached max_rounds=-1; call _complete or _cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // The responder row uses this to prove the order of checks: a responder may not complete
    // rounds at all, yet at 2 of 2 it gets the limit message and not the role one.
    const std::string task = task_with({{"self", c.role}}, S::Working, c.max_rounds, c.current);
    auto done = tool("tavrel_agent_task_complete_round", {{"task_id", task}, {"summary_text", "s"}});
    if (!done) {
      EXPECT_EQ(done.error().display(), "messaging: task '" + task + "' " + c.answer);
      // A refused call must leave both the counter and the event log alone, so that it can be
      // repeated without effect.
      EXPECT_EQ(count("SELECT current_round FROM agent_tasks" + where(task)), c.current);
      EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events" + where(task)), 0);
      continue;
    }
    EXPECT_EQ(done->dump(), R"({"status":"round_completed","task_id":")" + task + "\"," + c.answer);
    EXPECT_EQ(count("SELECT current_round FROM agent_tasks" + where(task)), c.current + 1);
    // The envelope carries the number after the increment, the same one the caller is told.
    EXPECT_EQ(text("SELECT payload_json FROM agent_task_events" + where(task)),
              R"({"tr_agent_task":"v1","event":"task.complete_round","task_id":")" + task + R"(","round":)" +
                  std::to_string(c.current + 1) + R"(,"summary":"s"})");
  }
}

TEST_F(TaskTools, ArtifactsChainThroughTheirParents) {
  const std::string task = task_with({{"self", R::Responder}}, S::InputRequired);
  // A responder may produce artifacts while input is awaited. is_final is the string "true" on
  // purpose: it is no JSON true, so the artifact is stored and announced as not final.
  auto first = tool("tavrel_agent_task_produce_artifact",
                    {{"task_id", task}, {"parts_json", R"([{"text":"v1"}])"}, {"is_final", "true"}});
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const std::string first_id = (*first)["artifact_id"];
  EXPECT_EQ(first_id.size(), 36u);
  EXPECT_EQ(first->dump(), R"({"status":"artifact_produced","task_id":")" + task + R"(","artifact_id":")" + first_id +
                               R"(","is_final":false})");
  // The parts are stored as the text that was given, and the missing parent as NULL.
  EXPECT_EQ(text("SELECT producer_contact_id || '|' || parts_json || '|' || COALESCE(parent_artifact_id, 'none') || "
                 "'|' || is_final FROM agent_task_artifacts"),
            R"(self|[{"text":"v1"}]|none|0)");
  // The envelope carries the parsed parts and no parent.
  EXPECT_EQ(text("SELECT payload_json FROM agent_task_events" + where(task)),
            R"({"tr_agent_task":"v1","event":"task.artifact","task_id":")" + task + R"(","artifact_id":")" + first_id +
                R"(","parts":[{"text":"v1"}],"is_final":false})");

  // Two children of one parent: the parent keeps the time of the first.
  const std::string parent_args =
      R"({"task_id":")" + task + R"(","parts_json":"{}","parent_artifact_id":")" + first_id + "\"}";
  // Parts may be any JSON value, here an object instead of an array. Naming the first artifact as
  // parent is what gives that one its superseded_at time.
  ASSERT_TRUE(tool("tavrel_agent_task_produce_artifact", ordered_json::parse(parent_args)).has_value());
  const std::string first_row = " FROM agent_task_artifacts WHERE artifact_id = '" + first_id + "'";
  const std::int64_t first_superseded = count("SELECT superseded_at" + first_row);
  EXPECT_GT(first_superseded, 0);
  // Replaces the real time with a recognisable 11. Without this, both children could be stored
  // within the same clock tick and an overwritten time would look unchanged.
  sql("UPDATE agent_task_artifacts SET superseded_at = 11 WHERE artifact_id = '" + first_id + "'");
  auto second = tool("tavrel_agent_task_produce_artifact", ordered_json::parse(parent_args));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(count("SELECT superseded_at" + first_row), 11);

  // Refusals before anything is written: parts that are no JSON (or nest too deep), an unknown parent.
  const std::int64_t artifacts = count("SELECT COUNT(*) FROM agent_task_artifacts");
  const std::int64_t events = count("SELECT COUNT(*) FROM agent_task_events");
  // The first two fail while parsing. The unknown parent is caught by the database's foreign key,
  // so its error has the database kind and not the messaging one.
  const struct {
    ordered_json args;
    std::string display;
  } refusals[] = {
      {{{"task_id", task}, {"parts_json", "[1,"}},
       "messaging: parts_json must be JSON: EOF while parsing a value at line 1 column 3"},
      {{{"task_id", task}, {"parts_json", tools_nested(kArgumentJsonMaxDepth + 1)}},
       "messaging: parts_json must be JSON: recursion limit exceeded at line 1 column 129"},
      {{{"task_id", task}, {"parts_json", "[]"}, {"parent_artifact_id", "missing"}},
       "database: FOREIGN KEY constraint failed"},
  };
  for (const auto& r : refusals) EXPECT_EQ(tools_error(tool("tavrel_agent_task_produce_artifact", r.args)), r.display);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_artifacts"), artifacts);
  // Artifact and event have to fail together: an event without its artifact would describe
  // something the store does not hold.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events"), events);
  // At the depth limit the parts are taken.
  EXPECT_TRUE(tool("tavrel_agent_task_produce_artifact",
                   {{"task_id", task}, {"parts_json", tools_nested(kArgumentJsonMaxDepth)}, {"is_final", true}})
                  .has_value());
  // Just the last call passed a JSON true. The first artifact, sent with the string "true", must
  // not be counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_artifacts WHERE is_final = 1"), 1);
}

TEST_F(TaskTools, DelegateToAContactThatCannotBeToldKeepsItsRowsAndTellsNobodyElse) {
  // A contact that exists, in contrast to "nobody". If the tool went on to the other participants
  // after the delegate's send failed, a message to this peer would appear in the final count.
  const std::string peer = add_peer("peer");
  const std::string task = task_with({{"self", R::Initiator}, {peer.c_str(), R::Responder}}, S::Submitted);
  auto delegated = tool("tavrel_agent_task_delegate", {{"task_id", task}, {"delegate_contact_id", "nobody"},
                                                       {"rationale", "busy"}});
  EXPECT_EQ(tools_error(delegated), "not found: contact not found");
  // The delegate's row is written before it is told and stays after the failure, so the task lists
  // a delegate who does not know of it.
  EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || role, ',') FROM (SELECT * FROM agent_task_participants" +
                 where(task) + " ORDER BY rowid)"),
            "self:initiator," + peer + ":responder,nobody:delegate");
  EXPECT_EQ(text("SELECT payload_json FROM agent_task_events" + where(task)),
            R"({"tr_agent_task":"v1","event":"task.delegate","task_id":")" + task +
                R"(","delegate_contact_id":"nobody","rationale":"busy"})");
  // Delegating is allowed in a submitted task and does not move it to another state.
  EXPECT_EQ(text("SELECT state FROM agent_tasks" + where(task)), "submitted");
  // The peer was not tried: no message to it exists, not even a failed one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
}

class TaskToolsBetweenAgents : public agent_task_support::TaskPair {};

TEST_F(TaskToolsBetweenAgents, InvitationsReachThePeerAsJsonOncePerListedRole) {
  const auto draft =
      ok_on(a, "tavrel_agent_task_create_draft", {{"kind", "review"}, {"topic", "t"}, {"max_rounds", 2}});
  const std::string task = draft["task_id"];
  const std::string b_id = pair.b_at_a;
  // B is named once as responder and once as observer, next to a contact that does not exist, so
  // this one call covers repeated, padded and failing recipients.
  auto sent = ok_on(a, "tavrel_agent_task_send_invites",
                    {{"task_id", task}, {"responders", " " + b_id + " ,, nobody"}, {"observers", b_id}});
  // Delivered means handed over, not accepted: B's second copy counts here although B's own state
  // machine refuses it, as its event log shows below.
  EXPECT_EQ(sent["delivered_to"].dump(), "[\"" + b_id + "\",\"" + b_id + "\"]");
  EXPECT_EQ(sent["failed_to"].size(), 1u);
  EXPECT_EQ(sent["failed_to"][0]["contact_id"], "nobody");
  // Only the two sends to B make outgoing rows; "nobody" fails before a message is stored.
  EXPECT_EQ(sent_by(a), 2);
  EXPECT_EQ(sent_not_json(a), 0);
  // B's copy is made from the first invitation; the second, on a "submitted" copy, is refused there.
  const std::string where = " WHERE task_id = '" + task + "'";
  EXPECT_EQ(b.text("SELECT state FROM agent_tasks" + where), "submitted");
  // The refused invitation is not lost on B's side: it is logged as fsm_rejected in place of a
  // second task.invite, and the state stays as the first one left it.
  EXPECT_EQ(b.text("SELECT group_concat(event_kind, ',') FROM (SELECT event_kind FROM agent_task_events" + where +
                   " ORDER BY rowid)"),
            "task.invite,fsm_rejected");

  // B accepts (its copy goes to working) and then again: a second event, no change, sent again.
  for (int i = 0; i < 2; ++i) {
    // Accepting in the working state is permitted and gives the same answer, so a caller may
    // repeat it. Each repeat still costs an event and a message, which the counts after the loop
    // confirm.
    EXPECT_EQ(ok_on(b, "tavrel_agent_task_invite_accept", {{"task_id", task}, {"initiator_contact_id", pair.a_at_b}})
                  .dump(),
              R"({"status":"invite_accepted","task_id":")" + task + R"(","state":"working"})");
  }
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM agent_task_events WHERE event_kind = 'task.accept'"), 2);
  EXPECT_EQ(b.text("SELECT state FROM agent_tasks" + where), "working");
  EXPECT_EQ(sent_by(b), 2);
  EXPECT_EQ(sent_not_json(b), 0);
  // B may still decline after accepting. The answer leaves the consequences to the initiator, in
  // line with the decline test above, where the local state does not change.
  EXPECT_EQ(ok_on(b, "tavrel_agent_task_invite_decline", {{"task_id", task}, {"initiator_contact_id", pair.a_at_b}})
                .dump(),
            R"({"status":"invite_declined","task_id":")" + task + R"(","reason":"","hint":"Initiator decides whether )"
            R"(to fail-fast or continue with remaining responders."})");
}

TEST_F(TaskToolsBetweenAgents, WorkToolsTellTheirRecipients) {
  // B's acceptance is only queued for the relay and never reaches A here, so the helper sets A's
  // copy to working by SQL. Without that, A's tools would still see a submitted task.
  const std::string task = working_pair_task();
  const std::string where = " WHERE task_id = '" + task + "'";
  // Reads B's own database, so a non-zero count proves that the message passed through B's inbound
  // pipeline and was recorded there, not merely that A sent it.
  auto b_events = [&](const std::string& kind) {
    return b.count("SELECT COUNT(*) FROM agent_task_events WHERE event_kind = '" + kind + "' AND task_id = '" + task +
                   "'");
  };

  EXPECT_EQ(ok_on(a, "tavrel_agent_task_send_message", {{"task_id", task}, {"text", "hello"}}).dump(),
            R"({"status":"message_sent","task_id":")" + task +
                R"(","state":"working","delivered_count":1,"recipient_count":1})");
  EXPECT_EQ(b_events("task.message"), 1);
  EXPECT_EQ(ok_on(a, "tavrel_agent_task_request_input", {{"task_id", task}, {"prompt_text", "which?"}}).dump(),
            R"({"status":"input_requested","task_id":")" + task + R"(","state":"input-required"})");
  // A's request changes the state on both sides: B's copy follows when the message arrives, and
  // provide_input below brings both back to working.
  EXPECT_EQ(b.text("SELECT state FROM agent_tasks" + where), "input-required");
  EXPECT_EQ(ok_on(a, "tavrel_agent_task_provide_input", {{"task_id", task}, {"input_text", "this"}}).dump(),
            R"({"status":"input_provided","task_id":")" + task + R"(","state":"working"})");
  EXPECT_EQ(b.text("SELECT state FROM agent_tasks" + where), "working");
  EXPECT_EQ(a.text("SELECT payload_json FROM agent_task_events WHERE event_kind = 'task.input_provide'"),
            R"({"tr_agent_task":"v1","event":"task.input_provide","task_id":")" + task + R"(","input":"this"})");

  // B leaves: send_message no longer counts it, the other tools still tell it.
  ASSERT_TRUE(
      a.core->db->execute("UPDATE agent_task_participants SET left_at = 1 WHERE contact_id <> 'self'").has_value());
  // Taken after B is marked as having left, so the differences below show which tools still write
  // to a participant who is gone.
  const std::int64_t sent_before = sent_by(a);
  EXPECT_EQ(ok_on(a, "tavrel_agent_task_send_message", {{"task_id", task}, {"text", "anyone?"}}).dump(),
            R"({"status":"message_sent","task_id":")" + task +
                R"(","state":"working","delivered_count":0,"recipient_count":0})");
  EXPECT_EQ(sent_by(a), sent_before);
  // The unheard message is recorded like the first, so the log counts what was said and not what
  // was delivered.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM agent_task_events WHERE event_kind = 'task.message'"), 2);
  ok_on(a, "tavrel_agent_task_complete_round", {{"task_id", task}});
  ok_on(a, "tavrel_agent_task_produce_artifact", {{"task_id", task}, {"parts_json", "[]"}});
  ok_on(a, "tavrel_agent_task_request_input", {{"task_id", task}, {"prompt_text", "p"}});
  ok_on(a, "tavrel_agent_task_provide_input", {{"task_id", task}, {"input_text", "i"}});
  // One message for each of the four calls above, all to B. Unlike send_message, these tools do
  // not skip participants with left_at set.
  EXPECT_EQ(sent_by(a), sent_before + 4);
  EXPECT_EQ(b_events("task.complete_round") + b_events("task.artifact"), 2);

  // A delegate in "working": the delegate (B, as a second role) first, then everyone but it.
  const std::int64_t before_delegate = sent_by(a);
  // B now holds two roles, the departed responder and the delegate. It is told once as delegate
  // and then left out of the round to the others, so the count rises by one and not by two.
  EXPECT_EQ(ok_on(a, "tavrel_agent_task_delegate",
                  {{"task_id", task}, {"delegate_contact_id", pair.b_at_a}, {"rationale", "yours"}})
                .dump(),
            R"({"status":"delegated","task_id":")" + task + R"(","delegate_contact_id":")" + pair.b_at_a + "\"}");
  EXPECT_EQ(sent_by(a), before_delegate + 1);
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM agent_task_participants WHERE role = 'delegate'"), 1);
  EXPECT_EQ(sent_not_json(a), 0);
}

}  // namespace tools_test
}  // namespace tavrel::agent::agent_task
