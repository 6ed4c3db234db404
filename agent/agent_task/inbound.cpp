/*
 * Applies an agent-task message from a peer to the local tables. The body is stripped of its
 * receipt markers and parsed, its event name is mapped to a state machine event, and the rest runs
 * as one transaction on the blocking pool. There an invitation for an unknown task creates that
 * task, an event from a participant goes through the state machine and is recorded, and what
 * cannot be applied ends as an outcome value, not an error. Incoming carries the inputs into the
 * transaction and a refusal text back out for the log.
 */
#include "agent/agent_task/inbound.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

#include "agent/agent_task/store.hpp"
#include "agent/identity/unicode_text.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "protocol/task_envelope.hpp"

namespace tavrel::agent::agent_task {

namespace {

constexpr std::string_view kBeginMarker = "--- BEGIN RECEIVED MESSAGE ---";
constexpr std::string_view kEndMarker = "--- END RECEIVED MESSAGE ---";
// log_dropped compares a dead letter's reason with this text to choose its message, so the reasons
// must stay distinct from one another.
constexpr std::string_view kReasonUnknownTask = "task_id not found locally";
constexpr std::string_view kReasonInviteRole = "invite recipient_role rejected";
constexpr std::string_view kReasonNotParticipant = "sender is not a participant";

// What an invitation for an unknown task creates, from its sla_terms.
struct InviteTerms {
  std::string kind = "debate";
  std::string topic = "(inbound invite)";
  std::optional<std::int64_t> max_rounds;
  std::optional<std::int64_t> deadline_at;
  ParticipantRole local_role = ParticipantRole::Responder;
};

// An absent member, a fraction, a string or a number beyond the signed range all give nullopt, so
// a bad limit counts as no limit and does not refuse the invitation.
std::optional<std::int64_t> signed_integer(const nlohmann::json& terms, const char* name) {
  const auto found = terms.find(name);
  if (found == terms.end()) return std::nullopt;
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values, and reading a large one as signed would wrap. 9223372036854775807 passes, while
  // 9223372036854775808 gives nullopt.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The local role a "participants" array gives: the first {"contact_id":"self","role":<role>}.
ParticipantRole role_from_participants(const nlohmann::json& participants) {
  for (const auto& entry : participants) {
    // An entry without a string contact_id yields an empty optional, which compares unequal to any
    // string, so it is skipped like another contact's entry.
    if (!entry.is_object() || string_member(entry, "contact_id") != std::string(kSelfContactId)) continue;
    const auto text = string_member(entry, "role");
    // A self entry with a missing or unknown role does not end the search; a later self entry can
    // still supply the role, and Responder is the fallback.
    if (!text) continue;
    if (const auto role = parse_participant_role(*text)) return *role;
  }
  return ParticipantRole::Responder;
}

// The terms, or the refusal text of a recipient_role the local agent may not take.
base::Expected<InviteTerms, std::string> invite_terms(const std::optional<nlohmann::json>& sla_terms) {
  InviteTerms terms;
  // Missing or non-object terms are no refusal: the task is created with the defaults of
  // InviteTerms and no limits.
  if (!sla_terms || !sla_terms->is_object()) return terms;
  const nlohmann::json& t = *sla_terms;
  if (auto kind = string_member(t, "kind")) terms.kind = std::move(*kind);
  if (auto topic = string_member(t, "topic")) terms.topic = std::move(*topic);
  terms.max_rounds = signed_integer(t, "max_rounds");
  terms.deadline_at = signed_integer(t, "deadline_at");
  // A string recipient_role takes precedence over the participants array, which is read only when
  // recipient_role is absent or not a string.
  if (const auto role_text = string_member(t, "recipient_role")) {
    // Tested before the general parse so that this case gets its own refusal text. The sender of
    // the invitation is the one stored as initiator.
    if (*role_text == "initiator") {
      return base::unexpected(std::string("recipient_role=initiator is invalid (peer cannot assign initiator)"));
    }
    const auto role = parse_participant_role(*role_text);
    if (!role) return base::unexpected(std::string("recipient_role value is not a known role literal"));
    terms.local_role = *role;
    return terms;
  }
  const auto participants = t.find("participants");
  if (participants != t.end() && participants->is_array()) terms.local_role = role_from_participants(*participants);
  return terms;
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace inbound_detail {

// One incoming message on its way through the transaction, and what the caller logs afterwards.
struct Incoming {
  // The reference members and the text view point into the frame of apply_envelope or at its
  // caller's clock, so an Incoming must not outlive that call.
  const base::Clock& clock;
  const std::string& sender;
  const std::string& message_id;
  std::string_view text;
  const protocol::TrAgentTaskV1Envelope& envelope;
  TaskFsmEvent event;
  std::optional<std::string> invite_refusal;  // set when a recipient_role was refused
};

}  // namespace inbound_detail

namespace {

using inbound_detail::Incoming;

// Runs only when the task id has no local row. A refused role returns before the first insert and
// leaves no trace in the tables; a later failure is returned as an error, so the transaction takes
// back the rows already written.
Result<ApplyOutcome> bootstrap_invited_task(Connection& c, Incoming& in) {
  const std::string& task_id = in.envelope.task_id;
  auto terms = invite_terms(in.envelope.sla_terms);
  if (!terms) {
    in.invite_refusal = terms.error();
    return ApplyOutcome(ApplyDeadLettered{task_id, in.envelope.event, std::string(kReasonInviteRole)});
  }
  const std::int64_t now = store_now(in.clock);
  // The order matches ?1 to ?7 in the statement, with ?7 serving both created_at and updated_at. A
  // limit that was not given is stored as an empty value, which advance_round later reads as no
  // limit.
  const SqlValue values[] = {task_id,
                             terms->kind,
                             terms->topic,
                             in.sender,
                             terms->max_rounds ? SqlValue(*terms->max_rounds) : SqlValue(),
                             terms->deadline_at ? SqlValue(*terms->deadline_at) : SqlValue(),
                             now};
  auto inserted = c.execute_cached(
      "INSERT INTO agent_tasks (task_id, kind, topic, initiator_contact_id, state, current_round, max_rounds, "
      "deadline_at, parent_task_id, metadata_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, 'submitted', 0, "
      "?5, ?6, NULL, '{}', ?7, ?7)",
      values);
  if (!inserted) return fail(std::move(inserted).error());
  // The task row goes in before the participant and event rows that carry its task_id.
  if (auto done = insert_participant(c, in.clock, task_id, in.sender, ParticipantRole::Initiator); !done) {
    return fail(std::move(done).error());
  }
  if (auto done = insert_participant(c, in.clock, task_id, kSelfContactId, terms->local_role); !done) {
    return fail(std::move(done).error());
  }
  // The event row carries the invitation's message_id, which is what keeps the recovery scan from
  // selecting this message again.
  auto recorded = insert_task_event(c, in.clock, task_id, in.envelope.event, in.sender, in.text, in.message_id);
  if (!recorded) return fail(std::move(recorded).error());
  return ApplyOutcome(ApplyBootstrappedFromInvite{task_id});
}

// The whole decision and its recording, inside one transaction.
Result<ApplyOutcome> apply_locked(Connection& c, Incoming& in) {
  const std::string& task_id = in.envelope.task_id;
  const std::string& wire = in.envelope.event;
  auto task = get_agent_task(c, task_id);
  if (!task) return fail(std::move(task).error());
  if (!*task) {
    // An invitation for a task that exists already does not come here; it passes the participant
    // check and the state machine like other events.
    if (in.event == TaskFsmEvent::SendInvites) return bootstrap_invited_task(c, in);
    // No row is written here, so the message remains a candidate for the recovery scan. An event
    // that arrived before its invitation can therefore be applied at a later daemon start, within
    // the scan's window.
    return ApplyOutcome(ApplyDeadLettered{task_id, wire, std::string(kReasonUnknownTask)});
  }
  auto participants = list_participants(c, task_id);
  if (!participants) return fail(std::move(participants).error());
  // Points into the participants vector, which must stay unchanged while the role is read from it.
  const ParticipantRow* sender_row = nullptr;
  for (const auto& row : *participants) {
    if (row.contact_id == in.sender) {
      sender_row = &row;
      break;
    }
  }
  if (sender_row == nullptr) {
    // Unlike the unknown task above, this refusal tries to write a row with the message_id; once
    // that row exists, the recovery scan passes the message over.
    record_dead_letter(c, in.clock, task_id, wire, in.sender, in.message_id);
    return ApplyOutcome(ApplyDeadLettered{task_id, wire, std::string(kReasonNotParticipant)});
  }
  // A refusal makes the outcome false. An allowed event holds an optional state, where none means
  // that the event is recorded and the state stays as it is.
  const FsmOutcome decided = check_fsm((*task)->state, sender_row->role, in.event);
  if (!decided) {
    std::string reason = decided.error().text();
    record_fsm_rejected(c, in.clock, task_id, wire, reason, in.sender, in.message_id);
    return ApplyOutcome(ApplyFsmRejected{task_id, wire, std::move(reason)});
  }
  return record_inbound_event(c, in.clock, task_id, in.event, *decided, in.sender, in.message_id, in.text);
}

void log_dropped(const Incoming& in, const ApplyOutcome& outcome) {
  const auto* dead = std::get_if<ApplyDeadLettered>(&outcome);
  if (dead == nullptr) return;
  // Checked first because the outcome holds only the fixed reason, while invite_refusal says which
  // rule refused the role. A sender who is no participant matches neither branch and is not logged
  // here.
  if (in.invite_refusal) {
    base::log::warn(kInboundLogTarget, "B1a: invite recipient_role rejected; dead-letter",
                    {{"msg_id_hex", in.message_id}, {"task_id", dead->task_id}, {"reason", *in.invite_refusal}});
  } else if (dead->reason == kReasonUnknownTask) {
    base::log::warn(kInboundLogTarget,
                    "B1a: inbound tr_agent_task event references unknown local task; dropping (FK-safe dead-letter)",
                    {{"msg_id_hex", in.message_id},
                     {"task_id", dead->task_id},
                     {"wire_event", dead->wire_event},
                     {"sender_contact_id", in.sender}});
  }
}

void discard_insert(Connection& c, const base::Clock& clock, std::string_view task_id, std::string_view kind,
                    std::string_view payload, std::string_view sender, std::string_view message_id) {
  // A dead letter is a record of what was not applied; failing to write it changes nothing else.
  (void)insert_task_event(c, clock, task_id, kind, sender, payload, std::string(message_id));
}

// A completed round counts unless the counter is at max_rounds already; a failed read of the two
// columns does not hold the counter back.
Result<void> advance_round(Connection& c, const base::Clock& clock, std::string_view task_id) {
  const std::int64_t now = store_now(clock);
  const SqlValue id[] = {std::string(task_id)};
  // Starts as false so that a failed prepare, bind or step, or a missing row, leads on to the
  // update.
  bool at_limit = false;
  if (auto stmt = c.prepare_cached("SELECT current_round, max_rounds FROM agent_tasks WHERE task_id = ?1");
      stmt && stmt->bind_all(id) && stmt->step().value_or(false)) {
    const auto current = stmt->get<std::int64_t>(0);
    const auto max_rounds = stmt->get<std::optional<std::int64_t>>(1);
    // max_rounds < current_round + 1, without the overflow of the sum.
    at_limit = current && max_rounds && *max_rounds && **max_rounds <= *current;
  }
  // With max_rounds 3, a counter of 2 goes on to 3, and a counter of 3 stops here with updated_at
  // untouched by this function. The completed round still succeeds and keeps its event row.
  if (at_limit) return {};
  const SqlValue values[] = {std::string(task_id), now};
  auto advanced = c.execute_cached(
      "UPDATE agent_tasks SET current_round = current_round + 1, updated_at = ?2 WHERE task_id = ?1", values);
  if (!advanced) return fail(std::move(advanced).error());
  return {};
}

// Adapts the free apply_event to the applier interface. It keeps a reference to the clock, which
// must outlive the applier.
class InstalledApplier final : public AgentTaskApplier {
 public:
  explicit InstalledApplier(const base::Clock& clock) : clock_(clock) {}

  boost::asio::awaitable<Result<std::string>> apply_event(Database& db, const ContactRow& sender,
                                                          const std::string& message_id,
                                                          const std::string& body) override {
    // The namespace qualifier is needed: an unqualified name would find this member function
    // instead of the free one.
    auto outcome = co_await agent_task::apply_event(db, clock_, sender.contact_id, message_id, body);
    if (!outcome) co_return fail(std::move(outcome).error());
    // Dead letters, refusals and duplicates are answered as text too; only an error from
    // apply_event becomes a failure.
    co_return apply_outcome_debug(*outcome);
  }

 private:
  const base::Clock& clock_;
};

}  // namespace

std::string_view strip_received_markers(std::string_view text) {
  const std::size_t begin = text.find(kBeginMarker);
  if (begin == std::string_view::npos) return text;
  std::string_view rest = text.substr(begin + kBeginMarker.size());
  // The end marker is looked for only after the begin marker, so one that stands earlier in the
  // text cuts nothing.
  if (const std::size_t end = rest.find(kEndMarker); end != std::string_view::npos) rest = rest.substr(0, end);
  return trim_unicode_whitespace(rest);
}

Result<ApplyOutcome> record_inbound_event(Connection& c, const base::Clock& clock, std::string_view task_id,
                                          TaskFsmEvent event, std::optional<AgentTaskState> new_state,
                                          std::string_view sender_contact_id, std::string_view message_id,
                                          std::string_view payload_json) {
  // The insert comes first because it is also the duplicate test; changing the state or counter
  // before it would apply a repeated delivery twice.
  auto event_id = insert_task_event(c, clock, task_id, event_wire_name(event), sender_contact_id, payload_json,
                                    std::string(message_id));
  if (!event_id) return fail(std::move(event_id).error());
  // Success with an empty id means the source message was recorded before, so the state and the
  // round counter are left alone.
  if (!*event_id) return ApplyOutcome(ApplyIdempotentDuplicate{std::string(task_id)});
  if (new_state) {
    if (auto set = set_agent_task_state(c, clock, task_id, *new_state); !set) return fail(std::move(set).error());
  }
  // A failure here is returned although the event row and state are written already; the caller's
  // transaction has to roll them back.
  if (event == TaskFsmEvent::CompleteRound) {
    if (auto advanced = advance_round(c, clock, task_id); !advanced) return fail(std::move(advanced).error());
  }
  return ApplyOutcome(ApplyApplied{std::string(task_id), std::move(**event_id), new_state});
}

void record_fsm_rejected(Connection& c, const base::Clock& clock, std::string_view task_id,
                         std::string_view wire_event, std::string_view reason, std::string_view sender_contact_id,
                         std::string_view message_id) {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["kind"] = "agent_task_fsm_rejected";
  payload["wire_event"] = std::string(wire_event);
  payload["reason"] = std::string(reason);
  // Compact output. The replace handler substitutes invalid UTF-8, where the default handler would
  // throw out of a function that is meant to swallow its failures.
  const std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  discard_insert(c, clock, task_id, "fsm_rejected", text, sender_contact_id, message_id);
}

// The stored reason is fixed to the sender not being a participant, so this function does not suit
// other kinds of dead letter.
void record_dead_letter(Connection& c, const base::Clock& clock, std::string_view task_id, std::string_view wire_event,
                        std::string_view sender_contact_id, std::string_view message_id) {
  discard_insert(c, clock, task_id, "unsupported", dead_letter_payload(wire_event, kReasonNotParticipant),
                 sender_contact_id, message_id);
}

boost::asio::awaitable<Result<ApplyOutcome>> apply_event(Database& db, const base::Clock& clock,
                                                         std::string sender_contact_id, std::string message_id,
                                                         std::string body) {
  const std::string_view text = strip_received_markers(body);
  auto envelope = protocol::parse_task_envelope(text);
  if (!envelope) {
    co_return fail(AgentError(AgentErrorKind::kMessaging,
                              "tr_agent_task v1 envelope parse failed: " + envelope.error().text()));
  }
  // Here body is moved away, and text may not survive that, since a short string keeps its
  // characters inside the object. The callee therefore takes its own view of the body it receives.
  co_return co_await apply_envelope(db, clock, std::move(sender_contact_id), std::move(message_id), std::move(body),
                                    std::move(*envelope));
}

boost::asio::awaitable<Result<ApplyOutcome>> apply_envelope(Database& db, const base::Clock& clock,
                                                            std::string sender_contact_id, std::string message_id,
                                                            std::string body,
                                                            protocol::TrAgentTaskV1Envelope envelope) {
  const std::string_view text = strip_received_markers(body);
  // The reader's event-intent gate accepts exactly the fourteen envelope names.
  const auto wire_event = protocol::agent_task_event_from_name(envelope.event);
  // An unknown name ends here, before the database job is started, so nothing is written.
  if (!wire_event) {
    co_return fail(AgentError(AgentErrorKind::kMessaging,
                              "tr_agent_task v1 envelope parse failed: unknown event " + envelope.event));
  }
  Incoming in{clock, sender_contact_id, message_id, text, envelope, fsm_event_of(*wire_event), std::nullopt};
  Database* handle = &db;
  // The job uses in by reference from a pool thread, so it must be awaited before this frame ends.
  // The database is held by pointer and must outlive the call.
  auto job = base::spawn_blocking(
      [handle, &in]() { return handle->with_transaction([&in](Connection& c) { return apply_locked(c, in); }); });
  Result<ApplyOutcome> outcome = co_await std::move(job);
  // Reads invite_refusal, which the job may have set, so it has to follow the co_await. A failed
  // transaction is left for the caller to report.
  if (outcome) log_dropped(in, *outcome);
  co_return outcome;
}

std::shared_ptr<AgentTaskApplier> make_agent_task_applier(const base::Clock& clock) {
  return std::make_shared<InstalledApplier>(clock);
}

}  // namespace tavrel::agent::agent_task
