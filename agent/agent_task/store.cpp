/*
 * Reads and writes tasks, participants and events through SQL with bound values, and supplies the
 * helpers that build envelopes, read arguments and settle the local agent's role. The read
 * functions pick columns by index from the SELECT lists further down and turn state and role text
 * into enums, failing on text the parsers do not know. The inserts and the state update take their
 * times from store_now. require_local_participant combines list_participants with local_role_of,
 * and its Database overload runs the same check through sql::on_db_owned for callers that have no
 * open connection.
 */
#include "agent/agent_task/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/storage/sql_rows.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::agent_task {

namespace {

using ordered_json = nlohmann::ordered_json;

// std::monostate stands for SQL NULL, which keeps an absent limit or deadline apart from a stored
// 0.
SqlValue opt_int(std::optional<std::int64_t> v) { return v ? SqlValue(*v) : SqlValue(std::monostate{}); }

// T is deduced from the target field, so an optional field asks the statement for an optional and
// a plain field for a plain value. On failure the target keeps what it held.
template <class T>
Result<void> read_into(const Statement& s, int column, T& out) {
  auto value = s.get<T>(column);
  if (!value) return fail(std::move(value).error());
  out = std::move(value).value();
  return {};
}

// Unknown text is an error and not a default state, because transitions are decided on this value
// and a guessed state could let a wrong one through.
Result<void> read_state(const Statement& s, int column, AgentTaskState& out) {
  auto text = s.get<std::string>(column);
  if (!text) return fail(std::move(text).error());
  const auto state = parse_state_text(*text);
  if (!state) return fail(AgentError::database(fmt::format("unknown state literal '{}'", *text)));
  out = *state;
  return {};
}

// Follows the same rule as read_state: the target is assigned after the text has parsed, so a
// failed read leaves the default role in place.
Result<void> read_role(const Statement& s, int column, ParticipantRole& out) {
  auto text = s.get<std::string>(column);
  if (!text) return fail(std::move(text).error());
  const auto role = parse_participant_role(*text);
  if (!role) return fail(AgentError::database(fmt::format("unknown role literal '{}'", *text)));
  out = *role;
  return {};
}

Result<AgentTaskRow> read_task(const Statement& s) {
  AgentTaskRow r;
  // Braced initialisers run left to right, so all columns are read first and the loop then reports
  // the failure with the lowest index. The indexes mirror the SELECT list in get_agent_task;
  // several neighbouring columns share a type, so a changed order there could fill the wrong
  // fields without an error.
  Result<void> steps[] = {
      read_into(s, 0, r.task_id),        read_into(s, 1, r.kind),           read_into(s, 2, r.topic),
      read_into(s, 3, r.initiator_contact_id), read_state(s, 4, r.state), read_into(s, 5, r.current_round),
      read_into(s, 6, r.max_rounds),     read_into(s, 7, r.deadline_at),    read_into(s, 8, r.parent_task_id),
      read_into(s, 9, r.metadata_json),  read_into(s, 10, r.created_at),    read_into(s, 11, r.updated_at),
      read_into(s, 12, r.closed_at),
  };
  for (auto& step : steps) {
    if (!step) return fail(std::move(step).error());
  }
  return r;
}

// Fills a row it is handed, where read_task returns one, to suit sql::rows. After a failure the
// row may be partly filled and must not be used. The indexes mirror the SELECT list in
// list_participants.
Result<void> read_participant(const Statement& s, ParticipantRow& r) {
  Result<void> steps[] = {
      read_into(s, 0, r.task_id),   read_into(s, 1, r.contact_id),     read_role(s, 2, r.role),
      read_into(s, 3, r.capabilities_snapshot), read_into(s, 4, r.joined_at), read_into(s, 5, r.last_active_at),
      read_into(s, 6, r.left_at),
  };
  for (auto& step : steps) {
    if (!step) return step;
  }
  return {};
}

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
// The replace handler swaps invalid UTF-8 for U+FFFD, where the library's default handler would
// throw.
std::string compact(const ordered_json& value) {
  return value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace

std::int64_t store_now(const base::Clock& clock) {
  const std::uint64_t now = clock.unix_seconds_now();
  // The clock is unsigned and SQLite integers are signed 64-bit. Capping before the cast keeps a
  // reading above 9223372036854775807 from turning into a negative time.
  return static_cast<std::int64_t>(std::min<std::uint64_t>(now, std::numeric_limits<std::int64_t>::max()));
}

Result<std::string> insert_agent_task(Connection& c, const base::Clock& clock, std::string_view kind,
                                      std::string_view topic, std::optional<std::int64_t> max_rounds,
                                      std::optional<std::int64_t> deadline_at, std::string_view metadata_json) {
  // Generated here and not by the database, so it can be returned without reading the row back.
  std::string task_id = base::uuid_v7().to_string();
  // The bare SqlValue() entries are ?4, the initiator, and ?7, the parent. ?9 is used twice, so
  // created_at and updated_at start out equal. The state is a literal in the statement and must
  // stay a text that parse_state_text accepts, or the new row could not be read back.
  const SqlValue values[] = {task_id,          std::string(kind), std::string(topic), SqlValue(),
                             opt_int(max_rounds), opt_int(deadline_at), SqlValue(), std::string(metadata_json),
                             store_now(clock)};
  auto inserted = c.execute_cached(
      "INSERT INTO agent_tasks (task_id, kind, topic, initiator_contact_id, state, current_round, max_rounds, "
      "deadline_at, parent_task_id, metadata_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
      "'submitted_draft', 0, ?5, ?6, ?7, ?8, ?9, ?9)",
      values);
  if (!inserted) return fail(std::move(inserted).error());
  return task_id;
}

Result<void> insert_participant(Connection& c, const base::Clock& clock, std::string_view task_id,
                                std::string_view contact_id, ParticipantRole role) {
  // ?4 leaves capabilities_snapshot NULL, and ?5 sets joined_at and last_active_at to the same
  // second.
  const SqlValue values[] = {std::string(task_id), std::string(contact_id), std::string(role_text(role)), SqlValue(),
                             store_now(clock)};
  auto inserted = c.execute_cached(
      "INSERT OR IGNORE INTO agent_task_participants (task_id, contact_id, role, capabilities_snapshot, joined_at, "
      "last_active_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
      values);
  // A row ignored as a duplicate also counts as success, so the result does not tell whether one
  // was added. The existing row's last_active_at is not refreshed either.
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

Result<std::vector<ParticipantRow>> list_participants(Connection& c, std::string_view task_id) {
  const SqlValue values[] = {std::string(task_id)};
  // joined_at is the sole sort key; the order among rows that joined in the same second is left
  // open.
  return sql::rows<ParticipantRow>(c,
                                   "SELECT task_id, contact_id, role, capabilities_snapshot, joined_at, "
                                   "last_active_at, left_at FROM agent_task_participants WHERE task_id = ?1 ORDER BY "
                                   "joined_at ASC",
                                   values, read_participant, 4);
}

Result<std::uint64_t> set_agent_task_state(Connection& c, const base::Clock& clock, std::string_view task_id,
                                           AgentTaskState state) {
  // Read once, so that updated_at and closed_at agree when a task closes.
  const std::int64_t now = store_now(clock);
  // ?3 is NULL for an open state, and COALESCE then falls back to the stored closed_at. A terminal
  // state written at 500 sets closed_at to 500; an open state at 600 moves updated_at to 600 and
  // leaves closed_at at 500; another terminal state at 700 sets both to 700.
  const SqlValue values[] = {std::string(state_text(state)), now, is_terminal(state) ? SqlValue(now) : SqlValue(),
                             std::string(task_id)};
  return c.execute_cached(
      "UPDATE agent_tasks SET state = ?1, updated_at = ?2, closed_at = COALESCE(?3, closed_at) WHERE task_id = ?4",
      values);
}

Result<std::optional<AgentTaskRow>> get_agent_task(Connection& c, std::string_view task_id) {
  const SqlValue values[] = {std::string(task_id)};
  return sql::first_row<AgentTaskRow>(c,
                                      "SELECT task_id, kind, topic, initiator_contact_id, state, current_round, "
                                      "max_rounds, deadline_at, parent_task_id, metadata_json, created_at, "
                                      "updated_at, closed_at FROM agent_tasks WHERE task_id = ?1",
                                      values, read_task);
}

Result<std::optional<std::string>> insert_task_event(Connection& c, const base::Clock& clock, std::string_view task_id,
                                                     std::string_view event_kind, std::string_view actor_contact_id,
                                                     std::string_view payload_json,
                                                     const std::optional<std::string>& source_message_id) {
  // Made before it is known whether the row goes in; if the insert is ignored, this id is
  // discarded.
  std::string event_id = base::uuid_v7().to_string();
  const SqlValue values[] = {event_id,
                             std::string(task_id),
                             std::string(event_kind),
                             std::string(actor_contact_id),
                             std::string(payload_json),
                             sql::opt_text(source_message_id),
                             store_now(clock)};
  auto changed = c.execute_cached(
      "INSERT OR IGNORE INTO agent_task_events (event_id, task_id, event_kind, actor_contact_id, payload_json, "
      "source_message_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      values);
  if (!changed) return fail(std::move(changed).error());
  // Zero changed rows means the insert was ignored. That is reported as success without an id, so
  // a caller can tell a repeated message from a store failure.
  if (*changed == 0) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(event_id));
}

Result<std::string> encode_task_envelope(TaskFsmEvent event, std::string_view task_id,
                                         const nlohmann::ordered_json& extra) {
  ordered_json envelope = ordered_json::object();
  envelope["tr_agent_task"] = "v1";
  envelope["event"] = std::string(event_wire_name(event));
  envelope["task_id"] = std::string(task_id);
  // ordered_json replaces a present member in place and appends a new one, in extra's own order.
  if (extra.is_object()) {
    // Runs after the three fixed members are set, so extra wins on a clash. With extra
    // {"note":1,"event":"x"} the envelope reads tr_agent_task, event "x", task_id, note.
    for (const auto& [name, value] : extra.items()) envelope[name] = value;
  }
  return compact(envelope);
}

// Neither text has to be valid UTF-8, since compact replaces bad bytes and does not throw.
std::string dead_letter_payload(std::string_view wire_event, std::string_view reason) {
  ordered_json payload = ordered_json::object();
  payload["kind"] = "agent_task_dead_letter";
  payload["wire_event"] = std::string(wire_event);
  payload["reason"] = std::string(reason);
  return compact(payload);
}

std::optional<std::string> optional_string_arg(const nlohmann::ordered_json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find(name);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  // get_ref throws on a type mismatch, so the is_string test above has to come first. The return
  // below copies the text, and the result does not depend on args staying alive.
  const auto& text = found->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

ParticipantRole local_role_of(const std::vector<ParticipantRow>& rows) {
  // This order decides, not the order of the rows: if "self" is listed as Observer and then as
  // Reviewer, Reviewer is returned. A role added to the enum must be added here too, or a "self"
  // row holding just that role would be reported as Observer.
  constexpr std::array kPreference = {ParticipantRole::Initiator, ParticipantRole::Responder,
                                      ParticipantRole::Reviewer, ParticipantRole::Delegate, ParticipantRole::Observer};
  for (const ParticipantRole role : kPreference) {
    const bool held = std::any_of(rows.begin(), rows.end(), [&](const ParticipantRow& row) {
      return row.contact_id == kSelfContactId && row.role == role;
    });
    if (held) return role;
  }
  return ParticipantRole::Observer;
}

Result<ParticipantRole> require_local_participant(Connection& c, std::string_view task_id) {
  auto rows = list_participants(c, task_id);
  if (!rows) return fail(std::move(rows).error());
  // Checked separately because local_role_of also answers Observer when there is no "self" row;
  // without this test an outsider would pass as an observer.
  const bool present = std::any_of(rows->begin(), rows->end(),
                                   [](const ParticipantRow& row) { return row.contact_id == kSelfContactId; });
  if (!present) {
    return fail(AgentError(AgentErrorKind::kMessaging,
                           fmt::format("local agent is not a participant in task '{}' — cannot act", task_id)));
  }
  return local_role_of(*rows);
}

// Both parameters come by value so that the coroutine frame owns them during the wait; the lambda
// refers to the task_id held there. The call inside the lambda passes a Connection and so picks
// the overload above.
boost::asio::awaitable<Result<ParticipantRole>> require_local_participant(std::shared_ptr<Database> db,
                                                                          std::string task_id) {
  auto find = sql::on_db_owned(db, [&task_id](Connection& c) { return require_local_participant(c, task_id); });
  co_return co_await std::move(find);
}

}  // namespace tavrel::agent::agent_task
