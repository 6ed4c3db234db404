/*
 * Answers `tavrel_status` with one JSON object on identity, relay connection, push delivery, host
 * integrations and setup. Database, files and most probes are read first, in one blocking-pool job
 * that fills StatusFacts; the coroutine then awaits the Hermes probe and the failure clock and
 * derives its texts from all of them. An unreadable status record fails the call, whereas other
 * facts that cannot be read fall back to defaults or are left out. Health, install status and
 * summary are computed from the same few flags, which keeps them consistent.
 */
#include "agent/mcp/dispatcher/tools/status_tool.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "agent/host_adapters/host_probes.hpp"
#include "agent/identity/unicode_text.hpp"
#include "agent/mcp/dispatcher/push_mode.hpp"
#include "agent/mcp/dispatcher/push_route_rules.hpp"
#include "agent/mcp/dispatcher/setup_probes.hpp"
#include "agent/mcp/tools/catalogue.hpp"
#include "agent/repo/push_routes.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/state.hpp"
#include "agent/storage/database.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/runtime/runtime.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using StateKind = ConnectionStateKind;

// Chosen for AuthFailed alone, the one state that also fills `suggested_action` with
// kRepairAction.
constexpr std::string_view kAuthFailedSummary = "relay auth failing \u2014 run tavrel_repair_relay_auth";
constexpr std::string_view kReadyNoContactSummary =
    "ready \u2014 create your first contact via tavrel_pairing_invite_link_create";
constexpr std::string_view kRepairAction =
    "call tavrel_repair_relay_auth or run `tavrel-zizaru repair-relay-auth` from the terminal";

}  // namespace

// Named rather than file-local: coroutine frames hold it across a wait.
namespace status_tool_detail {

// Authenticated implies connected: relay_flags does not produce the pair false, true.
struct RelayFlags {
  bool connected = false;
  bool authenticated = false;
};

// Everything the answer is made of but the Hermes probe and the failure clock, gathered on the
// blocking pool in one trip.
struct StatusFacts {
  // When this is set, only `host` has been filled besides it, and status_tool returns the error
  // without looking at the rest.
  std::optional<AgentError> status_error;  // the status record could not be read
  AgentStatus status;
  // Not owned: the text has to outlive the pool job that sets it, as the coroutine reads it
  // afterwards.
  std::string_view mode;
  ProbeAnswer host = ProbeAnswer::Unknown;
  bool onboarding_completed = false;
  bool display_name_missing = true;
  host_adapters::ClaudeCodeProbe claude;
  std::string_view install_kind;
  ProbeAnswer openclaw = ProbeAnswer::Unknown;
  SetupDiagnostics diagnostics;
  std::optional<ordered_json> install_proof;
};

}  // namespace status_tool_detail

namespace {

using status_tool_detail::RelayFlags;
using status_tool_detail::StatusFacts;

// Degraded still counts as a working login. AuthFailed means that the relay was reached but the
// login failed, hence connected without authenticated. The remaining states, ClockDrift among
// them, count as neither.
RelayFlags relay_flags(StateKind kind) {
  switch (kind) {
    case StateKind::Connected:
    case StateKind::Degraded:
      return {true, true};
    case StateKind::AuthFailed:
      return {true, false};
    default:
      return {false, false};
  }
}

// null keeps "could not tell" apart from a definite false.
ordered_json probe_answer_json(ProbeAnswer answer) {
  if (answer == ProbeAnswer::Unknown) return nullptr;
  return answer == ProbeAnswer::Yes;
}

// The order of the tests is the ranking: failed authentication outranks a missing identity, and
// `ready` matters only after both. With neither identity nor login the result is
// `relay_auth_failed`.
std::string_view health_of(bool auth_failed, bool identity, bool ready) {
  if (auth_failed) return "relay_auth_failed";
  if (!identity) return "not_initialized";
  return ready ? "healthy" : "degraded";
}

// The first two tests match those of health_of, so both texts name the same cause. A ready agent
// without push is `push_not_configured` when the host probe said Yes or Unknown; only a definite
// No makes it `installed_healthy`, as there is no host to push to.
std::string_view install_status_of(bool auth_failed, bool identity, bool ready, std::string_view mode,
                                   ProbeAnswer host) {
  if (auth_failed) return "relay_auth_failed";
  if (!identity) return "clean";
  if (!ready) return "installed_degraded";
  if (mode == "not_configured" && host != ProbeAnswer::No) return "push_not_configured";
  return "installed_healthy";
}

// Optional findings are added only when present, so readers must expect those keys to be absent;
// `proxy_used_by_daemon` and `warnings` are in every answer.
void append_diagnostics(ordered_json& answer, const SetupDiagnostics& diagnostics) {
  if (diagnostics.detected_proxy_env) answer["detected_proxy_env"] = *diagnostics.detected_proxy_env;
  answer["proxy_used_by_daemon"] = diagnostics.proxy_used_by_daemon;
  if (diagnostics.mismatch_warning) answer["mismatch_warning"] = *diagnostics.mismatch_warning;
  if (diagnostics.suggestion) answer["suggestion"] = *diagnostics.suggestion;
  if (diagnostics.last_error) answer["last_error"] = *diagnostics.last_error;
  answer["warnings"] = diagnostics.warnings;
}

}  // namespace

// Looks next to the database file. A missing file and one that does not parse both give none, and
// status_tool then leaves `install_proof_dispatch` out.
std::optional<ordered_json> read_install_proof(const AgentCore& core) {
  const std::filesystem::path dir = parent_dir_or_dot(core.database->path());
  std::ifstream in(dir / "install-proof-status.json", std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = base::json::read_tree(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

namespace {

// Whether the listing finds a push route; an unreadable row fails it, as it fails list_push_routes.
Result<bool> push_route_found(Connection& c) {
  bool found = false;
  // The callback reports success for each route instead of stopping at the first, so an unreadable
  // row further on still turns the result into an error.
  auto listed = for_each_push_route(c, [&found](const PushRoute&) -> Result<void> {
    found = true;
    return {};
  });
  if (!listed) return fail(std::move(listed).error());
  return found;
}

// The facts of one answer, on the calling thread (a blocking-pool job): the database's in one read
// transaction, so that they agree with one another and take the connection once, and the files
// each read once, the host-detection file serving both the push mode and the install status.
StatusFacts gather_status_facts(AgentCore& core, const base::Clock& clock, const base::EnvReader& env) {
  StatusFacts facts;
  facts.host = read_host_detection(env);
  Result<bool> route_found = false;
  Result<std::optional<std::string>> last_poll = std::optional<std::string>();
  // Stays empty if the callback never ran, which tells a transaction that did not begin from a
  // status record that could not be read.
  std::optional<Result<AgentStatus>> status;
  Result<std::optional<std::string>> onboarding = std::optional<std::string>();
  Result<std::optional<IdentityRow>> identity = std::optional<IdentityRow>();
  auto read = core.database->with_transaction([&](Connection& c) -> Result<void> {
    route_found = push_route_found(c);
    last_poll = metadata_get(c, "last_poll_at");
    status = core.state->status_on(c);
    // Only this failure ends the transaction. Errors from the route and metadata reads are kept in
    // their own results and judged after it; onboarding and identity can be skipped here, as the
    // caller returns the error anyway.
    if (!*status) return fail(status->error());
    onboarding = metadata_get(c, "onboarding_completed");
    identity = read_identity_row(c);
    return {};
  });
  if (!status) {
    facts.status_error = read.error();  // the transaction did not begin
    return facts;
  }
  if (!*status) {
    facts.status_error = status->error();
    return facts;
  }
  facts.status = std::move(**status);

  // A failed metadata read is treated like a poll time that was never stored.
  const std::optional<std::string> stored_poll = last_poll ? *last_poll : std::nullopt;
  auto host = [&facts] { return facts.host; };
  // route_found goes in as a Result, so a failed listing is not flattened to "no route" here. The
  // host comes as a callable that hands back the answer already read, which avoids a second look
  // at the file.
  facts.mode = push_delivery_mode_of(route_found, stored_poll, clock.unix_seconds_now(), host);
  // Only the exact text `true` counts; a failed read, an absent key or `True` means not completed.
  facts.onboarding_completed = onboarding && *onboarding && **onboarding == "true";
  // A name made of nothing but whitespace is missing too, and so is the name of an identity that
  // could not be read.
  facts.display_name_missing =
      !identity || !*identity || !(*identity)->display_name || trim_unicode_whitespace(*(*identity)->display_name).empty();

  host_adapters::ClaudeCodeProbeSources claude_sources;
  claude_sources.env = env;
  claude_sources.account_home = base::account_home_directory;
  claude_sources.clock = &clock;
  facts.claude = host_adapters::probe_claude_code(claude_sources);
  facts.install_kind = detect_install_kind();
  ProbeSources sources;
  sources.env = env;
  facts.openclaw = openclaw_mcp_registered(sources);
  facts.diagnostics = collect_setup_diagnostics(sources);
  facts.install_proof = read_install_proof(core);
  return facts;
}

}  // namespace

// Waits three times in turn, for the pool job, the Hermes probe and the failure clock, and then
// assembles the answer without further waiting.
boost::asio::awaitable<Result<ordered_json>> status_tool(ToolContext& context) {
  AgentCore& core = *context.core;
  const base::Clock& clock = *context.clock;
  // A context may bring its own probes; without them the process-wide set is used.
  auto& probes = context.host_probes != nullptr ? *context.host_probes : host_adapters::process_host_probes();

  // The job holds references to core, clock and context, so it is awaited at once and the
  // coroutine does not go on before it has ended.
  auto gather = base::spawn_blocking([&core, &clock, &context] { return gather_status_facts(core, clock, context.env); });
  const StatusFacts facts = co_await std::move(gather);
  if (facts.status_error) co_return fail(*facts.status_error);
  const AgentStatus& status = facts.status;
  const std::string_view mode = facts.mode;
  const ProbeAnswer host = facts.host;
  const bool onboarding_completed = facts.onboarding_completed;
  const host_adapters::ClaudeCodeProbe& claude = facts.claude;
  const host_adapters::HermesProbe hermes = co_await probes.hermes().probe();
  const auto auth_failed_for = co_await core.state->auth_failed_for();
  std::int64_t auth_failed_seconds = 0;
  if (auth_failed_for && *auth_failed_for) {
    // A failed read or an absent duration leaves the 0 from above. The cast cuts off fractions, so
    // 59.9 seconds are reported as 59.
    auth_failed_seconds = std::chrono::duration_cast<std::chrono::seconds>(**auth_failed_for).count();
  }

  const ConnectionState& state = status.connection_state;
  const bool auth_failed = state.kind == StateKind::AuthFailed;
  const RelayFlags flags = relay_flags(state.kind);
  // Both parts are needed: a relay in state Connected without an identity is not ready and shows
  // health `not_initialized`.
  const bool ready = flags.authenticated && status.identity_exists;
  // Remains the summary for any state that is neither AuthFailed nor ready, ClockDrift included.
  std::string_view summary = "initializing";
  if (auth_failed) {
    summary = kAuthFailedSummary;
  } else if (ready) {
    summary = onboarding_completed ? std::string_view("ready") : kReadyNoContactSummary;
  }
  const bool display_name_missing = facts.display_name_missing;
  // Claude Code takes precedence when an IM host is detected as well. The class is used for
  // nothing but the wording of push_mode_explanation.
  PushHostClass host_class = PushHostClass::Unknown;
  if (claude.host_detected) {
    host_class = PushHostClass::ClaudeCode;
  } else if (host == ProbeAnswer::Yes || hermes.host_detected) {
    host_class = PushHostClass::ImHost;
  }
  const auto push_text = push_mode_explanation(mode, host_class);
  const ProfileEnvInfo profile = profile_env_info(context.env);
  const auto current_profile = current_profile_env(context.env);

  ordered_json answer = ordered_json::object();
  answer["push_status_text"] = push_text ? ordered_json(*push_text) : ordered_json(nullptr);
  answer["push_route_status"] = mode;
  answer["install_status"] = install_status_of(auth_failed, status.identity_exists, ready, mode, host);
  answer["install_method"] = facts.install_kind;
  answer["health"] = health_of(auth_failed, status.identity_exists, ready);
  answer["mcp_registration_active"] = probe_answer_json(facts.openclaw);
  answer["process_version"] = kAgentVersion;
  // The same value as `install_method`, under a second key.
  answer["binary_path_class"] = facts.install_kind;
  answer["tool_count_digest"] = tool_surface_digest();
  answer["profile_id"] = profile.profile_id;
  answer["host_kind"] = profile.host_kind;
  answer["profile_mode"] = profile.profile_mode;
  answer["current_profile"] = current_profile ? ordered_json(*current_profile) : ordered_json(nullptr);
  answer["identity_exists"] = status.identity_exists;
  answer["contact_count"] = status.contact_count;
  answer["connection_state"] = state.display_name();
  answer["version"] = status.version;
  answer["onboarding_stage"] = onboarding_stage_text(status.onboarding_stage);
  answer["runtime_ready"] = ready;
  answer["onboarding_completed"] = onboarding_completed;
  // The flag is true while a display name or the onboarding is lacking, so it can accompany a
  // summary of `ready` when only the name is missing.
  answer["state_summary"] = tools_summary_text(summary, display_name_missing || !onboarding_completed);
  answer["host_adapters"] = {{"hermes", host_adapters::to_json(hermes)}, {"claude_code", host_adapters::to_json(claude)}};
  answer["relay_connected"] = flags.connected;
  answer["relay_authenticated"] = flags.authenticated;
  answer["auth_failed_seconds"] = auth_failed_seconds;
  answer["suggested_action"] = auth_failed ? ordered_json(kRepairAction) : ordered_json(nullptr);
  // Present for ClockDrift alone, so readers must treat the key as optional.
  if (state.kind == StateKind::ClockDrift) answer["clock_drift_secs"] = state.drift_secs;
  append_diagnostics(answer, facts.diagnostics);
  if (facts.install_proof) answer["install_proof_dispatch"] = *facts.install_proof;
  co_return answer;
}

void register_status_tools(ToolRegistry& registry) {
  // Adapts status_tool, which takes no arguments from the caller, to the two-parameter form the
  // registry expects; whatever is passed gets ignored.
  registry.add("tavrel_status", [](ToolContext& context, const ordered_json&) -> boost::asio::awaitable<Result<ordered_json>> {
    co_return co_await status_tool(context);
  });
}

}  // namespace tavrel::agent::mcp
