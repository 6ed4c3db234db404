// Incoming agent-task messages applied to the task tables of a real SQLCipher file: marker
// stripping, the envelope checks, the invitation bootstrap, recording once per message, refusals and
// dead letters, and the debug text the installed applier answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/store.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/agent_task/task_core.hpp"

namespace tavrel::agent::agent_task {
namespace inbound_test {

constexpr std::string_view kBegin = "--- BEGIN RECEIVED MESSAGE ---";
constexpr std::string_view kEnd = "--- END RECEIVED MESSAGE ---";

// Builds the JSON by hand so that the member order and spacing are fixed and payloads can be
// compared byte for byte. Values go in unescaped, and extra must bring its own leading comma.
std::string envelope(const std::string& event, const std::string& task_id, const std::string& extra = "") {
  return R"({"tr_agent_task":"v1","event":")" + event + R"(","task_id":")" + task_id + "\"" + extra + "}";
}

// Trimming happens only when a BEGIN marker was found; text without one comes back exactly as
// given, spaces included. The END marker matters only after a BEGIN, and a missing END means the
// block runs to the end of the text. A lone BEGIN therefore gives an empty string.
TEST(StripMarkers, UnwrapsTheFirstReceivedBlock) {
  const std::string env = envelope("task.message", "t1");
  struct Case {
    std::string text;
    std::string stripped;
  };
  const Case cases[] = {
      {std::string(kBegin) + "\n\n  " + env + " \n\n" + std::string(kEnd) + "\ntrailer", env},
      // No END marker: the rest of the text, trimmed.
      {"head " + std::string(kBegin) + "\t" + env + "\n", env},
      // Unicode white space (ideographic space, no-break space) is trimmed too.
      {std::string(kBegin) + "\u3000\u00a0" + env + "\u2028" + std::string(kEnd), env},
      // Only the END marker: untouched, untrimmed.
      {"  " + env + std::string(kEnd) + "  ", "  " + env + std::string(kEnd) + "  "},
      {"  plain  ", "  plain  "},
      // The first BEGIN counts; a second one stays in the text.
      {std::string(kBegin) + "a" + std::string(kBegin) + "b" + std::string(kEnd), "a" + std::string(kBegin) + "b"},
      {std::string(kBegin), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_received_markers(c.text), c.stripped) << c.text;
}

std::string debug_of(const ApplyOutcome& outcome) { return apply_outcome_debug(outcome); }
// Folds the error case into the same text form, so a test that expects an outcome but meets an
// error fails with the error's message instead of reading a value that isn't there.
std::string debug_of(const Result<ApplyOutcome>& outcome) {
  return outcome ? apply_outcome_debug(*outcome) : "error: " + outcome.error().display();
}

// The peer is made a participant by own_task() or by sending an invitation. The stranger is a
// known contact that is put into no task, which separates an unknown sender from one that merely
// doesn't take part.
class ApplyEvent : public agent_task_support::TaskCore {
 protected:
  ApplyEvent() : peer_(add_peer("peer")), stranger_(add_peer("stranger")) {}

  Result<ApplyOutcome> apply(const std::string& sender, const std::string& message_id, const std::string& body) {
    return run(apply_event(db(), clock_, sender, message_id, body));
  }
  // A task this agent initiated and sent out: "submitted", the peer invited as responder.
  std::string own_task(AgentTaskState state = AgentTaskState::Submitted) {
    // The state is set directly, so a test can start from working without replaying an invitation
    // and its acceptance, and the event table starts empty for this task.
    auto id = locked([&](Connection& c) -> Result<std::string> {
      auto task = insert_agent_task(c, clock_, "review", "t", std::nullopt, std::nullopt, "{}");
      if (!task) return task;
      if (auto s = set_agent_task_state(c, clock_, *task, state); !s) return fail(s.error());
      if (auto p = insert_participant(c, clock_, *task, "self", ParticipantRole::Initiator); !p) return fail(p.error());
      if (auto p = insert_participant(c, clock_, *task, peer_, ParticipantRole::Responder); !p) return fail(p.error());
      return task;
    });
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }
  std::int64_t events(const std::string& where) {
    return count("SELECT COUNT(*) FROM agent_task_events WHERE " + where);
  }
  std::string state_of(const std::string& task) {
    return text("SELECT state FROM agent_tasks WHERE task_id = '" + task + "'");
  }
  // The sum over the three tables grows when a row is added to one of them, so equal values before
  // and after show that no row was added. It counts rows only: an update in place doesn't change
  // it.
  std::int64_t rows_written() {
    return count("SELECT (SELECT COUNT(*) FROM agent_tasks) + (SELECT COUNT(*) FROM agent_task_events) + "
                 "(SELECT COUNT(*) FROM agent_task_participants)");
  }

  std::string peer_;
  std::string stranger_;
};

// These texts end in an error, not in an outcome such as a dead letter, and the failure comes
// before the database is written.
TEST_F(ApplyEvent, TextsThatAreNoValidEnvelopeWriteNothing) {
  // The task really exists and the peer takes part in it, so the refusals below can come only from
  // the text of the envelope and not from an unknown task.
  const std::string task = own_task();
  const std::int64_t before = rows_written();
  const std::string prefix = "messaging: tr_agent_task v1 envelope parse failed: ";
  struct Case {
    std::string body;
    std::string display_start;
  };
  const Case cases[] = {
      {"not json", prefix + "JSON deserialize failed: "},
      {R"({"tr_agent_task":"v2","event":"task.message","task_id":")" + task + "\"}",
       prefix + "tr_agent_task envelope discriminator must be 'v1'; got 'v2'"},
      {envelope("task.ping", task), prefix + "ACP event-intent gate rejected envelope: "},
      {envelope("task.create_draft", task), prefix + "ACP event-intent gate rejected envelope: "},
      // The END marker alone is not unwrapped: the reader sees it as part of the text.
      {envelope("task.message", task) + "\n" + std::string(kEnd), prefix + "JSON deserialize failed: "},
  };
  for (const auto& c : cases) {
    auto outcome = apply(peer_, "m-bad", c.body);
    ASSERT_FALSE(outcome.has_value()) << c.body;
    EXPECT_EQ(outcome.error().kind(), AgentErrorKind::kMessaging);
    // rfind with position 0 is a starts-with test. Only the start is compared because the rest is
    // the parser's own detail, which differs from case to case.
    EXPECT_EQ(outcome.error().display().rfind(c.display_start, 0), 0u) << outcome.error().display();
  }
  // For the wrong version the whole message is known, so it is compared in full, with nothing
  // allowed after it.
  auto v2 = apply(peer_, "m-v2", cases[1].body);
  EXPECT_EQ(v2.error().display(), cases[1].display_start);
  EXPECT_EQ(rows_written(), before);
}

// Invitations for tasks this agent does not hold: the local copy and its two participants, or a
// dead letter that writes nothing.
TEST_F(ApplyEvent, InvitationsBootstrapTheLocalCopyFromTheirTerms) {
  struct Case {
    std::string sla_terms;  // the member's JSON text, or empty for none
    std::string kind;       // empty: dead-lettered
    std::string topic;
    std::int64_t max_rounds;  // -1: NULL
    std::string local_role;
  };
  // Unusable terms fall back one by one instead of refusing the invitation. A limit counts only as
  // an integer that fits 64 signed bits: 2.5, the string "3" and 9223372036854775808 all give
  // NULL, while 9223372036854775807, one less, is kept. The recipient_role member is stricter: a
  // string that can't be accepted dead-letters the invitation. The scan of participants skips
  // entries for other contacts, unknown roles, bare strings and entries without a role.
  const Case cases[] = {
      {"", "debate", "(inbound invite)", -1, "responder"},
      {R"("not an object")", "debate", "(inbound invite)", -1, "responder"},
      {R"({"kind":"review","topic":"the plan","max_rounds":3,"deadline_at":1790000000,"recipient_role":"reviewer"})",
       "review", "the plan", 3, "reviewer"},
      {R"({"kind":7,"max_rounds":2.5})", "debate", "(inbound invite)", -1, "responder"},
      {R"({"max_rounds":"3"})", "debate", "(inbound invite)", -1, "responder"},
      {R"({"max_rounds":9223372036854775808})", "debate", "(inbound invite)", -1, "responder"},
      {R"({"max_rounds":9223372036854775807})", "debate", "(inbound invite)", 9223372036854775807, "responder"},
      {R"({"recipient_role":"initiator"})", "", "", 0, ""},
      {R"({"recipient_role":"Reviewer"})", "", "", 0, ""},
      // A recipient_role that is no string is passed over; the participants entry decides.
      {R"({"recipient_role":3,"participants":[{"contact_id":"self","role":"observer"}]})", "debate",
       "(inbound invite)", -1, "observer"},
      {R"({"participants":[{"contact_id":"x","role":"reviewer"},{"contact_id":"self","role":"Owner"},"self",)"
       R"({"contact_id":"self"},{"contact_id":"self","role":"initiator"}]})",
       "debate", "(inbound invite)", -1, "initiator"},
      {R"({"participants":{"contact_id":"self","role":"delegate"}})", "debate", "(inbound invite)", -1, "responder"},
  };
  // Must be in place before the first message is applied, since the two warnings checked after the
  // loop are raised inside it.
  base::log::ScopedCapture capture("tavrel_agent::agent_task::inbound=warn");
  int n = 0;
  for (const auto& c : cases) {
    const std::string task = "task-" + std::to_string(n);
    // Task and message share the case's position: the increment happens here, after the task name
    // has been built from the same number.
    const std::string message = "m-invite-" + std::to_string(n++);
    const std::string body = envelope("task.invite", task, c.sla_terms.empty() ? "" : ",\"sla_terms\":" + c.sla_terms);
    // Wrapped as a host shows a received message: the recorded payload is the inner text.
    auto outcome = apply(peer_, message, std::string(kBegin) + "\n\n" + body + "\n\n" + std::string(kEnd));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const std::string where = "task_id = '" + task + "'";
    // A rejected invitation leaves no task row. The loop then skips the remaining checks, which
    // all read the row that an accepted one creates.
    if (c.kind.empty()) {
      EXPECT_EQ(debug_of(outcome), debug_of(ApplyOutcome(ApplyDeadLettered{task, "task.invite", "invite recipient_role rejected"})));
      EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE " + where), 0) << c.sla_terms;
      continue;
    }
    EXPECT_EQ(debug_of(outcome), debug_of(ApplyOutcome(ApplyBootstrappedFromInvite{task}))) << c.sla_terms;
    // COALESCE is needed because joining a NULL with || makes the whole text NULL, so a missing
    // limit is shown as -1. The new copy starts in submitted at round 0, with the sender as its
    // initiator.
    EXPECT_EQ(text("SELECT kind || '|' || topic || '|' || state || '|' || current_round || '|' || "
                   "COALESCE(max_rounds, -1) || '|' || initiator_contact_id FROM agent_tasks WHERE " + where),
              c.kind + "|" + c.topic + "|submitted|0|" + std::to_string(c.max_rounds) + "|" + peer_)
        << c.sla_terms;
    // The sender is always entered as initiator, whatever the terms say; they decide the role of
    // self alone.
    EXPECT_EQ(text("SELECT group_concat(contact_id || ':' || role, ',') FROM agent_task_participants WHERE " + where),
              peer_ + ":initiator,self:" + c.local_role)
        << c.sla_terms;
    // The payload is the envelope text itself, without markers and surrounding blank lines and
    // without being written anew, so it equals the body byte for byte.
    EXPECT_EQ(text("SELECT event_kind || '|' || actor_contact_id || '|' || source_message_id || '|' || payload_json "
                   "FROM agent_task_events WHERE " + where),
              "task.invite|" + peer_ + "|" + message + "|" + body);
  }
  // Both refusals give the caller the same general reason; the log is where they differ. The two
  // entries come in table order, the initiator case before the misspelled Reviewer.
  const auto refused = capture.events_with_message("B1a: invite recipient_role rejected; dead-letter");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].field("reason"), "recipient_role=initiator is invalid (peer cannot assign initiator)");
  EXPECT_EQ(refused[1].field("reason"), "recipient_role value is not a known role literal");
  // The 8 is the zero-based position of the Reviewer case, so adding a case ahead of it in the
  // table changes the id expected here.
  EXPECT_EQ(refused[1].field("msg_id_hex"), "m-invite-8");
}

TEST_F(ApplyEvent, EventsAreRecordedOncePerMessageAndMoveTheTask) {
  const std::string task = own_task();
  auto accept = apply(peer_, "m1", envelope("task.accept", task));
  ASSERT_TRUE(accept.has_value());
  // The event id is made during the call, so the test reads it back from the row and then checks
  // that the outcome names that same row.
  const std::string event_id = text("SELECT event_id FROM agent_task_events WHERE source_message_id = 'm1'");
  EXPECT_EQ(debug_of(accept), debug_of(ApplyOutcome(ApplyApplied{task, event_id, AgentTaskState::Working})));
  EXPECT_EQ(state_of(task), "working");

  // The same message again: nothing new.
  EXPECT_EQ(debug_of(apply(peer_, "m1", envelope("task.accept", task))), debug_of(ApplyOutcome(ApplyIdempotentDuplicate{task})));
  // The state machine would allow a second accept in working and leave the state as it is. The
  // duplicate answer therefore comes from the message id, not from a refusal.
  EXPECT_EQ(events("source_message_id = 'm1'"), 1);

  // Events that exist only as rows: an artifact adds no artifact, a delegation no participant.
  auto message = apply(peer_, "m2", envelope("task.message", task, R"(,"text":"hi")"));
  ASSERT_TRUE(message.has_value());
  // No value means the event was allowed without moving the task, as opposed to a new state equal
  // to the old one.
  EXPECT_EQ(std::get<ApplyApplied>(*message).new_state, std::nullopt);
  ASSERT_TRUE(apply(peer_, "m3", envelope("task.artifact", task, R"(,"parts":[1])")).has_value());
  // An inbound artifact is kept as an event row with its payload; the artifacts table stays empty.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_artifacts"), 0);
  EXPECT_EQ(events("source_message_id IN ('m2', 'm3')"), 2);
  // The input road, both ways, through the responder.
  EXPECT_EQ(std::get<ApplyApplied>(apply(peer_, "m4", envelope("task.input_request", task)).value()).new_state,
            AgentTaskState::InputRequired);
  // Depends on the m4 step before it: input may be provided only in input-required, so the two
  // messages can't change places. The task ends where the pair began, in working.
  EXPECT_EQ(std::get<ApplyApplied>(apply(peer_, "m5", envelope("task.input_provide", task)).value()).new_state,
            AgentTaskState::Working);
  EXPECT_EQ(state_of(task), "working");
}

// Three kinds of refusal with different traces: a forbidden step and a foreign sender leave a row
// on the known task, while an unknown task leaves none.
TEST_F(ApplyEvent, RefusedAndForeignEventsLeaveOneDeadLetterRow) {
  const std::string task = own_task(AgentTaskState::Working);
  base::log::ScopedCapture capture("tavrel_agent::agent_task::inbound=warn");

  // A responder may not complete the task.
  const std::string refusal = "role 'responder' is not authorized to emit Complete (per ADR-043 multi-agent FSM matrix)";
  // The second delivery gets the same refusal again and not the duplicate answer, so a sender that
  // repeats a refused message sees the same reason each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(debug_of(apply(peer_, "m-complete", envelope("task.complete", task))),
              debug_of(ApplyOutcome(ApplyFsmRejected{task, "task.complete", refusal})));
  }
  // The row keeps the refusal under its own event kind, with the original wire event inside the
  // payload. The text that was sent is not stored.
  EXPECT_EQ(text("SELECT event_kind || '|' || actor_contact_id || '|' || payload_json FROM agent_task_events WHERE "
                 "source_message_id = 'm-complete'"),
            "fsm_rejected|" + peer_ + R"(|{"kind":"agent_task_fsm_rejected","wire_event":"task.complete","reason":")" +
                refusal + "\"}");
  // Complete would have closed a working task, so the unchanged state shows that the refusal came
  // before the update.
  EXPECT_EQ(state_of(task), "working");

  // A contact that holds no row in the task.
  for (int i = 0; i < 2; ++i) {
    // The message would be allowed for any participant but an observer in working; only the
    // missing participant row stops it.
    EXPECT_EQ(debug_of(apply(stranger_, "m-foreign", envelope("task.message", task))),
              debug_of(ApplyOutcome(ApplyDeadLettered{task, "task.message", "sender is not a participant"})));
  }
  // A foreign sender is filed as unsupported, not as fsm_rejected: with no role in the task there
  // is nothing to ask the state machine.
  EXPECT_EQ(text("SELECT event_kind || '|' || payload_json FROM agent_task_events WHERE source_message_id = "
                 "'m-foreign'"),
            R"(unsupported|{"kind":"agent_task_dead_letter","wire_event":"task.message","reason":"sender is not a participant"})");

  // A task this agent does not hold: nothing may reference it, so nothing is written.
  const std::int64_t before = rows_written();
  // Event rows refer to a task row, so an insert for an unknown task would break the foreign key.
  // The outcome and a warning are all that remains.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(debug_of(apply(peer_, "m-unknown", envelope("task.accept", "no-such-task"))),
              debug_of(ApplyOutcome(ApplyDeadLettered{"no-such-task", "task.accept", "task_id not found locally"})));
  }
  EXPECT_EQ(rows_written(), before);
  const auto dropped = capture.events_with_message(
      "B1a: inbound tr_agent_task event references unknown local task; dropping (FK-safe dead-letter)");
  // Two warnings for two deliveries: with no stored row there is nothing by which the second could
  // be known as a repeat.
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].field("sender_contact_id"), peer_);
  EXPECT_EQ(dropped[0].field("wire_event"), "task.accept");

  // An invitation seen again finds its task: refused, and its row stays single.
  const std::string invite = envelope("task.invite", "fresh");
  EXPECT_EQ(debug_of(apply(peer_, "m-invite", invite)), debug_of(ApplyOutcome(ApplyBootstrappedFromInvite{"fresh"})));
  auto again = apply(peer_, "m-invite", invite);
  // The first delivery created the task in submitted, where the invite event is forbidden. The
  // repeat is thus refused by the state machine, and the refusal adds no second row under the
  // message id.
  EXPECT_TRUE(std::holds_alternative<ApplyFsmRejected>(again.value()));
  EXPECT_EQ(events("source_message_id = 'm-invite'"), 1);
}

// By inviting, the peer becomes the initiator of both tasks and may therefore complete rounds. The
// task without a limit serves as the control.
TEST_F(ApplyEvent, CompletedRoundsStopCountingAtTheLimit) {
  // The peer invites with a limit of two rounds and leads the task.
  const std::string limited = envelope("task.invite", "limited", R"(,"sla_terms":{"max_rounds":2})");
  ASSERT_TRUE(apply(peer_, "m-inv-1", limited).has_value());
  ASSERT_TRUE(apply(peer_, "m-inv-2", envelope("task.invite", "open")).has_value());
  std::int64_t second_round_at = 0;
  for (const std::string task : {"limited", "open"}) {
    // The acceptance takes the task from submitted to working, the only state in which a round may
    // be completed.
    ASSERT_TRUE(apply(peer_, "m-acc-" + task, envelope("task.accept", task)).has_value());
    for (int round = 0; round < 3; ++round) {
      // Moves the clock ahead of each round so that every round has its own time, which the last
      // check uses to tell which round last touched the row.
      advance_seconds(1);
      auto outcome = apply(peer_, "m-round-" + task + std::to_string(round), envelope("task.complete_round", task));
      ASSERT_TRUE(outcome.has_value());
      // Rounds over the limit also answer Applied. A peer's extra round is accepted and recorded;
      // it just doesn't count.
      EXPECT_TRUE(std::holds_alternative<ApplyApplied>(*outcome));
    }
    // The clock has moved three times since the acceptance. If that was at T, the rounds came at
    // T+1, T+2 and T+3, so now() - 1 is T+2, the time of the second round.
    if (task == "limited") second_round_at = now() - 1;
    // A replayed round counts nothing.
    EXPECT_EQ(debug_of(apply(peer_, "m-round-" + task + "0", envelope("task.complete_round", task))),
              debug_of(ApplyOutcome(ApplyIdempotentDuplicate{task})));
  }
  // Three rounds went to each task: the one limited to 2 stops there, and the open one reaches 3.
  // The replays sent in the loop add to neither.
  EXPECT_EQ(count("SELECT current_round FROM agent_tasks WHERE task_id = 'limited'"), 2);
  EXPECT_EQ(count("SELECT current_round FROM agent_tasks WHERE task_id = 'open'"), 3);
  EXPECT_EQ(events("event_kind = 'task.complete_round' AND task_id = 'limited'"), 3);
  // The round at the limit was recorded but did not touch the row.
  EXPECT_EQ(count("SELECT updated_at FROM agent_tasks WHERE task_id = 'limited'"), second_round_at);
}

// The applier hands its caller a plain text per message, so the exact wording, quoting and member
// order are what this test pins down.
TEST_F(ApplyEvent, InstalledApplierAnswersTheOutcomeDebugText) {
  const std::string task = own_task();
  const auto applier = make_agent_task_applier(clock_);
  // Only the contact id is filled in, which is enough for the applier to find the sender's role.
  ContactRow peer;
  peer.contact_id = peer_;
  ContactRow stranger;
  stranger.contact_id = stranger_;
  auto answer = [&](const ContactRow& from, const std::string& id, const std::string& body) {
    return run(applier->apply_event(db(), from, id, body));
  };
  EXPECT_EQ(answer(peer, "a1", envelope("task.invite", "inv")).value(), R"(BootstrappedFromInvite { task_id: "inv" })");
  const std::string applied = answer(peer, "a2", envelope("task.accept", task)).value();
  // The state appears by its enum name inside Some(...), not by the stored text working.
  EXPECT_EQ(applied, "Applied { task_id: \"" + task + "\", event_id: \"" +
                         text("SELECT event_id FROM agent_task_events WHERE source_message_id = 'a2'") +
                         "\", new_state: Some(Working) }");
  // Reuses the id a2 on purpose; a new id would be applied as a fresh event and give a different
  // answer.
  EXPECT_EQ(answer(peer, "a2", envelope("task.accept", task)).value(),
            "IdempotentDuplicate { task_id: \"" + task + "\" }");
  // Resume is also forbidden by the working state, yet the role is the reason given, because the
  // role rule is asked before the state table.
  EXPECT_EQ(answer(peer, "a3", envelope("task.resume", task)).value(),
            "FsmRejected { task_id: \"" + task +
                "\", rejected_event: \"task.resume\", reason: \"role 'responder' is not authorized to emit Resume "
                "(per ADR-043 multi-agent FSM matrix)\" }");
  // Known to the database but no participant, so the answer is a dead letter and not an error.
  EXPECT_EQ(answer(stranger, "a4", envelope("task.accept", task)).value(),
            "DeadLettered { task_id: \"" + task +
                "\", wire_event: \"task.accept\", reason: \"sender is not a participant\" }");
  // Text that can't be parsed is the case with no outcome to print: the error itself is passed on
  // through the applier.
  EXPECT_EQ(answer(peer, "a5", "{").error().display().rfind("messaging: tr_agent_task v1 envelope parse failed: ", 0),
            0u);
}

}  // namespace inbound_test
}  // namespace tavrel::agent::agent_task
