/*
 * Carries one tool call from arrival to answer: it charges the rate limit, settles confirmation,
 * runs the tool, queues an audit row and decorates the result. The handle_tools_call overloads all
 * lead to entry(), which may answer early with a fixed object; only a call that passes its gates
 * reaches run_and_decorate. A tool that needs two turns is first stored as a pending confirmation,
 * and a later tavrel_confirm replays it through the same entry. In an mcp_stdio session, tools
 * other than the setup ones go to the daemon, and run locally only when forwarding yields neither
 * a value nor an error. Audit writes wait in an AfterAnswer, which its owner has to run.
 */
#include "agent/mcp/dispatcher/tool_call_entry.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/mcp/confirmation/scrub.hpp"
#include "agent/mcp/dispatcher/confirm_reply.hpp"
#include "agent/mcp/dispatcher/unread_summary.hpp"
#include "agent/mcp/json_object.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "agent/services/contact_names.hpp"
#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"

namespace tavrel::agent::mcp {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using Outcome = Result<ordered_json>;

constexpr std::string_view kToolCallTarget = "tavrel_agent::mcp::dispatcher";
// The session type of an mcp-server process. It is compared as exact text to decide whether a call
// is forwarded to the daemon.
constexpr std::string_view kStdioSession = "mcp_stdio";
// The placeholders are filled by position in write_audit_row, so the column list and that value
// list must change together.
constexpr std::string_view kAuditSql =
    "INSERT INTO tool_audit_log (session_type, tool_name, tool_level, parameters_hash, result_status, caller_info, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// ---- reading arguments ----

const ordered_json* member(const ordered_json& arguments, std::string_view name) {
  // A missing key gives nullptr, while an explicit null gives a pointer to that null, so callers
  // test the pointer first and then the type. The pointer borrows from `arguments`.
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(name);
  return found == arguments.end() ? nullptr : &*found;
}

// Only the JSON value true counts; 1 and "true" do not. This is deliberately narrower than
// holds_confirm_style: here a match grants something, there it gets the call turned away.
bool member_is_true(const ordered_json& arguments, std::string_view name) {
  const ordered_json* value = member(arguments, name);
  return value && value->is_boolean() && value->get<bool>();
}

// A number, a text or true: what counts as a confirm-style argument on a two-turn tool.
bool holds_confirm_style(const ordered_json& arguments, std::string_view name) {
  // For numbers and texts only the type is looked at, so 0 and "" count too. False, null, lists
  // and objects do not: a two-turn call with confirm: false goes on to create a pending
  // confirmation.
  const ordered_json* value = member(arguments, name);
  return value && (value->is_number() || value->is_string() || (value->is_boolean() && value->get<bool>()));
}

// A missing member and one that is not a text both become "", which lets second_turn report a bad
// id and an absent id in the same way.
std::string text_member(const ordered_json& arguments, std::string_view name) {
  const ordered_json* value = member(arguments, name);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// ---- fixed answers ----

ordered_json forbidden_operator_answer() {
  // Like the other fixed answers here, this is returned as a value, not as an AgentError, and
  // before any audit row is built.
  ordered_json answer = ordered_json::object();
  answer["error_code"] = "forbidden_operator_only";
  answer["hint"] =
      "tavrel_abuse_action is restricted to operator-track installs (metadata.is_operator must = 'true').";
  return answer;
}

ordered_json direct_confirm_answer() {
  ordered_json answer = ordered_json::object();
  answer["error"] = "direct_confirm_deprecated";
  answer["hint"] =
      "This tool now requires two-phase confirmation. Call without `confirm`; you will receive a "
      "`pending_confirmation_id`; then call tavrel_confirm(id, user_response_text) on the next turn.";
  // The null id tells the caller that this call stored nothing it could confirm.
  answer["pending_confirmation_id"] = nullptr;
  return answer;
}

ordered_json underscore_confirm_answer() {
  ordered_json answer = ordered_json::object();
  answer["error"] = "underscore_confirm_arg_observed";
  answer["hint"] =
      "You sent `_confirm` (leading underscore). That arg is not part of the tavrel two-phase confirmation "
      "contract. The correct flow: (1) call this tool WITHOUT any confirm-style arg → you receive "
      "`pending_confirmation_id` + a first-turn payload; (2) ask the user the confirmation question; (3) on the "
      "next turn call `tavrel_confirm(pending_confirmation_id, user_response_text)` with the user's verbatim reply. "
      "Do NOT add `_confirm` / `confirm` / `confirmed` to subsequent calls.";
  answer["hint_zh"] =
      "你传了 `_confirm`(下划线前缀)。tavrel 双阶段确认不接受这个参数。正确流程:(1) 调用工具时不要带任何 confirm "
      "参数,会收到 pending_confirmation_id;(2) 把确认问题问用户;(3) 下一轮用 "
      "tavrel_confirm(pending_confirmation_id, user_response_text) 把用户原话传回来。不要在后续调用里加 `_confirm` / "
      "`confirm` / `confirmed`。";
  answer["pending_confirmation_id"] = nullptr;
  return answer;
}

ordered_json requires_confirmation_answer(std::string_view tool, bool schema_declares_confirm) {
  ordered_json answer = ordered_json::object();
  // Unlike the two-turn flow, nothing is stored for this answer: the caller repeats the whole call
  // with the flag added.
  answer["requires_confirmation"] = true;
  answer["tool"] = tool;
  answer["message"] = schema_declares_confirm
                          ? "This operation requires explicit confirmation. Call this tool again with confirm: true."
                          : "This operation requires explicit confirmation. Resend with _confirm: true.";
  answer["permission"] = "sensitive";
  // Has to name a flag that entry() accepts for this tool: `_confirm` works for every sensitive
  // tool, `confirm` only where the schema declares it.
  answer["confirm_field"] = schema_declares_confirm ? "confirm" : "_confirm";
  return answer;
}

// Looks only for a top-level property of that name in the input schema; the property's own type is
// not examined.
bool schema_declares_confirm(const ToolDescriptor& tool) {
  const ordered_json* properties = member(tool.input_schema, "properties");
  return properties && properties->is_object() && properties->contains("confirm");
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace tool_call_entry_detail {

// What the entry reads of a catalogued tool.
struct ToolGate {
  ToolLevel level;
  bool declares_confirm;
};

}  // namespace tool_call_entry_detail

namespace {

using tool_call_entry_detail::ToolGate;

// The level and `confirm` declaration of every name of the two catalogues, the first entry of a
// name winning, the listed catalogue before the supplementary one. The catalogues are constant
// texts, so they are read once per process rather than built afresh for every call.
const ToolGate* find_tool_gate(std::string_view name) {
  // A function-local static is initialised once even when several threads arrive together, and the
  // map is not changed afterwards, so the pointers returned below stay valid for the whole
  // process.
  static const std::unordered_map<std::string, ToolGate> gates = [] {
    std::unordered_map<std::string, ToolGate> out;
    for (auto* list : {tool_catalogue, supplementary_tool_catalogue}) {
      for (const ToolDescriptor& tool : list()) {
        // try_emplace leaves an existing entry alone, which is what makes the first occurrence of
        // a name win.
        out.try_emplace(tool.name, ToolGate{tool.level, schema_declares_confirm(tool)});
      }
    }
    return out;
  }();
  const auto found = gates.find(std::string(name));
  // nullptr means the name is in neither catalogue; entry() then records the level as "unknown".
  return found == gates.end() ? nullptr : &found->second;
}

// ---- the second turn ----

asio::awaitable<Outcome> second_turn(std::shared_ptr<AgentCore> core, const ordered_json& arguments,
                                     const std::string& session_type, const ToolCallServices& services,
                                     base::AfterAnswer& after) {
  // `arguments`, `session_type` and `services` are references into frames that stay suspended on
  // this coroutine, so they remain valid across its waits.
  const std::string id = text_member(arguments, "pending_confirmation_id");
  const std::string reply = text_member(arguments, "user_response_text");
  if (id.empty()) co_return missing_confirmation_id_answer();

  PendingConfirmationStore& store = *services.confirmations;
  // The store call may block, so it runs on the blocking pool. Capturing `id` by reference works
  // because this frame holds it and stays suspended until the call is done.
  auto take = base::spawn_blocking([&store, &id] { return store.take_pending_confirmation(id); });
  std::optional<PendingConfirmation> pending = co_await std::move(take);
  // An id that was never issued and one that has expired get the same answer.
  if (!pending) co_return expired_or_unknown_answer();

  // The tool's name goes into the reading along with the reply, and the verdict alone decides
  // whether the tool runs. A refusal and an unclear reply both end here as ordinary values,
  // without a replay.
  const ReplyReading reading = read_confirmation_reply(reply, pending->tool_name);
  switch (reading.verdict) {
    case ReplyVerdict::Refusal:
      base::log::info(kToolCallTarget, "ADR-030 confirmation rejected by user",
                      {{"confirmation_id", id}, {"tool", pending->tool_name}, {"matched_negative", reading.matched}});
      co_return rejected_answer(pending->tool_name);
    case ReplyVerdict::Ambiguous:
      base::log::info(kToolCallTarget, "ADR-030 confirmation ambiguous — user must answer clearly",
                      {{"confirmation_id", id}, {"tool", pending->tool_name}});
      co_return ambiguous_answer(pending->tool_name);
    case ReplyVerdict::Acceptance:
      break;
  }
  base::log::info(kToolCallTarget, "ADR-030 confirmation accepted — replaying tool",
                  {{"confirmation_id", id}, {"tool", pending->tool_name}, {"matched_positive", reading.matched}});
  // Built from the stored call together with the arguments of this tavrel_confirm call, so the
  // client does not have to send the tool's arguments again.
  ordered_json replay = replay_arguments(*pending, arguments);
  base::log::debug(kToolCallTarget, "ADR-030 about to recursively dispatch",
                   {{"tool_name", pending->tool_name},
                    {"replay_args_is_object", replay.is_object()},
                    {"replay_args_has_marker", member(replay, kConfirmedViaPendingId) != nullptr}});
  // The replay goes through the whole entry, so the rate limit is charged again, now at the
  // replayed tool's own cost. Passing `after` on puts the replay's audit row in the outer call's
  // queue, and the owner of that queue commits it.
  co_return co_await handle_tools_call_on(services, std::move(core), pending->tool_name, std::move(replay),
                                          session_type, after);
}

// tavrel_confirm in an mcp-server process: the second turn of a setup tool runs here, any other
// goes to the daemon, which holds the tools, and comes back unchanged.
asio::awaitable<Outcome> stdio_confirm(std::shared_ptr<AgentCore> core, const ordered_json& arguments,
                                       const std::string& session_type, const ToolCallServices& services,
                                       base::AfterAnswer& after) {
  const std::string id = text_member(arguments, "pending_confirmation_id");
  // Without an id there is nothing to look up here, and the call goes straight to forwarding.
  if (!id.empty()) {
    PendingConfirmationStore& store = *services.confirmations;
    // Only a look, to decide which process handles the reply; second_turn fetches the confirmation
    // itself with the take call.
    auto load = base::spawn_blocking([&store, &id] { return store.load_pending_confirmation(id); });
    const std::optional<PendingConfirmation> pending = co_await std::move(load);
    // False for an id this store does not know as well, so such an id is passed on to the daemon
    // instead of being reported as unknown here.
    if (is_setup_tool_call(pending)) {
      co_return co_await second_turn(std::move(core), arguments, session_type, services, after);
    }
  }
  ForwardOutcome forwarded = co_await forward_tool_to_daemon("tavrel_confirm", arguments, services.forwarding);
  if (auto* value = std::get_if<ordered_json>(&forwarded)) co_return std::move(*value);
  if (auto* error = std::get_if<AgentError>(&forwarded)) co_return fail(std::move(*error));
  // Forwarding gave neither a value nor an error, so the second turn is attempted in this process
  // after all.
  co_return co_await second_turn(std::move(core), arguments, session_type, services, after);
}

// ---- running, auditing, decorating ----

asio::awaitable<Outcome> run_here(std::shared_ptr<AgentCore> core, const std::string& name, ordered_json arguments,
                                  const ToolCallServices& services) {
  // The marker belongs to the entry's own gating and is dropped before the executor sees the
  // arguments. By now the gates have read it and the digest has been taken.
  strip_confirmed_via_pending_id(arguments);
  co_return co_await services.executor(std::move(core), name, std::move(arguments));
}

asio::awaitable<Outcome> run_tool(std::shared_ptr<AgentCore> core, const std::string& name, ordered_json arguments,
                                  const std::string& session_type, const ToolCallServices& services) {
  // Any session other than mcp_stdio runs its tools here. Within mcp_stdio only the tools named by
  // runs_in_mcp_server do, and the rest try the daemon first.
  if (session_type != kStdioSession || runs_in_mcp_server(name)) {
    co_return co_await run_here(std::move(core), name, std::move(arguments), services);
  }
  // `arguments` is not moved here, because the local run below still needs it when forwarding
  // gives neither a value nor an error.
  ForwardOutcome forwarded = co_await forward_tool_to_daemon(name, arguments, services.forwarding);
  if (auto* value = std::get_if<ordered_json>(&forwarded)) co_return std::move(*value);
  if (auto* error = std::get_if<AgentError>(&forwarded)) co_return fail(std::move(*error));
  co_return co_await run_here(std::move(core), name, std::move(arguments), services);
}

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace tool_call_entry_detail {

// Holds copies instead of views, because the row is written after the call's own strings may be
// gone.
struct AuditRow {
  std::string session_type;
  std::string tool_name;
  // The level's text, or "unknown" for a name outside both catalogues.
  std::string tool_level;
  // The hex digest from arguments_digest; the arguments themselves are not written to the row.
  std::string parameters_hash;
};

}  // namespace tool_call_entry_detail

namespace {

using tool_call_entry_detail::AuditRow;

std::string_view result_status(const Outcome& outcome) {
  // Any value counts as success, even one whose content describes a problem; only an AgentError
  // leads to "denied" or "error".
  if (outcome) return "success";
  return outcome.error().kind() == AgentErrorKind::kSecurityBlocked ? "denied" : "error";
}

void write_audit_row(AgentCore& core, const AuditRow& row, std::string_view status, std::int64_t created_at) {
  // A row that cannot be written changes nothing for the caller.
  (void)core.db->execute(kAuditSql, {row.session_type, row.tool_name, row.tool_level, row.parameters_hash,
                                     std::string(status), "pid:" + std::to_string(::getpid()), created_at});
}

// The audit row's commit, left for after the answer: the row does not change the answer, and a
// durable commit is most of a read tool's time. Its frame owns everything it uses.
asio::awaitable<void> commit_audit_row(std::shared_ptr<AgentCore> core, AuditRow row, std::string status,
                                       std::int64_t created_at) {
  // Everything is moved into the closure, so the write depends on nothing in the frames of the
  // finished call.
  auto write = base::spawn_blocking([core = std::move(core), row = std::move(row), status = std::move(status),
                                     created_at] { write_audit_row(*core, row, status, created_at); });
  co_await std::move(write);
}

bool holds_unread_summary(const ordered_json& value) {
  const ordered_json* meta = member(value, "_meta");
  return meta && meta->is_object() && meta->contains("unread_summary");
}

asio::awaitable<void> attach_unread_summary(AgentCore& core, ordered_json& value) {
  // A value that is not an object has no place for `_meta`, and a summary already present is kept,
  // not replaced.
  if (!value.is_object() || holds_unread_summary(value)) co_return;
  std::vector<ContactNameFields> fields;
  // Contacts that cannot be listed leave the summary without names.
  if (auto contacts = co_await core.contacts->list_contacts()) {
    fields.reserve(contacts->size());
    for (ContactRow& c : *contacts) {
      // The strings can be moved out because the contact list is a local result that is not read
      // again.
      fields.push_back({std::move(c.contact_id), std::move(c.alias), std::move(c.display_name),
                        std::move(c.intro_text), std::move(c.tavrel_id_short)});
    }
  }
  ordered_json summary = unread_summary(core, contact_display_names(fields));
  // operator[] adds a null `_meta` when there is none. The check below turns that, or any other
  // non-object, into an empty object, while an existing object keeps its other members.
  ordered_json& meta = value["_meta"];
  if (!meta.is_object()) meta = ordered_json::object();
  meta["unread_summary"] = std::move(summary);
}

// A value's decoration, as one unit on the blocking pool: the unread summary, then the scrubbing
// of the executed tool's result.
asio::awaitable<Outcome> decorate(std::shared_ptr<AgentCore> core, std::string tool_name, Outcome outcome) {
  // Requires `outcome` to hold a value; run_and_decorate checks that first. The summary goes in
  // before the scrub, so the scrub is handed the finished value.
  co_await attach_unread_summary(*core, *outcome);
  scrub_tool_result(*outcome, tool_name);
  co_return outcome;
}

// When the audit row's commit runs: after the answer is out (the caller runs the queued work), or
// before the entry returns, where a call that runs on the pool commits it in place there.
enum class AuditCommit { kAfterAnswer, kBeforeReturn };

// The tool, the audit row queued with its outcome, and the decoration of a value. On the pool (a
// unit of runs_whole_on_pool), the decoration and a commit due before the return run in place.
asio::awaitable<Outcome> run_and_decorate(const ToolCallServices& services, std::shared_ptr<AgentCore> core,
                                          std::string name, ordered_json arguments, std::string session_type,
                                          AuditRow row, base::AfterAnswer& after, AuditCommit commit, bool on_pool) {
  // `core` and `name` are copied because the audit row and the decoration still need them.
  // `arguments` can be moved, since their digest is already in `row`.
  Outcome outcome = co_await run_tool(core, name, std::move(arguments), session_type, services);
  // Queued for failures as well as successes. The status is fixed and the clock read now, so
  // `created_at` tells when the tool ended, not when the row is committed.
  after.then(commit_audit_row(core, std::move(row), std::string(result_status(outcome)),
                              static_cast<std::int64_t>(services.clock->unix_seconds_now())));
  // An error skips the decoration and is returned as it came from the tool.
  if (outcome) {
    // A value that needs no summary (one forwarded from the daemon carries it already) needs no
    // database either: it is scrubbed here rather than handed to the pool and back.
    if (!outcome->is_object() || holds_unread_summary(*outcome)) {
      scrub_tool_result(*outcome, name);
    } else if (on_pool) {
      // Already on the pool, so the decoration is simply awaited; the branch below has to move
      // over to the pool first.
      outcome = co_await decorate(core, std::move(name), std::move(outcome));
    } else {
      outcome = co_await base::run_on_pool(decorate(core, std::move(name), std::move(outcome)));
    }
  }
  // Commits on the pool thread while the call is still there. In the other cases the owner of
  // `after` runs the queue.
  if (on_pool && commit == AuditCommit::kBeforeReturn) co_await after.run();
  co_return outcome;
}

// Declared ahead because the calls form a loop: second_turn calls handle_tools_call_on, which
// calls entry(), which calls second_turn.
asio::awaitable<Outcome> entry(const ToolCallServices& services, std::shared_ptr<AgentCore> core, std::string name,
                               ordered_json arguments, std::string session_type, base::AfterAnswer& after,
                               AuditCommit commit);

}  // namespace

bool is_setup_install_tool(std::string_view tool_name) {
  return tool_name == "tavrel_setup_install" || tool_name == "tavrel_setup_uninstall";
}

// No pending confirmation counts as no setup call.
bool is_setup_tool_call(const std::optional<PendingConfirmation>& pending) {
  return pending && is_setup_install_tool(pending->tool_name);
}

// Each of these was read through to its last statement: database statements on the pool, plain
// work, nothing else. A tool that may wait on anything else (a timer, a socket, a child process, a
// lock held across a wait) stays on the caller's executor: the pool has no event loop to wake it.
bool runs_whole_on_pool(std::string_view name) {
  // The array size is written out and must change with the list: one name too many does not
  // compile, and a size too large leaves empty entries that would match an empty tool name.
  static constexpr std::array<std::string_view, 12> kTools = {
      "tavrel_alerts",         "tavrel_contact_get",       "tavrel_contact_list",          "tavrel_help",
      "tavrel_identity_info",  "tavrel_message_inbox",     "tavrel_notify_pending",        "tavrel_notify_policy_get",
      "tavrel_request_list",   "tavrel_route",             "tavrel_settings_get_language", "tavrel_tavrel_id"};
  return std::find(kTools.begin(), kTools.end(), name) != kTools.end();
}

bool runs_in_mcp_server(std::string_view tool_name) {
  // tavrel_verify_install runs locally too, but it is not a setup install tool, so its name does
  // not keep a tavrel_confirm in this process.
  return is_setup_install_tool(tool_name) || tool_name == "tavrel_verify_install";
}

std::string arguments_digest(const ordered_json& arguments) {
  // Works on a copy, because the tool still needs the real values.
  ordered_json copy = arguments;
  if (copy.is_object()) {
    // Removed first so that the entry's internal marker has no influence on the digest.
    json_object::swap_remove(copy, kConfirmedViaPendingId);
    // An unsalted digest of a password would be a guess target: the member keeps its place only.
    for (const char* secret : {"password", "admin_token"}) {
      // Replaces the value whatever its type, so two calls that differ only in the password get
      // the same digest.
      if (const auto found = copy.find(secret); found != copy.end()) *found = "[secret]";
    }
  }
  // ordered_json writes members in their stored order, so {"a":1,"b":2} and {"b":2,"a":1} give
  // different digests.
  const std::string text = copy.dump();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The 32 bytes of SHA-256 become 64 hexadecimal digits.
  return base::hex_encode(digest);
}

// The buckets, confirmations and clock are borrowed pointers, not owned by the struct.
ToolCallServices process_tool_call_services(AgentCore& core) {
  ToolCallServices services;
  services.buckets = &process_rate_limit_buckets();
  services.confirmations = &pending_confirmations(core);
  services.executor = process_tool_executor();
  services.forwarding = process_forwarding_setup();
  services.clock = &base::system_clock();
  return services;
}

asio::awaitable<Outcome> handle_tools_call(std::shared_ptr<AgentCore> core, std::string name, ordered_json arguments,
                                           std::string session_type) {
  // Held in this frame for the whole wait, since the coroutines below take it by reference. It is
  // also built before `core` is moved from.
  const ToolCallServices services = process_tool_call_services(*core);
  co_return co_await handle_tools_call_on(services, std::move(core), std::move(name), std::move(arguments),
                                          std::move(session_type));
}

asio::awaitable<Outcome> handle_tools_call(std::shared_ptr<AgentCore> core, std::string name, ordered_json arguments,
                                           std::string session_type, base::AfterAnswer& after) {
  const ToolCallServices services = process_tool_call_services(*core);
  // The caller's queue is handed through, so the audit row stays unwritten until the caller runs
  // `after`.
  co_return co_await handle_tools_call_on(services, std::move(core), std::move(name), std::move(arguments),
                                          std::move(session_type), after);
}

asio::awaitable<Outcome> handle_tools_call_on(const ToolCallServices& services, std::shared_ptr<AgentCore> core,
                                              std::string name, ordered_json arguments, std::string session_type) {
  // A queue of its own, for callers that have none to run later; the answer then waits for the
  // audit commit.
  base::AfterAnswer after;
  Outcome outcome = co_await entry(services, std::move(core), std::move(name), std::move(arguments),
                                   std::move(session_type), after, AuditCommit::kBeforeReturn);
  // Picks up what was not committed on the pool, such as the row of a forwarded tool or of a
  // replay. Without this run those rows would be dropped along with the queue.
  co_await after.run();
  co_return outcome;
}

asio::awaitable<Outcome> handle_tools_call_on(const ToolCallServices& services, std::shared_ptr<AgentCore> core,
                                              std::string name, ordered_json arguments, std::string session_type,
                                              base::AfterAnswer& after) {
  co_return co_await entry(services, std::move(core), std::move(name), std::move(arguments), std::move(session_type),
                           after, AuditCommit::kAfterAnswer);
}

namespace {

asio::awaitable<Outcome> entry(const ToolCallServices& services, std::shared_ptr<AgentCore> core, std::string name,
                               ordered_json arguments, std::string session_type, base::AfterAnswer& after,
                               AuditCommit commit) {
  const std::uint32_t cost = tool_call_cost(name);
  // Comes before every other step, so a caller over its limit causes no store or database work. An
  // engaged result is the number of seconds to wait, and the refusal is returned as a value.
  if (const auto wait = services.buckets->charge(session_type, cost)) {
    base::log::warn(kToolCallTarget, "SEC-P1-M24: rate-limited — caller exhausted token bucket",
                    {{"tool", name}, {"session_type", session_type}, {"cost", cost}, {"wait_secs", *wait}});
    co_return rate_limited_answer(name, cost, *wait);
  }

  // Branches off before the gates and the audit: tavrel_confirm gets no row under its own name
  // here, while a tool it replays in this process goes through entry() and gets one.
  if (name == "tavrel_confirm") {
    if (session_type == kStdioSession) {
      co_return co_await stdio_confirm(core, arguments, session_type, services, after);
    }
    co_return co_await second_turn(core, arguments, session_type, services, after);
  }

  const ordered_json* marker = member(arguments, kConfirmedViaPendingId);
  // Only the JSON value true marks a confirmed replay; a text or a number under that key does not.
  const bool confirmed_replay = marker && marker->is_boolean() && marker->get<bool>();
  const bool two_turn = needs_two_phase_confirmation(name);
  base::log::debug(kToolCallTarget, "ADR-030 pre-gate replay flag",
                   {{"tool_name", name},
                    {"confirmed_replay", confirmed_replay},
                    {"is_sensitive", two_turn},
                    {"has_object", arguments.is_object()},
                    {"has_marker_key", marker != nullptr},
                    {"marker_value", marker ? marker->dump() : std::string("none")}});

  if (name == "tavrel_abuse_action") {
    // The check comes before the confirmation gate, so an install that is not an operator never
    // gets a pending confirmation for this tool. It is made again on the replay.
    Database& db = *core->database;
    auto read_operator = base::spawn_blocking([&db] { return metadata_get(db, "is_operator"); });
    Result<std::optional<std::string>> is_operator = co_await std::move(read_operator);
    // A failed read ends the call with its error, so a database problem is not mistaken for a
    // missing permission.
    if (!is_operator) co_return fail(is_operator.error());
    // The stored text must be exactly "true"; a missing entry, "True" or "1" gets the refusal.
    if (*is_operator != std::optional<std::string>("true")) co_return forbidden_operator_answer();
  }

  if (two_turn && !confirmed_replay) {
    // `confirm` is tested first, so a call carrying both spellings gets the answer about
    // `confirm`.
    if (holds_confirm_style(arguments, "confirm")) co_return direct_confirm_answer();
    if (holds_confirm_style(arguments, "_confirm")) co_return underscore_confirm_answer();
    PendingConfirmationStore& store = *services.confirmations;
    // The first turn ends here: the store's result is the answer, and the tool has not run. The
    // captured references point into this frame, which stays suspended until the store call is
    // done.
    auto create = base::spawn_blocking(
        [&store, &name, &arguments] { return store.create_pending_confirmation(name, arguments); });
    co_return co_await std::move(create);
  }

  const ToolGate* gate = find_tool_gate(name);
  if (gate && gate->level == ToolLevel::Sensitive) {
    const bool declares_confirm = gate->declares_confirm;
    // Any one of three opens the gate: `_confirm`, a `confirm` the schema declares, or a confirmed
    // replay. For a sensitive tool that does not declare it, confirm: true is not enough, and the
    // answer asks for `_confirm`.
    const bool confirmed = member_is_true(arguments, "_confirm") ||
                           (declares_confirm && member_is_true(arguments, "confirm")) || confirmed_replay;
    if (!confirmed) co_return requires_confirmation_answer(name, declares_confirm);
  }

  // Built before the moves below, while `name` and `arguments` still hold their values.
  AuditRow row{session_type, name,
               gate ? std::string(tool_level_text(gate->level)) : std::string("unknown"),
               arguments_digest(arguments)};
  // An mcp_stdio call of these tools is forwarded to the daemon, which is a wait on a socket.
  if (session_type != kStdioSession && runs_whole_on_pool(name)) {
    // Runs the tool, the decoration and, when due, the commit as one unit on the pool instead of
    // switching threads for each. `services` and `after` go by reference and are kept alive by the
    // frames waiting on this one.
    co_return co_await base::run_on_pool(run_and_decorate(services, std::move(core), std::move(name),
                                                          std::move(arguments), std::move(session_type),
                                                          std::move(row), after, commit, true));
  }
  // Stays on the caller's executor, whose event loop can wake the tool from waits on sockets or
  // timers; only single blocking steps go to the pool.
  co_return co_await run_and_decorate(services, std::move(core), std::move(name), std::move(arguments),
                                      std::move(session_type), std::move(row), after, commit, false);
}

}  // namespace

}  // namespace tavrel::agent::mcp
