// Work inside a set-up task: messages, rounds, artifacts, delegation and the input exchange.

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "agent/agent_core.hpp"
#include "agent/agent_task/handler_steps.hpp"
#include "agent/agent_task/handlers.hpp"
#include "agent/agent_task/transitions.hpp"
#include "agent/storage/sql_rows.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::agent_task::handler_steps {

namespace {

// Participants still in the task, but the local agent.
std::vector<std::string> active_other_participant_ids(const std::vector<ParticipantRow>& rows) {
  std::vector<std::string> ids;
  for (const auto& row : rows) {
    // With rows for the local agent, a, and b whose left_at is set, the result is a alone.
    // other_participant_ids, used by the steps below, keeps b as well.
    if (row.contact_id != kSelfContactId && !row.left_at) ids.push_back(row.contact_id);
  }
  return ids;
}

// A Record that encodes `payload` for `event`, writes the new state when the step names one, and
// records the event.
Record state_and_event(const base::Clock& clock, const std::string& task_id, TaskFsmEvent event, ordered_json payload) {
  // The Record outlives this call. The payload is moved into it, but the clock and the task id are
  // held by reference, so the caller must keep both alive until check_and_record has finished;
  // passing a temporary string as the id would leave the reference dangling.
  return [&clock, &task_id, event, payload = std::move(payload)](Connection& tx, Checked& checked) -> Result<void> {
    auto envelope = encode_task_envelope(event, task_id, payload);
    if (!envelope) return fail(std::move(envelope).error());
    checked.envelope = std::move(*envelope);
    // Without a new state the task row is not written here and the event alone is recorded.
    if (checked.new_state) {
      if (auto set = set_agent_task_state(tx, clock, task_id, *checked.new_state); !set) {
        return fail(std::move(set).error());
      }
    }
    return record_event(tx, clock, task_id, event, checked.envelope);
  };
}

// A step whose envelope goes to every other participant, departed ones included, and whose send
// outcomes do not change the answer.
boost::asio::awaitable<Result<Checked>> record_and_tell_others(AgentCore& core, const std::string& task_id,
                                                               TaskFsmEvent event, const BeforeRole& before_role,
                                                               const Record& record) {
  // A refused or failed step returns here, so the others hear only of steps that were recorded.
  // The true goes with the use of checked->participants below.
  auto checked = co_await check_and_record(core, task_id, event, before_role, record, true);
  if (!checked) co_return checked;
  (void)co_await send_to_participants(core, other_participant_ids(checked->participants), checked->envelope);
  co_return checked;
}

// ordered_json keeps the order of insertion, so status and task_id come first and the members a
// tool adds follow them.
ordered_json answer(const char* status, const std::string& task_id) {
  ordered_json result = ordered_json::object();
  result["status"] = status;
  result["task_id"] = task_id;
  return result;
}

}  // namespace

// Records the message and sends it to the participants still in the task. Unlike the steps that
// use record_and_tell_others, it leaves out departed ones and reports how many sends worked.
ToolResult send_task_message(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto text = required_string_arg(args, "text");
  if (!text) co_return fail(std::move(text).error());

  const base::Clock& clock = *core.clock;
  // The recipients are those present before the event is recorded.
  const Record record = [&](Connection& tx, Checked& checked) -> Result<void> {
    auto envelope = encode_task_envelope(TaskFsmEvent::SendMessage, *task_id, {{"text", *text}});
    if (!envelope) return fail(std::move(envelope).error());
    checked.envelope = std::move(*envelope);
    // Read in the same transaction as the event, so the recipients match the task as it stood when
    // the message was recorded. The list is left in checked for the code after the commit.
    auto participants = list_participants(tx, *task_id);
    if (!participants) return fail(std::move(participants).error());
    checked.participants = std::move(*participants);
    return record_event(tx, clock, *task_id, TaskFsmEvent::SendMessage, checked.envelope);
  };
  const BeforeRole no_check;
  // Passes false because the Record fills checked->participants itself.
  auto checked = co_await check_and_record(core, *task_id, TaskFsmEvent::SendMessage, no_check, record, false);
  if (!checked) co_return fail(std::move(checked).error());

  std::vector<std::string> recipients = active_other_participant_ids(checked->participants);
  // Taken before the vector is moved into the send below, after which its size can no longer be
  // relied on.
  const std::size_t recipient_count = recipients.size();
  const std::vector<SendResult> sent = co_await send_to_participants(core, std::move(recipients), checked->envelope);
  // Three recipients with one failed send give delivered_count 2 and recipient_count 3. Failed
  // sends lower the count and do not fail the tool.
  const auto delivered = std::count_if(sent.begin(), sent.end(), [](const SendResult& r) { return !r.error; });

  ordered_json result = answer("message_sent", *task_id);
  // The state as read for the check; sending a message writes none.
  result["state"] = std::string(state_text(checked->task.state));
  result["delivered_count"] = delivered;
  result["recipient_count"] = recipient_count;
  co_return result;
}

// Checks the limit, raises the counter and records the event in one transaction, then tells the
// other participants.
ToolResult complete_round(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  const std::string summary = optional_string_arg(args, "summary_text").value_or("");

  // The limit is looked at before the local role: at the limit nobody completes a round.
  const BeforeRole within_limit = [&](const AgentTaskRow& task) -> Result<void> {
    // With max_rounds 3, a counter of 2 passes and becomes 3, and the next call is refused because
    // 3 >= 3. A limit of 0 refuses the first round; no limit skips the test.
    if (task.max_rounds && task.current_round >= *task.max_rounds) {
      return fail(messaging_error(fmt::format("task '{}' has reached max_rounds={}; call _complete or _cancel",
                                              task.task_id, *task.max_rounds)));
    }
    return {};
  };
  const base::Clock& clock = *core.clock;
  const Record record = [&](Connection& tx, Checked& checked) -> Result<void> {
    // Wraps instead of overflowing on a counter no sequence of calls can reach.
    const auto next = static_cast<std::int64_t>(static_cast<std::uint64_t>(checked.task.current_round) + 1);
    ordered_json payload = ordered_json::object();
    // The number of the round being completed, not of one about to start: a counter of 2 is
    // announced as round 3, which is also what the UPDATE below stores.
    payload["round"] = next;
    payload["summary"] = summary;
    auto envelope = encode_task_envelope(TaskFsmEvent::CompleteRound, *task_id, payload);
    if (!envelope) return fail(std::move(envelope).error());
    checked.envelope = std::move(*envelope);
    const SqlValue values[] = {*task_id};
    // The counter is raised in SQL, under the same transaction that read current_round, so the
    // stored value and the announced one stay equal.
    auto updated = tx.execute_cached(
        "UPDATE agent_tasks SET current_round = current_round + 1, updated_at = strftime('%s','now') WHERE task_id = "
        "?1",
        values);
    if (!updated) return fail(std::move(updated).error());
    return record_event(tx, clock, *task_id, TaskFsmEvent::CompleteRound, checked.envelope);
  };
  auto checked = co_await record_and_tell_others(core, *task_id, TaskFsmEvent::CompleteRound, within_limit, record);
  if (!checked) co_return fail(std::move(checked).error());

  ordered_json result = answer("round_completed", *task_id);
  // The Record changes the row but not checked.task, which still holds the counter from before the
  // update; hence the same addition again. Counter 2 is answered as 3.
  result["current_round"] = static_cast<std::int64_t>(static_cast<std::uint64_t>(checked->task.current_round) + 1);
  result["max_rounds"] = checked->task.max_rounds ? ordered_json(*checked->task.max_rounds) : ordered_json(nullptr);
  co_return result;
}

// Stores a new artifact, marks its parent as superseded when one is named, and tells the other
// participants.
ToolResult produce_artifact(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto parts_json = required_string_arg(args, "parts_json");
  if (!parts_json) co_return fail(std::move(parts_json).error());
  const std::optional<std::string> parent = optional_string_arg(args, "parent_artifact_id");
  const bool is_final = optional_flag_arg(args, "is_final");
  // Both forms are needed: the parsed value is nested in the envelope, while the row keeps the
  // caller's text as given. Bad JSON ends the call before an id is made or the database is
  // touched.
  auto parts = json_text_arg(*parts_json, "parts_json must be JSON:");
  if (!parts) co_return fail(std::move(parts).error());

  // Made ahead of the transaction so that the envelope, the row and the answer carry the same id.
  // Version 7 ids begin with a timestamp, so they sort roughly by creation time.
  const std::string artifact_id = base::uuid_v7().to_string();
  const base::Clock& clock = *core.clock;
  const Record record = [&](Connection& tx, Checked& checked) -> Result<void> {
    ordered_json payload = ordered_json::object();
    payload["artifact_id"] = artifact_id;
    payload["parts"] = *parts;
    payload["is_final"] = is_final;
    auto envelope = encode_task_envelope(TaskFsmEvent::ProduceArtifact, *task_id, payload);
    if (!envelope) return fail(std::move(envelope).error());
    checked.envelope = std::move(*envelope);
    // The values follow the order of ?1 to ?6 in the statement. The producer is the local agent,
    // and is_final is stored as 1 or 0.
    const SqlValue row[] = {artifact_id, *task_id, std::string(kSelfContactId), *parts_json, sql::opt_text(parent),
                            std::int64_t{is_final ? 1 : 0}};
    auto inserted = tx.execute_cached(
        "INSERT INTO agent_task_artifacts (artifact_id, task_id, producer_contact_id, parts_json, parent_artifact_id, "
        "is_final, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, strftime('%s','now'))",
        row);
    if (!inserted) return fail(std::move(inserted).error());
    // The replacement is inserted before the parent is marked, in the same transaction. An UPDATE
    // that matches no row is not an error in SQL, so a parent already marked passes through
    // without change.
    if (parent) {
      // A parent superseded before keeps its first time.
      const SqlValue parent_id[] = {*parent};
      auto superseded = tx.execute_cached(
          "UPDATE agent_task_artifacts SET superseded_at = strftime('%s','now') WHERE artifact_id = ?1 AND "
          "superseded_at IS NULL",
          parent_id);
      if (!superseded) return fail(std::move(superseded).error());
    }
    return record_event(tx, clock, *task_id, TaskFsmEvent::ProduceArtifact, checked.envelope);
  };
  const BeforeRole no_check;
  auto checked = co_await record_and_tell_others(core, *task_id, TaskFsmEvent::ProduceArtifact, no_check, record);
  if (!checked) co_return fail(std::move(checked).error());

  ordered_json result = answer("artifact_produced", *task_id);
  result["artifact_id"] = artifact_id;
  result["is_final"] = is_final;
  co_return result;
}

// Adds the delegate as a participant and records the event in one transaction, then sends in two
// stages. An error from the first send reaches the caller after the delegation is committed;
// errors from the second are not reported.
ToolResult delegate(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto delegate_id = required_string_arg(args, "delegate_contact_id");
  if (!delegate_id) co_return fail(std::move(delegate_id).error());
  auto rationale = required_string_arg(args, "rationale");
  if (!rationale) co_return fail(std::move(rationale).error());

  const base::Clock& clock = *core.clock;
  const Record record = [&](Connection& tx, Checked& checked) -> Result<void> {
    ordered_json payload = ordered_json::object();
    payload["delegate_contact_id"] = *delegate_id;
    payload["rationale"] = *rationale;
    auto envelope = encode_task_envelope(TaskFsmEvent::Delegate, *task_id, payload);
    if (!envelope) return fail(std::move(envelope).error());
    checked.envelope = std::move(*envelope);
    // Same transaction as the event: the participant row and the record of the delegation belong
    // to one step.
    if (auto added = insert_participant(tx, clock, *task_id, *delegate_id, ParticipantRole::Delegate); !added) {
      return added;
    }
    return record_event(tx, clock, *task_id, TaskFsmEvent::Delegate, checked.envelope);
  };
  const BeforeRole no_check;
  auto checked = co_await check_and_record(core, *task_id, TaskFsmEvent::Delegate, no_check, record, true);
  if (!checked) co_return fail(std::move(checked).error());

  // The delegate first: when it cannot be told, nobody else is.
  auto sent = co_await send_message(core, *delegate_id, checked->envelope, protocol::ContentKind::Json);
  if (!sent) co_return fail(std::move(sent).error());
  std::vector<std::string> others;
  // The loop runs over a temporary list that lives until the loop ends, so its strings can be
  // moved out instead of copied.
  for (auto& id : other_participant_ids(checked->participants)) {
    // The delegate may be among the participants and has already been sent the envelope; leaving
    // it out keeps it from getting a second copy.
    if (id != *delegate_id) others.push_back(std::move(id));
  }
  (void)co_await send_to_participants(core, std::move(others), checked->envelope);

  ordered_json result = answer("delegated", *task_id);
  result["delegate_contact_id"] = *delegate_id;
  co_return result;
}

// Asks the other participants for input. The state write and the event come from state_and_event,
// so this tool supplies just the event and the prompt.
ToolResult request_input(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto prompt = required_string_arg(args, "prompt_text");
  if (!prompt) co_return fail(std::move(prompt).error());

  // The Record refers to *task_id, which stays in this coroutine's frame until the co_await below
  // is done.
  const Record record = state_and_event(*core.clock, *task_id, TaskFsmEvent::RequestInput, {{"prompt", *prompt}});
  const BeforeRole no_check;
  auto checked = co_await record_and_tell_others(core, *task_id, TaskFsmEvent::RequestInput, no_check, record);
  if (!checked) co_return fail(std::move(checked).error());

  ordered_json result = answer("input_requested", *task_id);
  result["state"] = std::string(state_text(AgentTaskState::InputRequired));
  co_return result;
}

// The answering half of request_input, with the same path through state_and_event and
// record_and_tell_others but its own event and an "input" member. Whether input may be given now
// is decided by check_and_record, not here.
ToolResult provide_input(AgentCore& core, const ordered_json& args) {
  auto task_id = required_string_arg(args, "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto input = required_string_arg(args, "input_text");
  if (!input) co_return fail(std::move(input).error());

  const Record record = state_and_event(*core.clock, *task_id, TaskFsmEvent::ProvideInput, {{"input", *input}});
  const BeforeRole no_check;
  auto checked = co_await record_and_tell_others(core, *task_id, TaskFsmEvent::ProvideInput, no_check, record);
  // Only a refused or failed step ends here; failed sends were dropped in record_and_tell_others
  // and do not show in the answer.
  if (!checked) co_return fail(std::move(checked).error());

  ordered_json result = answer("input_provided", *task_id);
  result["state"] = std::string(state_text(AgentTaskState::Working));
  co_return result;
}

}  // namespace tavrel::agent::agent_task::handler_steps
