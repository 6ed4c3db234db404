/*
 * Implements two maintenance tools, one that changes the connection state and one that only reads.
 * The repair reads the state, returns a "noop" answer unless authentication has failed, and
 * otherwise writes the disconnected state and leaves reconnecting to the relay connection. The
 * reconcile report awaits its sources one after another and keeps each result unopened until the
 * answer is built, where a failed one is replaced by a default. Its database calls go to the
 * blocking pool and its service calls are awaited directly.
 */
#include "agent/mcp/dispatcher/tools/repair_tools.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/identity/resolver.hpp"
#include "agent/mcp/tool_queries.hpp"
#include "agent/services/contacts.hpp"
#include "agent/services/identity.hpp"
#include "agent/services/state.hpp"
#include "agent/skills/subscriptions.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kNothingToRepairZh = "当前不在认证失败状态;无需修复。";
constexpr std::string_view kNothingToRepairEn = "Not in auth-failed state \u2014 nothing to repair.";
constexpr std::string_view kRepairedZh =
    "已清除认证失败标记。下一次自动重连(几秒内)会重新派生 HMAC token。如果几分钟后仍报 AuthFailed,"
    "可能是设备时钟漂移超出 ±300 秒窗口或者 passphrase 文件损坏 — 请检查时钟同步,或重新运行安装脚本恢复。";
constexpr std::string_view kRepairedEn =
    "Cleared the AuthFailed marker. The next automatic reconnect (within seconds) will re-derive the HMAC "
    "auth_token. If AuthFailed reappears within minutes, your device clock may have drifted outside the ±300s "
    "window or the passphrase file is corrupt \u2014 verify clock sync or re-run install.sh to recover.";

constexpr std::string_view kReconcileNextStep =
    "Restart MCP host (OpenClaw/Claude Desktop/Hermes) to clear in-process plugin cache.";
// A promise about the answer built in reconcile_tool, which carries only counts and flags on
// subscriptions and identity. A member added there has to keep it true.
constexpr std::string_view kReconcilePrivacyNote =
    "This response intentionally excludes per-subscription names, kol_pubkeys, and skill_names per ADR-028 §N10-B.";

// The order here is the order of the counts in the answer. A state missing from this table would
// be left out of the report without an error, so a new state has to be added here too.
constexpr std::array<skills::SubscriptionState, 4> kSubscriptionStates = {
    skills::SubscriptionState::Requested, skills::SubscriptionState::Active, skills::SubscriptionState::Declined,
    skills::SubscriptionState::Revoked};

// A successful answer, not an error: calling the repair in a healthy state is harmless and changes
// nothing, and the caller sees which state was found.
ordered_json nothing_to_repair(const ConnectionState& state) {
  ordered_json answer = ordered_json::object();
  answer["status"] = "noop";
  answer["reason"] = "not_auth_failed";
  answer["current_state"] = state.display_name();
  answer["note_zh"] = kNothingToRepairZh;
  answer["note_en"] = kNothingToRepairEn;
  return answer;
}

// The previous state is a fixed text, which holds because repair_relay_auth_tool gets here only
// after it has seen AuthFailed.
ordered_json repair_initiated() {
  ordered_json answer = ordered_json::object();
  answer["status"] = "repair_initiated";
  answer["previous_state"] = "AuthFailed";
  answer["note_zh"] = kRepairedZh;
  answer["note_en"] = kRepairedEn;
  return answer;
}

// Every state of the table with its count, 0 for a state without rows (or when counting failed).
ordered_json subscription_counts(const std::map<std::string, std::int64_t>& counted) {
  ordered_json counts = ordered_json::object();
  for (const skills::SubscriptionState state : kSubscriptionStates) {
    const std::string text(skills::subscription_state_text(state));
    const auto found = counted.find(text);
    // The lookup runs from the table to the counted rows, so rows counted under a text outside the
    // table do not appear. If only one state has 3 rows, the answer shows 3 for it and 0 for the
    // other three.
    counts[text] = found == counted.end() ? std::int64_t{0} : found->second;
  }
  return counts;
}

ordered_json summary_object(const UnifiedIdentitySummary& summary) {
  ordered_json object = ordered_json::object();
  object["canonical_contact_count"] = summary.canonical_contact_count;
  object["raw_row_count"] = summary.raw_row_count;
  object["duplicate_count"] = summary.duplicate_count;
  return object;
}

// Adapts the tool to the handler signature of the registry by dropping the unused arguments, so
// that the function declared in the header can be called with a context alone.
Answer repair_handler(ToolContext& context, const ordered_json&) { co_return co_await repair_relay_auth_tool(context); }
Answer reconcile_handler(ToolContext& context, const ordered_json&) { co_return co_await reconcile_tool(context); }

}  // namespace

Answer repair_relay_auth_tool(ToolContext& context) {
  StateService& state_service = *context.core->state;
  auto state = co_await state_service.connection_state();
  if (!state) co_return fail(std::move(state).error());
  if (state->kind != ConnectionStateKind::AuthFailed) co_return nothing_to_repair(*state);
  // No reconnect from here: the relay connection's own reconnect follows and authenticates afresh.
  auto cleared = co_await state_service.set_connection_state(ConnectionState::of(ConnectionStateKind::Disconnected));
  if (!cleared) co_return fail(std::move(cleared).error());
  co_return repair_initiated();
}

Answer reconcile_tool(ToolContext& context) {
  AgentCore& core = *context.core;
  // The closure refers to core, which belongs to the context and not to this frame; the wait on
  // the next line ends before anything else uses the result.
  auto count_subscriptions =
      base::spawn_blocking([&core] { return skills::count_skill_subscriptions_by_state(*core.db); });
  const auto counted = co_await std::move(count_subscriptions);
  const auto identity = co_await core.identity->has_identity();
  const auto contacts = co_await core.contacts->list_contacts();
  auto read_setting = base::spawn_blocking([&core] { return unified_identity_setting(*core.db); });
  const auto setting = co_await std::move(read_setting);
  // Unified identity is on unless the stored setting says otherwise.
  const bool unified = !setting || !*setting || **setting == "true";
  const auto summary = co_await compute_unified_identity_summary(*core.contacts);

  ordered_json answer = ordered_json::object();
  answer["status"] = "ok";
  answer["zizaru_version"] = kAgentVersion;
  // False both when there is no identity and when the check failed; the report does not tell the
  // two apart. The contact count below treats a failure the same way, as 0.
  answer["identity_present"] = identity && *identity;
  answer["contact_count"] = contacts ? contacts->size() : std::size_t{0};
  answer["unified_identity_enabled"] = unified;
  answer["unified_identity_summary"] = summary_object(summary ? *summary : UnifiedIdentitySummary{});
  answer["subscription_count_by_state"] =
      subscription_counts(counted ? *counted : std::map<std::string, std::int64_t>{});
  answer["next_steps"] = ordered_json::array({kReconcileNextStep});
  answer["privacy_note"] = kReconcilePrivacyNote;
  co_return answer;
}

void register_repair_tools(ToolRegistry& registry) {
  registry.add("tavrel_repair_relay_auth", repair_handler);
  registry.add("tavrel_reconcile", reconcile_handler);
}

}  // namespace tavrel::agent::mcp
