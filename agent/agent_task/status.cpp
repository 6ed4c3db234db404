/*
 * Turns one task's stored rows into a single JSON object. build_task_status takes the id out of
 * the arguments, read_status_rows gathers the task, its participants, its newest event and its
 * newest current artifact into a StatusRows, and status_json builds the view from that copy with
 * no further database access. A row that cannot be read ends the call with its error, while
 * metadata or payload text that does not parse turns into nulls in the finished view. Members
 * appear in the order they are assigned, because ordered_json keeps insertion order.
 */
#include "agent/agent_task/status.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "agent/agent_core.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::agent_task {

namespace {

using ordered_json = nlohmann::ordered_json;

// Both refusals raised here, the missing argument and the unknown task, get this kind; store
// errors pass through with their own.
AgentError messaging_error(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

// Tests presence and not value, so an optional holding 0 shows as 0. Both branches name
// ordered_json to give the conditional one type.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Named rather than file-local: coroutine frames hold them across a wait.
namespace status_detail {

// Filled by position in read_event. The first three fields are all strings, so swapping two of
// them would still compile and would mislabel the values.
struct LatestEvent {
  std::string event_kind;
  std::string actor_contact_id;
  // Kept as raw text until status_json parses it, so a payload that is not JSON cannot fail the
  // read.
  std::string payload_json;
  std::int64_t created_at = 0;
};

struct LatestArtifact {
  std::string artifact_id;
  std::string producer_contact_id;
  bool is_final = false;
  std::int64_t created_at = 0;
};

}  // namespace status_detail

namespace {

using status_detail::LatestArtifact;
using status_detail::LatestEvent;

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace status_detail {

// Everything the view shows, read under one hold of the lock.
struct StatusRows {
  AgentTaskRow task;
  std::vector<ParticipantRow> participants;
  // Empty when the task has no event; latest_event and latest_sla_result are then both null.
  std::optional<LatestEvent> event;
  std::optional<LatestArtifact> artifact;
};

}  // namespace status_detail

namespace {

using status_detail::StatusRows;

// The column numbers follow the SELECT list in read_status_rows, so the two must change together.
// If several columns fail, the error of the lowest-numbered one is returned.
Result<LatestEvent> read_event(const Statement& s) {
  auto kind = s.get<std::string>(0);
  auto actor = s.get<std::string>(1);
  auto payload = s.get<std::string>(2);
  auto created = s.get<std::int64_t>(3);
  if (!kind) return fail(std::move(kind).error());
  if (!actor) return fail(std::move(actor).error());
  if (!payload) return fail(std::move(payload).error());
  if (!created) return fail(std::move(created).error());
  return LatestEvent{std::move(*kind), std::move(*actor), std::move(*payload), *created};
}

Result<LatestArtifact> read_artifact(const Statement& s) {
  auto id = s.get<std::string>(0);
  auto producer = s.get<std::string>(1);
  // Column 2 is left out of this sequence because is_final is read below through the raw
  // statement.
  auto created = s.get<std::int64_t>(3);
  if (!id) return fail(std::move(id).error());
  if (!producer) return fail(std::move(producer).error());
  if (!created) return fail(std::move(created).error());
  // Exactly the integer 1 is final; any other stored value, text included, is not.
  sqlite3_stmt* raw = s.raw();
  // The type test is needed because sqlite3_column_int64 converts: the text '1' would come back as
  // 1 and count as final. It also has to come first, since SQLite leaves the column type undefined
  // once a value has been converted.
  const bool is_final = sqlite3_column_type(raw, 2) == SQLITE_INTEGER && sqlite3_column_int64(raw, 2) == 1;
  return LatestArtifact{std::move(*id), std::move(*producer), is_final, *created};
}

// Among rows of one second the one recorded last wins: rowid breaks the tie.
Result<StatusRows> read_status_rows(Connection& c, const std::string& task_id) {
  // The result has two layers: the Result fails on a store error, and the optional inside is empty
  // when no row matches. Both are tested before **task is used below.
  auto task = get_agent_task(c, task_id);
  if (!task) return fail(std::move(task).error());
  if (!*task) return fail(messaging_error(fmt::format("unknown task_id '{}'", task_id)));
  auto participants = list_participants(c, task_id);
  if (!participants) return fail(std::move(participants).error());
  const SqlValue values[] = {task_id};
  // A task without events is not an error: the call succeeds with an empty optional.
  auto event = sql::first_row<LatestEvent>(c,
                                           "SELECT event_kind, actor_contact_id, payload_json, created_at FROM "
                                           "agent_task_events WHERE task_id = ?1 ORDER BY created_at DESC, rowid "
                                           "DESC LIMIT 1",
                                           values, read_event);
  if (!event) return fail(std::move(event).error());
  // Superseded rows are filtered out before the sort. With a current artifact from second 100 and
  // a superseded one from second 200, the one from 100 is returned.
  auto artifact = sql::first_row<LatestArtifact>(c,
                                                 "SELECT artifact_id, producer_contact_id, is_final, created_at FROM "
                                                 "agent_task_artifacts WHERE task_id = ?1 AND superseded_at IS NULL "
                                                 "ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                                 values, read_artifact);
  if (!artifact) return fail(std::move(artifact).error());
  return StatusRows{std::move(**task), std::move(*participants), std::move(*event), std::move(*artifact)};
}

// A missing member and a member stored as null look the same to the caller. The null that
// stored_json_or_null gives for unreadable text also ends here as null.
ordered_json member_or_null(const ordered_json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? ordered_json(nullptr) : *found;
}

ordered_json event_json(const LatestEvent& event, const ordered_json& payload) {
  ordered_json entry = ordered_json::object();
  entry["event_kind"] = event.event_kind;
  entry["actor_contact_id"] = event.actor_contact_id;
  entry["payload"] = payload;
  entry["created_at"] = event.created_at;
  return entry;
}

ordered_json artifact_json(const LatestArtifact& artifact) {
  ordered_json entry = ordered_json::object();
  entry["artifact_id"] = artifact.artifact_id;
  entry["producer_contact_id"] = artifact.producer_contact_id;
  entry["is_final"] = artifact.is_final;
  entry["created_at"] = artifact.created_at;
  return entry;
}

ordered_json status_json(const StatusRows& rows) {
  const AgentTaskRow& task = rows.task;
  const ordered_json metadata = stored_json_or_null(task.metadata_json);
  // Parsed once and used twice below, for the event entry and for latest_sla_result.
  const ordered_json payload = rows.event ? stored_json_or_null(rows.event->payload_json) : ordered_json(nullptr);
  ordered_json view = ordered_json::object();
  view["task_id"] = task.task_id;
  view["kind"] = task.kind;
  view["topic"] = task.topic;
  view["state"] = std::string(state_text(task.state));
  view["current_round"] = task.current_round;
  view["max_rounds"] = or_null(task.max_rounds);
  view["deadline_at"] = or_null(task.deadline_at);
  view["parent_task_id"] = or_null(task.parent_task_id);
  view["participants"] = participants_to_json(rows.participants);
  view["latest_event"] = rows.event ? event_json(*rows.event, payload) : ordered_json(nullptr);
  view["latest_artifact"] = rows.artifact ? artifact_json(*rows.artifact) : ordered_json(nullptr);
  view["sla_terms"] = member_or_null(metadata, "sla_terms");
  // Looks at the payload of the newest event alone; earlier events are not searched.
  view["latest_sla_result"] = sla_result_of_payload(payload);
  view["semantic_intent"] = member_or_null(metadata, "semantic_intent");
  view["created_at"] = task.created_at;
  view["updated_at"] = task.updated_at;
  view["closed_at"] = or_null(task.closed_at);
  return view;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> build_task_status(AgentCore& core,
                                                                         nlohmann::ordered_json args) {
  // An empty string or a number such as 7 also comes back as none, and so gets the same refusal as
  // an absent member.
  const auto task_id = optional_string_arg(args, "task_id");
  if (!task_id) co_return fail(messaging_error("missing required argument 'task_id'"));
  // One hold of the lock for all four reads: the members agree with each other.
  auto read = sql::on_db_owned(core.db, [&task_id](Connection& c) { return read_status_rows(c, *task_id); });
  // The lambda refers to task_id, which lives in this coroutine's frame and so stays valid across
  // the wait.
  auto rows = co_await std::move(read);
  if (!rows) co_return fail(std::move(rows).error());
  co_return status_json(*rows);
}

// The row's task_id and capabilities_snapshot are left out of the entries.
nlohmann::ordered_json participants_to_json(const std::vector<ParticipantRow>& rows) {
  ordered_json list = ordered_json::array();
  for (const auto& row : rows) {
    ordered_json entry = ordered_json::object();
    entry["contact_id"] = row.contact_id;
    entry["role"] = std::string(role_text(row.role));
    entry["joined_at"] = or_null(row.joined_at);
    entry["last_active_at"] = or_null(row.last_active_at);
    entry["left_at"] = or_null(row.left_at);
    list.push_back(std::move(entry));
  }
  return list;
}

nlohmann::ordered_json sla_result_of_payload(const nlohmann::ordered_json& payload) {
  return member_or_null(payload, "sla_result");
}

nlohmann::ordered_json stored_json_or_null(std::string_view text) {
  auto document =
      base::json::read_strict(text, {kStoredJsonMaxDepth, base::json::RepeatedMembers::kKeepLast, {}});
  // The parse error is dropped here, so a caller cannot tell unreadable text from the valid JSON
  // text null.
  if (!document) return nullptr;
  return std::move(*document).take_json();
}

}  // namespace tavrel::agent::agent_task
