/*
 * Applies a local event to a task and tells the other participants. transition_task encodes the
 * envelope once, record_transition checks the step and stores it with that envelope as the event
 * payload, and the same text is then sent out. Recorded carries the resulting state and the
 * participant list out of the database work, so the sends and the reply need no further read.
 * send_to_participants reports one SendResult per recipient, which send_failures_json can turn
 * into JSON; transition_task itself discards them.
 */
#include "agent/agent_task/transitions.hpp"

#include <fmt/format.h>

#include <utility>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"

namespace tavrel::agent::agent_task {

namespace {

using ordered_json = nlohmann::ordered_json;

AgentError transition_error(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace transitions_detail {

// What the locked part of a transition leaves for the sends and the reply.
struct Recorded {
  // The state after the step, which equals the earlier one when the event is allowed but moves
  // nothing.
  AgentTaskState state;
  std::vector<ParticipantRow> participants;
};

}  // namespace transitions_detail

namespace {

using transitions_detail::Recorded;

// Read, decide and record in one transaction; then, still in the same hold, the participants.
Result<Recorded> record_transition(Connection& c, const base::Clock& clock, const std::string& task_id,
                                   TaskFsmEvent event, const std::string& event_kind, const std::string& envelope) {
  // State change and event row belong together: a failure returned from this lambda, even after
  // the state was written, must leave neither behind.
  auto recorded = Database::transaction_locked(c, [&](Connection& tx) -> Result<AgentTaskState> {
    auto task = get_agent_task(tx, task_id);
    if (!task) return fail(std::move(task).error());
    if (!*task) return fail(transition_error(fmt::format("unknown task_id '{}'", task_id)));
    // Comes after the existence test, since an unknown task has no participants and would
    // otherwise be refused as one the local agent is not part of.
    auto role = require_local_participant(tx, task_id);
    if (!role) return fail(std::move(role).error());
    // Three outcomes are possible: an error is a refusal, a value holding a state is a move to
    // that state, and an empty value allows the event without a move.
    const FsmOutcome decided = check_fsm((*task)->state, *role, event);
    if (!decided) return fail(transition_error(decided.error().text()));
    // Without a move the update is skipped and updated_at stays as it was, but the event below is
    // still recorded.
    if (*decided) {
      if (auto set = set_agent_task_state(tx, clock, task_id, **decided); !set) return fail(std::move(set).error());
    }
    auto inserted = insert_task_event(tx, clock, task_id, event_kind, kSelfContactId, envelope, std::nullopt);
    if (!inserted) return fail(std::move(inserted).error());
    return decided->value_or((*task)->state);
  });
  if (!recorded) return fail(std::move(recorded).error());
  auto participants = list_participants(c, task_id);
  if (!participants) return fail(std::move(participants).error());
  return Recorded{*recorded, std::move(*participants)};
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> transition_task(AgentCore& core, std::string task_id,
                                                                       TaskFsmEvent event, std::string event_kind,
                                                                       nlohmann::ordered_json extra) {
  // Done before the database is touched, so an encoding error leaves nothing recorded.
  auto envelope = encode_task_envelope(event, task_id, extra);
  if (!envelope) co_return fail(std::move(envelope).error());
  const base::Clock& clock = *core.clock;
  // The lambda captures by reference. What it uses lives in this coroutine's frame, apart from the
  // clock, which belongs to core, so core must outlive the wait.
  auto record = sql::on_db_owned(
      core.db, [&](Connection& c) { return record_transition(c, clock, task_id, event, event_kind, *envelope); });
  auto recorded = co_await std::move(record);
  if (!recorded) co_return fail(std::move(recorded).error());

  // Whether each recipient heard of it does not change what was recorded.
  (void)co_await send_to_participants(core, other_participant_ids(recorded->participants), *envelope);

  ordered_json reply = ordered_json::object();
  reply["status"] = event_kind + " dispatched";
  reply["task_id"] = task_id;
  reply["state"] = std::string(state_text(recorded->state));
  co_return reply;
}

boost::asio::awaitable<std::vector<SendResult>> send_to_participants(AgentCore& core,
                                                                     std::vector<std::string> recipients,
                                                                     std::string text) {
  std::vector<SendResult> results;
  results.reserve(recipients.size());
  for (std::string& contact_id : recipients) {
    auto sent = co_await send_message(core, contact_id, text, protocol::ContentKind::Json);
    // The id is moved out of recipients here, which is possible because the send that used it has
    // finished.
    SendResult result{std::move(contact_id), std::nullopt};
    if (!sent) result.error = std::move(sent).error();
    results.push_back(std::move(result));
  }
  co_return results;
}

std::vector<std::string> other_participant_ids(const std::vector<ParticipantRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    if (row.contact_id != kSelfContactId) ids.push_back(row.contact_id);
  }
  return ids;
}

// Gives an empty array, not null, when no send failed.
nlohmann::ordered_json send_failures_json(const std::vector<SendResult>& results) {
  ordered_json failures = ordered_json::array();
  for (const auto& result : results) {
    if (!result.error) continue;
    ordered_json entry = ordered_json::object();
    entry["contact_id"] = result.contact_id;
    entry["error"] = result.error->display();
    failures.push_back(std::move(entry));
  }
  return failures;
}

}  // namespace tavrel::agent::agent_task
