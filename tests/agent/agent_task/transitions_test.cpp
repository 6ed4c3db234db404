// Local state changes of a task: decided with the local role, recorded in one transaction and
// announced to the other participants as Json messages, here to a second real agent whose inbound
// pipeline (reached over a same-host loopback route) applies them to its own copy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/store.hpp"
#include "agent/agent_task/transitions.hpp"
#include "tests/agent/agent_task/task_core.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::agent::agent_task {
namespace transitions_test {

using ordered_json = nlohmann::ordered_json;

class TaskTransitions : public ::testing::Test {
 protected:
  // Both hooks go on A's local mesh: the registry is built with B's mailbox, and the route hands
  // A's envelopes to B's own pipeline. The tests read B's tables right after a send returns,
  // without polling, so they depend on delivery finishing inside the send.
  TaskTransitions() {
    a.core->local_mesh->install_registry(std::make_shared<test::PresentRegistry>(b.mailbox()));
    a.core->local_mesh->install_mesh_route(std::make_shared<test::LoopbackPipelineRoute>(b));
  }

  // A task A leads: "nobody" (no contact) joined first, then B as responder and as reviewer. B
  // holds its copy from A's invitation and works on it.
  std::string shared_task() {
    // "nobody" is a participant row without a contact behind it, so sending to it fails. That
    // makes it the recipient used to show that one failure does not stop the others.
    auto id = a.core->db->with_connection([&](Connection& c) -> Result<std::string> {
      auto task = insert_agent_task(c, pair.clock, "review", "t", std::nullopt, std::nullopt, "{}");
      if (!task) return task;
      for (const auto& [contact, role] : {std::pair<std::string, ParticipantRole>{"self", ParticipantRole::Initiator},
                                          {"nobody", ParticipantRole::Responder}}) {
        if (auto p = insert_participant(c, pair.clock, *task, contact, role); !p) return fail(p.error());
      }
      return task;
    });
    EXPECT_TRUE(id.has_value());
    // The clock is manual and stands still by itself. Without this step B's rows would carry the
    // same time as the "nobody" row, and the order of recipients would no longer be fixed by
    // joining time.
    pair.clock.advance(std::chrono::seconds(1));
    auto joined = a.core->db->with_connection([&](Connection& c) -> Result<std::uint64_t> {
      // B gets two rows under one contact id. Telling the participants of this task therefore
      // addresses B twice, which the counts in the first test rely on.
      for (const ParticipantRole role : {ParticipantRole::Responder, ParticipantRole::Reviewer}) {
        if (auto p = insert_participant(c, pair.clock, *id, pair.b_at_a, role); !p) return fail(p.error());
      }
      // Setting the state through the store skips the state machine and records no event, so A's
      // event table is still empty when a test makes its first transition.
      return set_agent_task_state(c, pair.clock, *id, AgentTaskState::Working);
    });
    EXPECT_TRUE(joined.has_value());
    // The invitation is encoded and sent by hand instead of through transition_task. B is listed
    // once here despite its two roles, so it records a single task.invite.
    const std::string invite = encode_task_envelope(TaskFsmEvent::SendInvites, *id, ordered_json::object()).value();
    const auto sent = a.run(send_to_participants(*a.core, {pair.b_at_a}, invite));
    EXPECT_FALSE(sent.at(0).error.has_value());
    // B never accepts in this fixture, so its copy is moved by hand to the state A's copy has. The
    // update needs no WHERE because B holds just this one task.
    EXPECT_TRUE(b.core->db->execute("UPDATE agent_tasks SET state = 'working'").has_value());
    return *id;
  }
  // The members of `extra` end up in the envelope after its fixed ones, and the wire name comes
  // back in the result's status. Suspend with a reason of "lunch" gives "task.suspend dispatched".
  Result<ordered_json> transition(const std::string& task, TaskFsmEvent event, ordered_json extra) {
    return a.run(transition_task(*a.core, task, event, std::string(event_wire_name(event)), std::move(extra)));
  }
  std::int64_t outgoing_json() {
    return a.count("SELECT COUNT(*) FROM messages WHERE direction = 'outgoing' AND content_type = 'Json'");
  }

  // The references below bind to members of `pair`, and members are initialised in declaration
  // order, so `pair` has to stay first.
  test::AgentPairFixture pair{true};
  test::MessagingAgent& a = pair.a;
  test::MessagingAgent& b = pair.b;
};

TEST_F(TaskTransitions, StepsAreRecordedOnceAndEveryOtherParticipantIsTold) {
  const std::string task = shared_task();
  const std::string where = " WHERE task_id = '" + task + "'";
  // Taken after the setup, so that the invitation is not counted among the messages the transition
  // sends.
  const std::int64_t sent_before = outgoing_json();

  auto suspended = transition(task, TaskFsmEvent::Suspend, {{"reason", "lunch"}});
  ASSERT_TRUE(suspended.has_value()) << suspended.error().display();
  // The comparison is on dumped text, so the order of the members counts as well as their values.
  // ordered_json keeps them in insertion order.
  EXPECT_EQ(suspended->dump(), R"({"status":"task.suspend dispatched","task_id":")" + task + R"(","state":"suspended"})");
  EXPECT_EQ(a.text("SELECT state || '|' || COALESCE(closed_at, 'open') FROM agent_tasks" + where), "suspended|open");
  const std::string envelope =
      R"({"tr_agent_task":"v1","event":"task.suspend","task_id":")" + task + R"(","reason":"lunch"})";
  // The stored payload is the very text that is sent. A locally made event has no source message,
  // and in SQLite joining NULL to text gives NULL, so without COALESCE the whole row would read as
  // NULL.
  EXPECT_EQ(a.text("SELECT event_kind || '|' || actor_contact_id || '|' || payload_json || '|' || "
                   "COALESCE(source_message_id, 'none') FROM agent_task_events" + where),
            "task.suspend|self|" + envelope + "|none");
  // "nobody" could not be sent to; B, after it, got the envelope once per role, as Json.
  EXPECT_EQ(outgoing_json(), sent_before + 2);
  EXPECT_EQ(b.text("SELECT state FROM agent_tasks" + where), "suspended");
  // The first copy moves B from working to suspended. The second finds B already suspended and is
  // kept as fsm_rejected instead of a second task.suspend, leaving the state alone. The inner
  // query sorts by rowid to give group_concat the order of arrival.
  EXPECT_EQ(b.text("SELECT group_concat(event_kind, ',') FROM (SELECT event_kind FROM agent_task_events" + where +
                   " ORDER BY rowid)"),
            "task.invite,task.suspend,fsm_rejected");

  // Completing a suspended task ends it on both sides.
  pair.clock.advance(std::chrono::seconds(3));
  auto completed = transition(task, TaskFsmEvent::Complete, {{"summary", "done"}});
  ASSERT_TRUE(completed.has_value());
  EXPECT_EQ((*completed)["state"], "completed");
  // The clock moved three seconds after the suspension, so a match here shows that closed_at holds
  // the time of the completing step and not an earlier one.
  EXPECT_EQ(a.count("SELECT closed_at FROM agent_tasks" + where),
            static_cast<std::int64_t>(pair.clock.unix_seconds_now()));
  EXPECT_EQ(b.text("SELECT state FROM agent_tasks" + where), "completed");

  // Nothing leaves a terminal state: refused, not recorded, not sent.
  const std::int64_t events = a.count("SELECT COUNT(*) FROM agent_task_events" + where);
  const std::int64_t sent = outgoing_json();
  auto resumed = transition(task, TaskFsmEvent::Resume, ordered_json::object());
  ASSERT_FALSE(resumed.has_value());
  EXPECT_EQ(resumed.error().display(),
            "messaging: task state 'completed' forbids event Resume (terminal/incompatible state per ADR-043 FSM)");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM agent_task_events" + where), events);
  EXPECT_EQ(outgoing_json(), sent);
}

// The list holds the failing contact on both sides of the working one. There is one result per
// listed recipient, repeats included: three results, of which the first and last are failures.
TEST_F(TaskTransitions, SendResultsKeepRecipientOrderAndListOnlyFailures) {
  const std::string task = shared_task();
  const std::string text = encode_task_envelope(TaskFsmEvent::SendMessage, task, {{"text", "hi"}}).value();
  const auto results = a.run(send_to_participants(*a.core, {"nobody", pair.b_at_a, "nobody"}, text));
  ASSERT_EQ(results.size(), 3u);
  // A successful send is a result without an error. Such results are the ones send_failures_json
  // leaves out.
  EXPECT_EQ(results[1], (SendResult{pair.b_at_a, std::nullopt}));
  ASSERT_TRUE(results[0].error.has_value());
  const ordered_json failures = send_failures_json(results);
  ASSERT_EQ(failures.size(), 2u);
  // A failure becomes an object with the contact id first and then the display text of the error,
  // compared as dumped text to pin that order.
  EXPECT_EQ(failures[0].dump(),
            ordered_json({{"contact_id", "nobody"}, {"error", results[0].error->display()}}).dump());
  EXPECT_EQ(failures[1]["contact_id"], "nobody");
  // B still gets the message although the recipient before it failed.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM agent_task_events WHERE event_kind = 'task.message'"), 1);
  // With no failures the value must be an empty array. A default-constructed Json value would dump
  // as "null" instead.
  EXPECT_EQ(send_failures_json({}).dump(), "[]");
}

class TaskTransitionRefusals : public agent_task_support::TaskCore {
 protected:
  // Builds a task straight through the store, all in one with_connection call, so a test can start
  // from any mix of participants and state. No event row is written on the way, which lets the
  // test below expect zero events after the refusals.
  std::string task_with(std::initializer_list<std::pair<const char*, ParticipantRole>> participants,
                        AgentTaskState state) {
    auto id = locked([&](Connection& c) -> Result<std::string> {
      auto task = insert_agent_task(c, clock_, "k", "t", std::nullopt, std::nullopt, "{}");
      if (!task) return task;
      for (const auto& [contact, role] : participants) {
        if (auto p = insert_participant(c, clock_, *task, contact, role); !p) return fail(p.error());
      }
      if (auto s = set_agent_task_state(c, clock_, *task, state); !s) return fail(s.error());
      return task;
    });
    return id.value();
  }
  Result<ordered_json> transition(const std::string& task, TaskFsmEvent event) {
    return run(transition_task(*core_, task, event, std::string(event_wire_name(event)), {{"reason", "r"}}));
  }
};

TEST_F(TaskTransitionRefusals, RefusalsWriteNothingAndALoneTaskSendsNothing) {
  // All three tasks are in Working and differ only in their one participant: the local agent as
  // initiator, somebody else, and the local agent as observer. Cancel is accepted on the first one
  // further down, so the refusals of the other two come from the participant and not from the
  // state.
  const std::string working = task_with({{"self", ParticipantRole::Initiator}}, AgentTaskState::Working);
  const std::string foreign = task_with({{"alice", ParticipantRole::Initiator}}, AgentTaskState::Working);
  const std::string observed = task_with({{"self", ParticipantRole::Observer}}, AgentTaskState::Working);
  struct Case {
    std::string task;
    TaskFsmEvent event;
    std::string display;
  };
  // One case per reason to refuse: no such task, no local participant row, an event the state does
  // not allow, and a role that may not emit the event.
  const Case cases[] = {
      {"no-such-task", TaskFsmEvent::Cancel, "messaging: unknown task_id 'no-such-task'"},
      {foreign, TaskFsmEvent::Cancel,
       "messaging: local agent is not a participant in task '" + foreign + "' — cannot act"},
      {working, TaskFsmEvent::Resume,
       "messaging: task state 'working' forbids event Resume (terminal/incompatible state per ADR-043 FSM)"},
      {observed, TaskFsmEvent::Cancel,
       "messaging: role 'observer' is not authorized to emit Cancel (per ADR-043 multi-agent FSM matrix)"},
  };
  for (const auto& c : cases) {
    auto refused = transition(c.task, c.event);
    ASSERT_FALSE(refused.has_value()) << c.display;
    EXPECT_EQ(refused.error().display(), c.display);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events"), 0);
  // Three tasks were created and all three are unchanged, the unknown id having created none.
  EXPECT_EQ(text("SELECT group_concat(state, ',') FROM agent_tasks"), "working,working,working");

  // The local agent alone: recorded, closed, nobody to tell.
  auto canceled = transition(working, TaskFsmEvent::Cancel);
  ASSERT_TRUE(canceled.has_value());
  EXPECT_EQ((*canceled)["state"], "canceled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_task_events WHERE event_kind = 'task.cancel'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);

  // A store failure inside the transaction leaves neither the state nor the event.
  sql("CREATE TRIGGER refuse_events BEFORE INSERT ON agent_task_events BEGIN SELECT RAISE(ABORT, 'events refused'); "
      "END");
  // Creating a task still works with the trigger in place, because task_with inserts no event.
  const std::string other = task_with({{"self", ParticipantRole::Initiator}}, AgentTaskState::Working);
  auto failed = transition(other, TaskFsmEvent::Suspend);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), AgentError::database("events refused"));
  // The new state and the event stand or fall together. If they were committed separately, the
  // task could read suspended here with no event to account for it.
  EXPECT_EQ(text("SELECT state FROM agent_tasks WHERE task_id = '" + other + "'"), "working");
}

}  // namespace transitions_test
}  // namespace tavrel::agent::agent_task
