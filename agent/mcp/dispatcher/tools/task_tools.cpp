/*
 * Handlers here turn JSON arguments into calls on the scheduling functions and on the task
 * service, then build the reply. Control runs one way: required arguments are read first, so a bad
 * call returns before the database is touched, then the service is awaited, and its error is
 * handed on or its value becomes JSON. The create, update, complete and list handlers share
 * task_service for access and task_json for output, which gives a task the same shape in all four.
 * Nothing is kept between calls; state lives in the core's database.
 */
#include "agent/mcp/dispatcher/tools/task_tools.hpp"

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/services/scheduled_dispatch.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Keeps an absent value visible as a null member instead of dropping it: a task without a due date
// answers "due_date":null. Both branches are spelled as ordered_json because the conditional needs
// one common type.
template <class T>
ordered_json or_null(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// A new service for each call, over the core's database. The clock is dereferenced here, so
// context.clock must be set before a task tool runs. Callers hold the result in a local, which
// keeps it alive in the coroutine frame while its methods are awaited.
tasks::TaskService task_service(ToolContext& context) { return tasks::TaskService(context.core->db, *context.clock); }

// Arguments are checked in the order contact_id, text, send_at, and the first bad one ends the
// call. The time is not compared with the clock here; any refusal of it comes from
// schedule_message.
Answer schedule_message_tool(ToolContext& context, const ordered_json& args) {
  constexpr std::string_view kTool = "tavrel_task_schedule_message";
  auto contact_id = require_text(args, kTool, "contact_id");
  if (!contact_id) co_return fail(std::move(contact_id).error());
  auto text = require_text(args, kTool, "text");
  if (!text) co_return fail(std::move(text).error());
  auto send_at = require_i64(args, kTool, "send_at");
  if (!send_at) co_return fail(std::move(send_at).error());
  // The two strings are moved away and must not be read after this line; send_at is passed as a
  // plain number because the answer repeats it.
  auto scheduled = co_await schedule_message(*context.core, std::move(*contact_id), std::move(*text), *send_at);
  if (!scheduled) co_return fail(std::move(scheduled).error());
  ordered_json answer;
  answer["status"] = "scheduled";
  answer["schedule_id"] = std::move(*scheduled);
  answer["send_at"] = *send_at;
  co_return answer;
}

// The status of a schedule that a cancel did not delete; none when there is no row.
boost::asio::awaitable<Result<std::optional<std::string>>> schedule_status(AgentCore& core,
                                                                         const std::string& schedule_id) {
  // Capturing by reference is valid because this coroutine awaits the read to its end, and the
  // caller keeps the string in its own frame meanwhile.
  auto read = [&schedule_id](Connection& c) {
    const SqlValue key[] = {schedule_id};
    return c.query_value_cached<std::string>("SELECT status FROM scheduled_messages WHERE schedule_id = ?1", key);
  };
  co_return co_await sql::on_db(core.db, read);
}

// Tries the delete first and looks at the row only when nothing was deleted, so the usual cancel
// costs one database call. Example: an id whose row reads "sent" deletes 0 rows and answers
// "not_pending" with current_status "sent".
Answer schedule_cancel_tool(ToolContext& context, const ordered_json& args) {
  auto schedule_id = require_text(args, "tavrel_task_schedule_cancel", "schedule_id");
  if (!schedule_id) co_return fail(std::move(schedule_id).error());
  // The id is passed without a move, since the status lookup and both answers still need it.
  auto deleted = co_await cancel_scheduled_message(*context.core, *schedule_id);
  if (!deleted) co_return fail(std::move(deleted).error());
  if (*deleted == 0) {
    // A schedule the sweep already handled was not withdrawn: say so rather than "cancelled".
    // An id with no row at all (never made, or withdrawn before) still reads as cancelled.
    auto status = co_await schedule_status(*context.core, *schedule_id);
    if (!status) co_return fail(std::move(status).error());
    // The left side is an optional string. An empty one equals no text, so a missing row falls
    // through to the "cancelled" answer, and the double dereference below runs only when a value
    // is present.
    if (*status == "sent" || *status == "failed") {
      ordered_json answer;
      answer["status"] = "not_pending";
      answer["schedule_id"] = std::move(*schedule_id);
      answer["current_status"] = std::move(**status);
      co_return answer;
    }
  }
  ordered_json answer;
  answer["status"] = "cancelled";
  answer["schedule_id"] = std::move(*schedule_id);
  co_return answer;
}

// Title is the one required argument. The others go to the service as optionals without a check of
// their content here, and the answer is built from the task the service returns rather than from
// the arguments.
Answer task_create_tool(ToolContext& context, const ordered_json& args) {
  auto title = require_text(args, "tavrel_task_create", "title");
  if (!title) co_return fail(std::move(title).error());
  auto service = task_service(context);
  auto created = co_await service.create_task(std::move(*title), arg_text(args, "description"),
                                              arg_text(args, "task_type"), arg_text(args, "priority"),
                                              arg_i64(args, "due_date"), arg_text(args, "contact_id"),
                                              arg_text(args, "group_id"));
  if (!created) co_return fail(std::move(created).error());
  co_return task_json(*created);
}

Answer task_list_tool(ToolContext& context, const ordered_json& args) {
  auto service = task_service(context);
  auto listed = co_await service.list_tasks(arg_text(args, "status"), arg_text(args, "contact_id"),
                                            arg_u32_low(args, "limit"));
  if (!listed) co_return fail(std::move(listed).error());
  // Made an array explicitly: a default ordered_json is null, so with no matching task the answer
  // would hold "tasks":null instead of an empty list.
  ordered_json list = ordered_json::array();
  for (const auto& task : *listed) list.push_back(task_json(task));
  ordered_json answer;
  answer["tasks"] = std::move(list);
  co_return answer;
}

// Six fields can be changed through this tool. Other members of the arguments, such as contact_id
// or task_type, are not read and so have no effect. To open another field, it must be copied into
// the changes here.
Answer task_update_tool(ToolContext& context, const ordered_json& args) {
  auto task_id = require_text(args, "tavrel_task_update", "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  tasks::TaskChanges changes;
  changes.title = arg_text(args, "title");
  changes.description = arg_text(args, "description");
  changes.priority = arg_text(args, "priority");
  changes.status = arg_text(args, "status");
  changes.due_date = arg_i64(args, "due_date");
  changes.assigned_to = arg_text(args, "assigned_to");
  auto service = task_service(context);
  auto updated = co_await service.update_task(std::move(*task_id), std::move(changes));
  if (!updated) co_return fail(std::move(updated).error());
  co_return task_json(*updated);
}

// Takes no completion time from the caller; the id alone goes to the service, and the returned
// task shows the resulting status and completed_at.
Answer task_complete_tool(ToolContext& context, const ordered_json& args) {
  auto task_id = require_text(args, "tavrel_task_complete", "task_id");
  if (!task_id) co_return fail(std::move(task_id).error());
  auto service = task_service(context);
  auto completed = co_await service.complete_task(std::move(*task_id));
  if (!completed) co_return fail(std::move(completed).error());
  co_return task_json(*completed);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order in the
// output; moving a line changes what clients see. Optional members go through or_null so that the
// set of keys stays the same for each task.
ordered_json task_json(const tasks::Task& task) {
  ordered_json out;
  out["task_id"] = task.task_id;
  out["title"] = task.title;
  out["description"] = or_null(task.description);
  out["task_type"] = task.task_type;
  out["priority"] = task.priority;
  out["status"] = task.status;
  out["due_date"] = or_null(task.due_date);
  out["start_at"] = or_null(task.start_at);
  out["end_at"] = or_null(task.end_at);
  out["reminder_at"] = or_null(task.reminder_at);
  out["contact_id"] = or_null(task.contact_id);
  out["group_id"] = or_null(task.group_id);
  out["assigned_to"] = or_null(task.assigned_to);
  out["source_message_id"] = or_null(task.source_message_id);
  out["parent_task_id"] = or_null(task.parent_task_id);
  out["tags"] = task.tags;
  out["created_at"] = task.created_at;
  out["updated_at"] = task.updated_at;
  out["completed_at"] = or_null(task.completed_at);
  return out;
}

// These names are repeated in the handlers that pass their tool name to require_text, so a rename
// has to be made in both places.
void register_task_tools(ToolRegistry& registry) {
  registry.add("tavrel_task_schedule_message", schedule_message_tool);
  registry.add("tavrel_task_schedule_cancel", schedule_cancel_tool);
  registry.add("tavrel_task_create", task_create_tool);
  registry.add("tavrel_task_list", task_list_tool);
  registry.add("tavrel_task_update", task_update_tool);
  registry.add("tavrel_task_complete", task_complete_tool);
}

}  // namespace tavrel::agent::mcp
