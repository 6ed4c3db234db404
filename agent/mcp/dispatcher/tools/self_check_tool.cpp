/*
 * Runs the health checks one after another in a single coroutine, each adding an entry to one
 * array and lowering one shared verdict when it finds a problem. The reasons are not gathered
 * along the way but read back from the finished array, so a check has to set its entry's status
 * and the verdict together, or the two parts of the answer disagree. A lookup or query that fails
 * becomes an entry, or leaves one out, instead of ending the tool. Setup warnings are collected
 * last and have no effect on the verdict.
 */
#include "agent/mcp/dispatcher/tools/self_check_tool.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/state.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// The metadata row under this key is read as text and must parse as whole Unix seconds; see
// parse_unix_seconds.
constexpr std::string_view kUpgradeCheckKey = "upgrade:last_check_at";

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace self_check_detail {

// Listed from best to worst, because lower_to compares the numeric values. A new verdict has to go
// in at its place in that order.
enum class Verdict { Ok, Degraded, Error };

}  // namespace self_check_detail

namespace {

using self_check_detail::Verdict;

std::string_view verdict_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Degraded:
      return "degraded";
    case Verdict::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new verdict lacks its case.
  return "error";
}

// The verdict only moves down: a later "degraded" never lifts an "error".
void lower_to(Verdict& verdict, Verdict to) {
  // With Ok = 0, Degraded = 1 and Error = 2, going from Error to Degraded asks whether 1 > 2 and
  // leaves the verdict alone.
  if (static_cast<int>(to) > static_cast<int>(verdict)) verdict = to;
}

// degraded_reasons looks these three keys up again by name, so renaming one here silently drops
// entries from the reasons or blanks their text.
ordered_json check_entry(std::string_view name, std::string_view status, std::string_view detail) {
  ordered_json entry = ordered_json::object();
  entry["name"] = name;
  entry["status"] = status;
  entry["detail"] = detail;
  return entry;
}

// Whole signed seconds filling the whole text; anything else is no time.
std::optional<std::int64_t> parse_unix_seconds(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12 " parses as 12 but ends early
  // and is refused. Empty text and numbers beyond int64 come back as an error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// now - then, held at the int64 bounds: a stored time far in the past stays stale, one far in the
// future stays fresh.
std::int64_t age_of(std::int64_t now, std::int64_t then) {
  std::int64_t age = 0;
  if (!__builtin_sub_overflow(now, then, &age)) return age;
  // Subtraction overflows upwards only when `then` is negative and downwards only when it is
  // positive, so the sign of `then` picks the bound. With now = 1000 and then = the int64 minimum,
  // the age is the int64 maximum.
  return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// An empty `last_check_at` stands for a failed read, a missing row and unparsable text alike; all
// three are reported as "never checked".
ordered_json upgrade_check_entry(std::optional<std::int64_t> last_check_at, std::int64_t now, Verdict& verdict) {
  if (!last_check_at) {
    lower_to(verdict, Verdict::Degraded);
    return check_entry("upgrade_check", "stale", "never checked");
  }
  const std::int64_t age = age_of(now, *last_check_at);
  // An age of 86400 is still "ok" and 86401 is stale. A stored time ahead of the clock gives a
  // negative age, which is below the limit.
  const bool stale = age >= kUpgradeCheckStaleAfterSecs;
  if (stale) lower_to(verdict, Verdict::Degraded);
  return check_entry("upgrade_check", stale ? "stale" : "ok", fmt::format("last checked {}s ago", age));
}

ordered_json relay_entry(const ConnectionState& state, Verdict& verdict) {
  const bool connected = state.kind == ConnectionStateKind::Connected;
  if (!connected) lower_to(verdict, Verdict::Degraded);
  ordered_json entry = check_entry("relay", connected ? "ok" : "degraded", state.display_name());
  if (state.kind == ConnectionStateKind::ClockDrift) entry["clock_drift_secs"] = state.drift_secs;
  return entry;
}

std::string member_text(const ordered_json& entry, std::string_view key, std::string_view fallback) {
  const auto found = entry.find(key);
  if (found == entry.end() || !found->is_string()) return std::string(fallback);
  return found->get<std::string>();
}

// "{name}: {detail}" for every entry whose status is neither "ok" nor "skipped".
ordered_json degraded_reasons(const ordered_json& checks) {
  ordered_json reasons = ordered_json::array();
  for (const ordered_json& entry : checks) {
    // An entry without a status counts as "ok" here and so gives no reason.
    const std::string status = member_text(entry, "status", "ok");
    if (status == "ok" || status == "skipped") continue;
    reasons.push_back(member_text(entry, "name", "?") + ": " + member_text(entry, "detail", ""));
  }
  return reasons;
}

Answer self_check_handler(ToolContext& context, const ordered_json&) { co_return co_await self_check_tool(context); }

}  // namespace

Answer self_check_tool(ToolContext& context) {
  AgentCore& core = *context.core;
  Verdict verdict = Verdict::Ok;
  ordered_json checks = ordered_json::array();

  const auto has_identity = co_await core.identity->has_identity();
  // A failed lookup and a plain "no" both end up false, and the key check further down is then
  // skipped.
  const bool identity = has_identity && *has_identity;
  if (identity) {
    checks.push_back(check_entry("identity", "ok", "keypair exists"));
  } else {
    checks.push_back(check_entry("identity", "missing", "no identity created yet"));
    lower_to(verdict, Verdict::Degraded);
  }

  // Only whether the database answers matters; a missing row is an answer.
  auto read_schema_version = base::spawn_blocking([&core] { return metadata_get(*core.database, "schema_version"); });
  const auto schema = co_await std::move(read_schema_version);
  if (schema) {
    checks.push_back(check_entry("database", "ok", "SQLite accessible"));
  } else {
    checks.push_back(check_entry("database", "error", "database query failed"));
    lower_to(verdict, Verdict::Error);
  }

  if (identity) {
    const auto key = co_await core.identity->load_signing_key();
    // Only whether the key loads counts. The key itself leaves scope with this block and no part
    // of it enters the answer.
    if (key) {
      checks.push_back(check_entry("crypto", "ok", "private key decryption OK"));
    } else {
      checks.push_back(check_entry("crypto", "error", "keystore self-test failed"));
      lower_to(verdict, Verdict::Error);
    }
  } else {
    // The missing identity has already lowered the verdict, and degraded_reasons passes over
    // "skipped", so one cause yields one reason.
    checks.push_back(check_entry("crypto", "skipped", "skipped (no identity)"));
  }

  // A state that cannot be read leaves the relay out rather than guessing it.
  const auto state = co_await core.state->connection_state();
  if (state) checks.push_back(relay_entry(*state, verdict));

  auto read_last_check =
      base::spawn_blocking([&core] { return metadata_get(*core.database, std::string(kUpgradeCheckKey)); });
  const auto last_check = co_await std::move(read_last_check);
  std::optional<std::int64_t> last_check_at;
  // The outer test is whether the read worked, the inner one whether the row exists; only then is
  // there text to parse.
  if (last_check && *last_check) last_check_at = parse_unix_seconds(**last_check);
  const auto now = static_cast<std::int64_t>(context.clock->unix_seconds_now());
  checks.push_back(upgrade_check_entry(last_check_at, now, verdict));

  ProbeSources sources;
  sources.env = context.env;
  SetupDiagnostics diagnostics = collect_setup_diagnostics(sources);

  ordered_json answer = ordered_json::object();
  // Has to be built before `checks` is moved into the answer below.
  ordered_json reasons = degraded_reasons(checks);
  answer["status"] = verdict_text(verdict);
  answer["checks"] = std::move(checks);
  answer["degraded_reasons"] = std::move(reasons);
  answer["warnings"] = std::move(diagnostics.warnings);
  co_return answer;
}

void register_self_check_tools(ToolRegistry& registry) { registry.add("tavrel_self_check", self_check_handler); }

}  // namespace tavrel::agent::mcp
