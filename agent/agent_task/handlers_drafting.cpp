// The invitation phase: a local draft, the invitations that make it "submitted", and the invitee's
// accept or decline.

#include <fmt/format.h>

#include <utility>

#include "agent/agent_core.hpp"
#include "agent/agent_task/handler_steps.hpp"
#include "agent/agent_task/handlers.hpp"
#include "agent/agent_task/transitions.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"

namespace tavrel::agent::agent_task::handler_steps {

namespace {

// Turns an absent optional into a JSON null, so the key stays in the object: 5 gives 5, no value
// gives null. A reader can then tell "no limit" from a payload that lacks the field.
ordered_json integer_or_null(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// One line without indentation, with UTF-8 text left unescaped. The replace handler puts U+FFFD in
// place of invalid UTF-8 bytes; with the default handler dump would throw on them, and failures
// here travel as Result, not as exceptions.
std::string compact_json(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

ordered_json id_list_json(const std::vector<std::string>& ids) {
  // Starts from array() because a default-built value is null: with no ids the payload then
  // carries [] and not null.
  ordered_json list = ordered_json::array();
  for (const auto& id : ids) list.push_back(id);
  return list;
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace drafting_detail {

// Owns all its strings. create_draft keeps it in its coroutine frame while the transaction lambda
// reads it by reference. metadata_json holds the caller's text as given, or "{}" when none came.
struct DraftRequest {
  std::string kind;
  std::string topic;
  std::optional<std::int64_t> max_rounds;
  std::optional<std::int64_t> deadline_at;
  std::string metadata_json;
};

}  // namespace drafting_detail

namespace {

using drafting_detail::DraftRequest;

// Runs inside create_draft's transaction and writes the task row, the local agent as Initiator and
// the CreateDraft event, in that order, since the later two need the id that insert_agent_task
// returns. The first failure ends the sequence and is handed to the transaction.
Result<std::string> insert_draft(Connection& tx, const base::Clock& clock, const DraftRequest& draft) {
  auto task_id = insert_agent_task(tx, clock, draft.kind, draft.topic, draft.max_rounds, draft.deadline_at,
                                   draft.metadata_json);
  if (!task_id) return task_id;
  if (auto self = insert_participant(tx, clock, *task_id, kSelfContactId, ParticipantRole::Initiator); !self) {
    return fail(std::move(self).error());
  }
  ordered_json payload = ordered_json::object();
  payload["kind"] = draft.kind;
  payload["topic"] = draft.topic;
  payload["max_rounds"] = integer_or_null(draft.max_rounds);
  // A draft is sent to nobody, so the event stores the plain payload text and not an envelope as
  // the later steps do. The deadline and the metadata are not part of it.
  if (auto event = record_event(tx, clock, *task_id, TaskFsmEvent::CreateDraft, compact_json(payload)); !event) {
    return fail(std::move(event).error());
  }
  return task_id;
}

// The invitee's copy: materialised when missing, the local responder row, the step, the event.
Result<std::string> accept_locked(Connection& tx, const base::Clock& clock, const std::string& task_id,
                                  const std::string& initiator) {
  auto task = get_agent_task(tx, task_id);
  if (!task) return fail(std::move(task).error());
  // Two layers: the Result says whether the read worked, the optional inside it whether a row
  // exists. An invitee that has no row yet gets a placeholder: kind 'unknown', state 'submitted',
  // round 0, no round limit, and a topic that names the initiator.
  if (!*task) {
    const SqlValue values[] = {task_id, fmt::format("(synthesized from inbound invite from {})", initiator)};
    auto inserted = tx.execute_cached(
        "INSERT INTO agent_tasks (task_id, kind, topic, state, current_round, max_rounds, metadata_json, created_at, "
        "updated_at) VALUES (?1, 'unknown', ?2, 'submitted', 0, NULL, '{}', strftime('%s','now'), "
        "strftime('%s','now'))",
        values);
    if (!inserted) return fail(std::move(inserted).error());
    // Read back so that the code below works on a row of the same shape whether it was there
    // before or has just been inserted.
    task = get_agent_task(tx, task_id);
    if (!task) return fail(std::move(task).error());
    if (!*task) return fail(messaging_error("task row missing after materialize"));
  }
  if (auto self = insert_participant(tx, clock, task_id, kSelfContactId, ParticipantRole::Responder); !self) {
    return fail(std::move(self).error());
  }
  // The role is fixed to Responder and not looked up: accepting an invitation is what makes the
  // local agent one. A refusal returns the state machine's own text as a Messaging error.
  const FsmOutcome decided = check_fsm((*task)->state, ParticipantRole::Responder, TaskFsmEvent::InviteAccept);
  if (!decided) return fail(messaging_error(decided.error().text()));
  auto envelope = encode_task_envelope(TaskFsmEvent::InviteAccept, task_id, ordered_json::object());
  if (!envelope) return envelope;
  // The recorded event holds the very envelope text that invite_accept sends afterwards, so the
  // local log and the message agree.
  if (auto event = record_event(tx, clock, task_id, TaskFsmEvent::InviteAccept, *envelope); !event) {
    return fail(std::move(event).error());
  }
  // The outcome wraps an optional state, hence the double dereference below: the first opens the
  // outcome, the second the state. A step that names no new state leaves the row's state as it is.
  if (*decided) {
    if (auto set = set_agent_task_state(tx, clock, task_id, **decided); !set) return fail(std::move(set).error());
  }
  // Handed back so that the caller can send it once the transaction has ended; nothing is sent
  // from in here.
  return envelope;
}

}  // namespace

// Reads and checks the arguments before the database is touched, then runs insert_draft in one
// transaction. The answer is built from the request and the new id, without reading the row again.
ToolResult create_draft(AgentCore& core, const ordered_json& args) {
  auto kind = required_string_arg(args, "kind");
  if (!kind) co_return fail(std::move(kind).error());
  auto topic = required_string_arg(args, "topic");
  if (!topic) co_return fail(std::move(topic).error());
  DraftRequest draft{std::move(*kind), std::move(*topic), optional_integer_arg(args, "max_rounds"),
                     optional_integer_arg(args, "deadline_at"),
                     optional_string_arg(args, "metadata_json").value_or("{}")};
  // Parsed only to refuse bad text; the parsed value is dropped and the original string is stored.
  if (auto metadata = json_text_arg(draft.metadata_json, "metadata_json must be valid JSON:"); !metadata) {
    co_return fail(std::move(metadata).error());
  }
  const base::Clock& clock = *core.clock;
  // The lambda refers to clock and draft in this coroutine's frame, so both must stay alive until
  // the co_await below has finished.
  auto insert = sql::in_transaction_owned(core.db, [&](Connection& tx) { return insert_draft(tx, clock, draft); });
  auto task_id = co_await std::move(insert);
  if (!task_id) co_return fail(std::move(task_id).error());

  ordered_json result = ordered_json::object();
  result["status"] = "draft_created";
  result["task_id"] = *task_id;
  result["state"] = std::string(state_text(AgentTaskState::SubmittedDraft));
  result["kind"] = draft.kind;
  result["topic"] = draft.topic;
  result["max_rounds"] = integer_or_null(draft.max_rounds);
  result["hint"] = "Call tavrel_agent_task_send_invites to invite responders + transition state to 'submitted'.";
  co_return result;
}

// Adds the invited contacts, moves the task on and records the event in one transaction through
// check_and_record, then sends the envelope to the same contacts.
ToolResult send_invites(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  const std::vector<std::string> responders = split_id_list(optional_string_arg(args, "responders"));
  const std::vector<std::string> reviewers = split_id_list(optional_string_arg(args, "reviewers"));
  const std::vector<std::string> observers = split_id_list(optional_string_arg(args, "observers"));
  // Checked after splitting, so a text such as " , " counts as no responder too. Reviewers and
  // observers may be empty.
  if (responders.empty()) co_return fail(messaging_error("send_invites requires at least one responder contact_id"));

  const base::Clock& clock = *core.clock;
  // Runs under check_and_record's transaction. It leaves the envelope in checked, which is how the
  // text reaches the sends after the commit.
  const Record record = [&](Connection& tx, Checked& checked) -> Result<void> {
    ordered_json payload = ordered_json::object();
    payload["kind"] = checked.task.kind;
    payload["topic"] = checked.task.topic;
    payload["max_rounds"] = integer_or_null(checked.task.max_rounds);
    payload["responders"] = id_list_json(responders);
    payload["reviewers"] = id_list_json(reviewers);
    payload["observers"] = id_list_json(observers);
    auto envelope = encode_task_envelope(TaskFsmEvent::SendInvites, *task_id, payload);
    if (!envelope) return fail(std::move(envelope).error());
    checked.envelope = std::move(*envelope);
    const std::pair<const std::vector<std::string>*, ParticipantRole> lists[] = {
        {&responders, ParticipantRole::Responder},
        {&reviewers, ParticipantRole::Reviewer},
        {&observers, ParticipantRole::Observer}};
    // Participants are added list by list, each id with the role of its list. The first failure
    // stops the step before the event and the state are written.
    for (const auto& [ids, role] : lists) {
      for (const auto& id : *ids) {
        if (auto added = insert_participant(tx, clock, *task_id, id, role); !added) return added;
      }
    }
    if (auto event = record_event(tx, clock, *task_id, TaskFsmEvent::SendInvites, checked.envelope); !event) {
      return event;
    }
    // When the step names no new state, the current one is written again.
    auto set = set_agent_task_state(tx, clock, *task_id, checked.new_state.value_or(checked.task.state));
    if (!set) return fail(std::move(set).error());
    return {};
  };
  const BeforeRole no_check;
  // The calls that pass true as the last argument go on to read checked->participants; this one
  // does not, as its recipients come from the arguments.
  auto checked = co_await check_and_record(core, *task_id, TaskFsmEvent::SendInvites, no_check, record, false);
  if (!checked) co_return fail(std::move(checked).error());

  // The lists of this call are the recipients, repeats kept.
  std::vector<std::string> recipients = responders;
  // Responders "a,b" and reviewers "b" give a, b, b: the contact b is listed once for each role.
  recipients.insert(recipients.end(), reviewers.begin(), reviewers.end());
  recipients.insert(recipients.end(), observers.begin(), observers.end());
  const std::vector<SendResult> sent = co_await send_to_participants(core, std::move(recipients), checked->envelope);

  // The step is committed by now, so a failed send does not fail the tool: the contact goes to
  // failed_to, and the status stays "invites_sent" even when delivered_to is empty.
  ordered_json delivered = ordered_json::array();
  for (const auto& one : sent) {
    if (!one.error) delivered.push_back(one.contact_id);
  }
  ordered_json result = ordered_json::object();
  result["status"] = "invites_sent";
  result["task_id"] = *task_id;
  result["state"] = std::string(state_text(checked->new_state.value_or(checked->task.state)));
  result["delivered_to"] = std::move(delivered);
  result["failed_to"] = send_failures_json(sent);
  co_return result;
}

// Commits the acceptance through accept_locked first and tells the initiator second. An error from
// the send therefore reaches the caller with the acceptance already recorded.
ToolResult invite_accept(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto initiator = required_string_arg(args, "initiator_contact_id");
  if (!initiator) co_return fail(std::move(initiator).error());

  const base::Clock& clock = *core.clock;
  auto accept = sql::in_transaction_owned(
      core.db, [&](Connection& tx) { return accept_locked(tx, clock, *task_id, *initiator); });
  auto envelope = co_await std::move(accept);
  if (!envelope) co_return fail(std::move(envelope).error());
  auto sent = co_await send_message(core, *initiator, *envelope, protocol::ContentKind::Json);
  if (!sent) co_return fail(std::move(sent).error());

  ordered_json result = ordered_json::object();
  result["status"] = "invite_accepted";
  result["task_id"] = *task_id;
  result["state"] = std::string(state_text(AgentTaskState::Working));
  co_return result;
}

// Records the event and tells the initiator. It asks no state machine, adds no participant and
// writes no task state.
ToolResult invite_decline(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto initiator = required_string_arg(args, "initiator_contact_id");
  if (!initiator) co_return fail(std::move(initiator).error());
  // A missing reason becomes an empty string, so the envelope and the answer both carry the
  // member.
  const std::string reason = optional_string_arg(args, "reason").value_or("");

  // A decline may name a task this agent holds no row for: the event's foreign key then refuses it.
  auto envelope = encode_task_envelope(TaskFsmEvent::InviteDecline, *task_id, {{"reason", reason}});
  if (!envelope) co_return fail(std::move(envelope).error());
  const base::Clock& clock = *core.clock;
  // The envelope was encoded before the transaction, as it depends on the arguments alone. When
  // recording fails, the return below comes before the send and the initiator hears nothing.
  auto record = sql::in_transaction_owned(core.db, [&](Connection& tx) {
    return record_event(tx, clock, *task_id, TaskFsmEvent::InviteDecline, *envelope);
  });
  auto recorded = co_await std::move(record);
  if (!recorded) co_return fail(std::move(recorded).error());
  auto sent = co_await send_message(core, *initiator, *envelope, protocol::ContentKind::Json);
  if (!sent) co_return fail(std::move(sent).error());

  ordered_json result = ordered_json::object();
  result["status"] = "invite_declined";
  result["task_id"] = *task_id;
  result["reason"] = reason;
  result["hint"] = "Initiator decides whether to fail-fast or continue with remaining responders.";
  co_return result;
}

}  // namespace tavrel::agent::agent_task::handler_steps
