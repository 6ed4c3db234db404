/*
 * Dispatches an agent-task tool call by name and supplies what the tools share.
 * handle_agent_task_tool looks the name up in a fixed table and runs the function found there.
 * Tools that change a task go through check_and_record, which loads the task, checks the local
 * role and the state machine and lets the tool write its rows, all in one transaction. The
 * argument readers at the end turn JSON members into typed values, and the failures built here are
 * worded as messaging errors.
 */
#include "agent/agent_task/handlers.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "agent/agent_core.hpp"
#include "agent/agent_task/handler_steps.hpp"
#include "agent/agent_task/status.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::agent_task {

namespace handler_steps {

AgentError messaging_error(std::string text) { return AgentError(AgentErrorKind::kMessaging, std::move(text)); }

Result<void> record_event(Connection& c, const base::Clock& clock, const std::string& task_id, TaskFsmEvent event,
                          const std::string& payload_json) {
  // The row is written on the connection passed in. A Record callback must pass on the
  // transaction's connection, so that the event stands or falls with the tool's other rows.
  auto inserted = insert_task_event(c, clock, task_id, event_wire_name(event), kSelfContactId, payload_json,
                                    std::nullopt);
  if (!inserted) return fail(std::move(inserted).error());
  return {};
}

namespace {

// Expects the caller to hold the connection's lock already. The order is the contract: lookup, the
// tool's own check, role, state machine, then the writes, so `record` can rely on every check
// having passed.
Result<Checked> check_and_record_locked(Connection& c, const std::string& task_id,
                                        TaskFsmEvent event, const BeforeRole& before_role, const Record& record,
                                        bool list_after) {
  auto checked = Database::transaction_locked(c, [&](Connection& tx) -> Result<Checked> {
    auto task = get_agent_task(tx, task_id);
    if (!task) return fail(std::move(task).error());
    // The outer layer was a database error, handled above; an empty inner optional means that no
    // such task exists.
    if (!*task) return fail(messaging_error(fmt::format("unknown task_id '{}'", task_id)));
    // An empty std::function throws when called, so a tool without a check of its own is skipped
    // here.
    if (before_role) {
      if (auto allowed = before_role(**task); !allowed) return fail(std::move(allowed).error());
    }
    auto role = require_local_participant(tx, task_id);
    if (!role) return fail(std::move(role).error());
    const FsmOutcome decided = check_fsm((*task)->state, *role, event);
    if (!decided) return fail(messaging_error(decided.error().text()));
    // Moves the row out of `task`, so it has to follow check_fsm, which still reads the state from
    // it. The task keeps its old state in `out`; the decided one sits beside it in new_state,
    // empty when nothing changes. The envelope starts empty for `record` to fill.
    Checked out{std::move(**task), *decided, {}, {}};
    if (auto recorded = record(tx, out); !recorded) return fail(std::move(recorded).error());
    return out;
  });
  if (!checked || !list_after) return checked;
  // Runs after the commit, so the list includes participants that `record` has just added or
  // changed. A tool that fills the list itself passes false for `list_after`, or its list would be
  // replaced here.
  auto participants = list_participants(c, task_id);
  if (!participants) return fail(std::move(participants).error());
  checked->participants = std::move(*participants);
  return checked;
}

}  // namespace

boost::asio::awaitable<Result<Checked>> check_and_record(AgentCore& core, const std::string& task_id,
                                                         TaskFsmEvent event, const BeforeRole& before_role,
                                                         const Record& record, bool list_after) {
  // The lambda captures by reference, and the parameters are references themselves, so the caller
  // must keep the id and both callbacks alive until the awaitable completes.
  auto locked = sql::on_db_owned(core.db, [&](Connection& c) {
    return check_and_record_locked(c, task_id, event, before_role, record, list_after);
  });
  co_return co_await std::move(locked);
}

// Does not pass through check_and_record: no event is recorded and the state machine is not asked.
ToolResult status(AgentCore& core, const ordered_json& args) { co_return co_await build_task_status(core, args); }

}  // namespace handler_steps

namespace {

using handler_steps::ordered_json;
using ToolFunction = handler_steps::ToolResult (*)(AgentCore&, const ordered_json&);

struct NamedTool {
  std::string_view name;
  ToolFunction run;
};

// Each name must be exactly what callers send, since the lookup compares whole strings. The size
// is fixed: when adding a tool, raise it together with the entry.
constexpr std::array<NamedTool, 15> kTools = {{
    {"tavrel_agent_task_create_draft", handler_steps::create_draft},
    {"tavrel_agent_task_send_invites", handler_steps::send_invites},
    {"tavrel_agent_task_invite_accept", handler_steps::invite_accept},
    {"tavrel_agent_task_invite_decline", handler_steps::invite_decline},
    {"tavrel_agent_task_send_message", handler_steps::send_task_message},
    {"tavrel_agent_task_complete_round", handler_steps::complete_round},
    {"tavrel_agent_task_produce_artifact", handler_steps::produce_artifact},
    {"tavrel_agent_task_delegate", handler_steps::delegate},
    {"tavrel_agent_task_request_input", handler_steps::request_input},
    {"tavrel_agent_task_provide_input", handler_steps::provide_input},
    {"tavrel_agent_task_suspend", handler_steps::suspend},
    {"tavrel_agent_task_resume", handler_steps::resume},
    {"tavrel_agent_task_complete", handler_steps::complete},
    {"tavrel_agent_task_cancel", handler_steps::cancel},
    {"tavrel_agent_task_status", handler_steps::status},
}};

ToolFunction tool_named(std::string_view name) {
  for (const auto& tool : kTools) {
    if (tool.name == name) return tool.run;
  }
  return nullptr;
}

// Arguments that are not an object are treated like a missing member. The result points into
// `args` and is valid only while that document lives unchanged. A member holding JSON null is
// still found, so the readers check the type themselves.
const ordered_json* member(const ordered_json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto found = args.find(name);
  return found == args.end() ? nullptr : &*found;
}

}  // namespace

// The core and the arguments are taken by value so that the coroutine owns them while the tool
// works on references to them. `name` is only a view: its text must last until the lookup and any
// error message are done.
boost::asio::awaitable<Result<nlohmann::ordered_json>> handle_agent_task_tool(std::shared_ptr<AgentCore> core,
                                                                              std::string_view name,
                                                                              nlohmann::ordered_json args) {
  const ToolFunction run = tool_named(name);
  if (run == nullptr) {
    co_return fail(handler_steps::messaging_error(fmt::format("agent_task handlers do not own tool '{}'", name)));
  }
  // Awaits the tool here instead of handing its awaitable on, because `core` and `args` live in
  // this coroutine's frame and would be gone before the tool had finished.
  co_return co_await run(*core, args);
}

Result<std::string> required_string_arg(const nlohmann::ordered_json& args, std::string_view name) {
  auto text = optional_string_arg(args, name);
  if (!text) return fail(handler_steps::messaging_error(fmt::format("missing required argument '{}'", name)));
  return std::move(*text);
}

// Keeps order and duplicates and drops pieces that are blank after trimming: "a, ,b," gives "a"
// and "b". No text gives an empty list, the same as text made only of commas and spaces.
std::vector<std::string> split_id_list(const std::optional<std::string>& text) {
  std::vector<std::string> ids;
  if (!text) return ids;
  std::string_view rest = *text;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // Without a further comma, `comma` is npos and substr takes the whole remainder, so the last
    // piece is handled before the loop ends.
    const std::string_view piece = trim_unicode_whitespace(rest.substr(0, comma));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

std::optional<std::int64_t> optional_integer_arg(const nlohmann::ordered_json& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  if (value == nullptr) return std::nullopt;
  // The JSON library reports unsigned numbers as integers too, so they are excluded here and
  // range-checked below. A parsed -5 takes this branch, a parsed 5 the next one.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    // 9223372036854775807 still fits; one more would turn negative in the cast, so it yields no
    // value, as an absent argument does. Fractions such as 1.5 also end with no value.
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  return std::nullopt;
}

// Only a JSON true counts. The string "true", the number 1 and a missing member all read as false,
// without an error.
bool optional_flag_arg(const nlohmann::ordered_json& args, std::string_view name) {
  const ordered_json* value = member(args, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Result<nlohmann::ordered_json> json_text_arg(std::string_view text, std::string_view what) {
  // Repeated members are accepted and the last one wins, so {"a":1,"a":2} reads as a = 2. Nesting
  // is limited by kArgumentJsonMaxDepth. On failure, `what` opens the message, so it should name
  // the argument.
  auto document = base::json::read_strict(text, {kArgumentJsonMaxDepth, base::json::RepeatedMembers::kKeepLast, {}});
  if (!document) return fail(handler_steps::messaging_error(fmt::format("{} {}", what, document.error())));
  return std::move(*document).take_json();
}

}  // namespace tavrel::agent::agent_task
