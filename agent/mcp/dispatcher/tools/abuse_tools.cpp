/*
 * Answers five chat tools about unwanted contacts, invites and messages. Each handler takes its
 * arguments and the shared context, and returns a JSON answer or an error. The list and action
 * tools first ask the metadata table whether this is an operator install, and meet through its
 * "abuse:" keys: one writes them, the other reads them back. The spam tool instead checks its
 * arguments, then runs the cap check, insert and count as a single unit on the blocking pool. The
 * two blocklist tools only forward to the admin functions.
 */
#include "agent/mcp/dispatcher/tools/abuse_tools.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/admin_tools.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kAbuseListRefused =
    "tavrel_abuse_list is restricted to operator-track installs (metadata.is_operator must = 'true').";
constexpr std::string_view kAbuseActionRefused =
    "tavrel_abuse_action is restricted to operator-track installs (metadata.is_operator must = 'true').";
constexpr std::string_view kListClusterHint =
    "Cluster scope is v0.1.17+ (V017-CLUSTER-ABUSE); this v0.1.16 build returns local-node entries only. "
    "cluster_scope_supported=false.";
constexpr std::string_view kListNodeHint =
    "Local-node abuse entries listed. Raft cluster replication arrives in v0.1.17.";
constexpr std::string_view kActionFutureWork =
    "Global Raft blocklist + relay deny enforcement (v0.1.17 V017-CLUSTER-ABUSE).";
constexpr std::string_view kActionClusterHint =
    "Cluster-scope abuse_action is not implemented in v0.1.16; only local_node enforcement is available. Track "
    "v0.1.17 V017-CLUSTER-ABUSE for Global Raft blocklist + relay deny enforcement.";
constexpr std::string_view kActionMissing = "tavrel_abuse_action requires target_kind, target_ref, action, reason";

constexpr std::string_view kSpamNote = "Logged locally. Cross-edge aggregation is v0.1.8+ per ADR-022.";
constexpr std::string_view kSpamCapHint =
    "Per-agent daily cap reached (50 distinct targets in 24h). Re-try after older reports roll out of the window.";
// Compared with >=: 49 recent reports let one more through, 50 refuse it.
constexpr std::int64_t kSpamDailyCap = 50;
// 24 * 60 * 60 seconds, subtracted from the current time in seconds: at 1'000'000 the window
// starts at 913'600.
constexpr std::int64_t kSpamWindowSeconds = 86'400;
// Counted in bytes, not characters. The cut can give fewer when the eighth byte falls inside a
// character.
constexpr std::size_t kReportIdSuffixBytes = 8;
// Six values are bound by position, so the list in record_spam_report must keep this order; ?6
// fills both times of a new row. A repeated target hits the conflict branch, which needs a unique
// constraint on (target_kind, target_ref). There the count rises by one and updated_at moves,
// while created_at stays at the first report. COALESCE keeps the earlier reason or note when the
// new one is NULL.
constexpr std::string_view kSpamInsertSql =
    "INSERT INTO spam_reports (report_id, target_kind, target_ref, reason, reporter_note, report_count, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?6) ON CONFLICT(target_kind, target_ref) DO "
    "UPDATE SET report_count = spam_reports.report_count + 1, reason = COALESCE(excluded.reason, "
    "spam_reports.reason), reporter_note = COALESCE(excluded.reporter_note, spam_reports.reporter_note), "
    "updated_at = excluded.updated_at";

// Whether this install is an operator's: the flag exactly "true"; a read failure ends the tool.
boost::asio::awaitable<Result<bool>> is_operator_install(AgentCore& core) {
  auto read = [&core] { return metadata_get(*core.database, "is_operator"); };
  auto flag = co_await sql::blocking(read);
  if (!flag) co_return fail(std::move(flag).error());
  // Two layers: the Result was checked above, and the optional inside is empty when the key has no
  // row. A missing flag therefore means "not an operator", as do "TRUE" and "1".
  co_return *flag && **flag == "true";
}

// A refusal is a successful Result whose body carries an error_code, so callers must look into the
// answer and not only at whether the call failed.
ordered_json operator_refusal(std::string_view hint) {
  ordered_json answer = ordered_json::object();
  answer["error_code"] = "forbidden_operator_only";
  answer["hint"] = hint;
  return answer;
}

Answer abuse_list(ToolContext& context, const ordered_json& args) {
  AgentCore& core = *context.core;
  auto operator_install = co_await is_operator_install(core);
  if (!operator_install) co_return fail(std::move(operator_install).error());
  // Decided before the arguments or the entries are read, so a refused caller learns nothing about
  // what is stored.
  if (!*operator_install) co_return operator_refusal(kAbuseListRefused);
  // The scope is echoed as given and not checked against a list. It does not change which entries
  // are read; "cluster" only selects another hint.
  const std::string scope = arg_text(args, "scope").value_or("node");

  // The pattern matches the "abuse:" prefix that abuse_action puts before its keys; both must
  // change together.
  auto list = [&core] { return metadata_like(*core.database, "abuse:%"); };
  auto rows = co_await sql::blocking(list);
  if (!rows) co_return fail(std::move(rows).error());
  ordered_json entries = ordered_json::array();
  for (auto& [key, value] : *rows) {
    ordered_json entry = ordered_json::object();
    entry["key"] = std::move(key);
    // The stored value is itself JSON text and goes out as a string, not as a nested object.
    entry["value"] = std::move(value);
    entries.push_back(std::move(entry));
  }
  ordered_json answer = ordered_json::object();
  answer["scope"] = scope;
  // Taken before the array is moved into the answer; a moved-from JSON value is null and would
  // report a size of 0.
  const std::size_t count = entries.size();
  answer["entries"] = std::move(entries);
  answer["count"] = count;
  answer["cluster_scope_supported"] = false;
  answer["raft_replicated"] = false;
  answer["relay_enforced"] = false;
  answer["hint"] = scope == "cluster" ? kListClusterHint : kListNodeHint;
  co_return answer;
}

ordered_json unsupported_scope() {
  ordered_json answer = ordered_json::object();
  answer["error_code"] = "unsupported_scope";
  answer["scope_requested"] = "cluster";
  answer["scope_effective"] = "local_node";
  answer["cluster_scope_supported"] = false;
  answer["hint"] = kActionClusterHint;
  return answer;
}

Answer abuse_action(ToolContext& context, const ordered_json& args) {
  AgentCore& core = *context.core;
  auto operator_install = co_await is_operator_install(core);
  if (!operator_install) co_return fail(std::move(operator_install).error());
  if (!*operator_install) co_return operator_refusal(kAbuseActionRefused);

  const std::string target_kind = arg_text(args, "target_kind").value_or("");
  const std::string target_ref = arg_text(args, "target_ref").value_or("");
  const std::string action = arg_text(args, "action").value_or("");
  const std::string reason = arg_text(args, "reason").value_or("");
  const std::int64_t ttl_hours = arg_i64(args, "ttl_hours").value_or(0);
  // An absent scope does not compare equal to "cluster" and goes on as a local action. The test
  // stands before the required arguments, so a cluster request gets this answer even when some of
  // them are missing.
  if (arg_text(args, "scope") == "cluster") co_return unsupported_scope();
  // Absent and empty arguments look the same here because of the "" defaults above. Nothing is
  // trimmed, so a single space passes.
  if (target_kind.empty() || target_ref.empty() || action.empty() || reason.empty()) {
    co_return fail(AgentError(AgentErrorKind::kMessaging, std::string(kActionMissing)));
  }

  const std::uint64_t now = context.clock->unix_seconds_now();
  ordered_json entry = ordered_json::object();
  entry["action"] = action;
  entry["ttl_hours"] = ttl_hours;
  entry["applied_at"] = now;
  entry["reason"] = reason;
  // Kind "contact" and ref "abc" give "abuse:contact:abc". The action is not part of the key, so a
  // second action on the same target addresses the same entry, whatever it was before.
  const std::string key = "abuse:" + target_kind + ":" + target_ref;
  const std::string value = entry.dump();
  // The lambda holds references only; key and value are locals of this coroutine and stay alive
  // across the wait below.
  auto write = [&core, &key, &value] { return metadata_upsert(*core.database, key, value); };
  auto written = co_await sql::blocking(write);
  if (!written) co_return fail(std::move(written).error());

  ordered_json answer = ordered_json::object();
  // The action word is pasted in as received: "block" gives "abuse_block_local_node". No list of
  // known actions is applied.
  answer["status"] = "abuse_" + action + "_local_node";
  answer["scope_effective"] = "local_node";
  answer["raft_replicated"] = false;
  answer["relay_enforced"] = false;
  answer["cluster_scope_supported"] = false;
  answer["target_kind"] = target_kind;
  answer["target_ref"] = target_ref;
  answer["ttl_hours"] = ttl_hours;
  answer["applied_at"] = now;
  answer["future_work"] = kActionFutureWork;
  co_return answer;
}

// The admin tools need neither the database nor a wait: the token check, the hash and the payload
// are theirs, and so is the answer or error.
Answer blocklist_add(ToolContext& context, const ordered_json& args) {
  co_return admin_blocklist_add(args, context.env);
}

Answer blocklist_remove(ToolContext& context, const ordered_json& args) {
  co_return admin_blocklist_remove(args, context.env);
}

// The longest prefix of `text` with at most `max_bytes` bytes that does not end inside a UTF-8
// sequence: a cut before a continuation byte moves back to the start of its character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Reading text[cut] is in range because the text is longer than max_bytes here. With a limit of
  // 8, seven ASCII letters followed by a two-byte character have a continuation byte at index 8,
  // so the cut moves to 7 and the whole character is dropped.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Exact lower-case words; the caller trims surrounding whitespace first, so " contact " is
// accepted and "Contact" is not.
bool is_report_kind(std::string_view kind) { return kind == "contact" || kind == "invite" || kind == "message"; }

// The monostate binds as SQL NULL, which the upsert's COALESCE relies on to keep an earlier text.
// A present but empty string is not NULL and replaces it.
SqlValue sql_text_or_null(const std::optional<std::string>& text) {
  return text ? SqlValue(*text) : SqlValue(std::monostate{});
}

// Holds references, so the strings must outlive the row. spam_report keeps them as locals until
// the database work is done.
struct SpamReportRow {
  const std::string& report_id;
  const std::string& kind;
  const std::string& ref;
  const std::optional<std::string>& reason;
  const std::optional<std::string>& note;
  std::int64_t now_seconds;
};

}  // namespace

// The cap's count when it refused the report, else the target's report count after it.
// Outside the anonymous namespace: the blocking pool's coroutine that hands it back is shared
// by every unit that waits for the same type, and a file-local type would make it local too.
struct SpamReportOutcome {
  bool capped = false;
  std::int64_t count = 0;
};

namespace {

// The cap check, the insert-or-count-up and the count, one after the other on this thread (each
// statement under its own hold of the lock, without a transaction: racing reports may pass the
// cap by a few). A count that cannot be read does not stand between the user and the report:
// before the insert it reads 0, after it 1.
Result<SpamReportOutcome> record_spam_report(Database& db, const SpamReportRow& row) {
  const std::int64_t recent = count_spam_reports_since(db, row.now_seconds - kSpamWindowSeconds).value_or(0);
  // Returns before the insert, so a capped report writes nothing, not even a higher count for a
  // target already known.
  if (recent >= kSpamDailyCap) return SpamReportOutcome{true, recent};
  auto inserted = db.execute(kSpamInsertSql, {row.report_id, row.kind, row.ref, sql_text_or_null(row.reason),
                                              sql_text_or_null(row.note), row.now_seconds});
  if (!inserted) return fail(std::move(inserted).error());
  // Read back by target rather than by report_id, since after a conflict the row belongs to an
  // earlier report.
  auto counted = spam_report_count(db, row.kind, row.ref);
  return SpamReportOutcome{false, counted && *counted ? **counted : 1};
}

Answer spam_report(ToolContext& context, const ordered_json& args) {
  const std::string kind_arg = arg_text(args, "target_kind").value_or("");
  const std::string kind(trim_unicode_whitespace(kind_arg));
  if (!is_report_kind(kind)) {
    co_return fail(AgentError(AgentErrorKind::kMessaging,
                              "invalid target_kind '" + kind + "': use 'contact' | 'invite' | 'message'"));
  }
  const std::string ref_arg = arg_text(args, "target_ref").value_or("");
  const std::string ref(trim_unicode_whitespace(ref_arg));
  if (ref.empty()) co_return fail(missing_argument("tavrel_spam_report", "target_ref"));
  // Left optional and untrimmed, so that an absent text reaches the database as NULL rather than
  // as an empty string.
  const std::optional<std::string> reason = arg_text(args, "reason");
  const std::optional<std::string> note = arg_text(args, "note");

  // One reading of the clock for the window, the stored times and the id; before 1970 all read 0.
  const base::SystemTime now = context.clock->system_now();
  // Signed, so that subtracting the window from a clock reading of 0 gives -86'400 instead of
  // wrapping round to a huge value.
  const auto now_seconds = static_cast<std::int64_t>(base::unix_seconds(now));
  using std::chrono::nanoseconds;
  const std::int64_t now_nanos =
      now < base::SystemTime{} ? 0 : std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();

  const std::string report_id =
      "spam-" + std::to_string(now_nanos) + "-" + std::string(utf8_prefix(ref, kReportIdSuffixBytes));
  const SpamReportRow row{report_id, kind, ref, reason, note, now_seconds};
  Database& db = *context.core->database;
  auto record = [&db, &row] { return record_spam_report(db, row); };
  auto outcome = co_await sql::blocking(record);
  if (!outcome) co_return fail(std::move(outcome).error());
  // Reaching the cap is an ordinary answer with its own status, not an error; only a database
  // failure takes the error path.
  if (outcome->capped) {
    ordered_json answer = ordered_json::object();
    answer["status"] = "rate_limited_daily_cap";
    answer["recent_distinct_targets_24h"] = outcome->count;
    answer["hint"] = kSpamCapHint;
    co_return answer;
  }
  const std::int64_t count = outcome->count;

  ordered_json answer = ordered_json::object();
  answer["report_id"] = report_id;
  // A count of 1 means the insert made the row; a higher one means the target had been reported
  // before. A count that could not be read also arrives as 1 and says "recorded".
  answer["status"] = count == 1 ? "recorded" : "incremented";
  answer["report_count"] = count;
  answer["note"] = kSpamNote;
  co_return answer;
}

}  // namespace

// The handlers are plain functions without state of their own; what they need arrives with the
// context on each call.
void register_abuse_tools(ToolRegistry& registry) {
  registry.add("tavrel_abuse_list", abuse_list);
  registry.add("tavrel_abuse_action", abuse_action);
  registry.add("tavrel_admin_blocklist_add", blocklist_add);
  registry.add("tavrel_admin_blocklist_remove", blocklist_remove);
  registry.add("tavrel_spam_report", spam_report);
}

}  // namespace tavrel::agent::mcp
