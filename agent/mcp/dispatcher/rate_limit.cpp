/*
 * Limits how fast each caller may use tools, with one token bucket per caller key. tool_call_cost
 * weighs a tool by name, charge refills the caller's bucket for the time passed and then either
 * takes that weight or returns a wait in seconds, and rate_limited_answer words a refusal from the
 * same weight and wait. The buckets from process_rate_limit_buckets are shared by the whole
 * process, so its callers draw on the same balances.
 */
#include "agent/mcp/dispatcher/rate_limit.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

namespace tavrel::agent::mcp {
namespace {

// names only points at one of the tables below, which have static storage and so outlive the row.
struct CostRow {
  std::uint32_t cost;
  std::span<const std::string_view> names;
};

// The size of each table must match its list: too small does not compile, and too large leaves
// empty names at the end, which an empty tool name would match.
constexpr std::array<std::string_view, 18> kCost1 = {
    "tavrel_help",           "tavrel_status",        "tavrel_self_check",       "tavrel_setup_status",
    "tavrel_alerts",         "tavrel_upgrade_check", "tavrel_upgrade_rollback", "tavrel_upgrade_pause",
    "tavrel_identity_info",  "tavrel_identity_intro", "tavrel_tavrel_id",       "tavrel_settings_get_language",
    "tavrel_notify_pending", "tavrel_notify_policy_get", "tavrel_feedback_toggle", "tavrel_push_status",
    "tavrel_push_test_ping", "tavrel_get_locale"};
constexpr std::array<std::string_view, 22> kCost2 = {
    "tavrel_skill_autoshare_list_targets", "tavrel_contact_list", "tavrel_contact_get", "tavrel_contact_search",
    "tavrel_pairing_check", "tavrel_message_inbox", "tavrel_message_inbox_since", "tavrel_message_read",
    "tavrel_skill_list_received", "tavrel_skill_marketplace_search", "tavrel_request_list", "tavrel_group_list",
    "tavrel_group_members", "tavrel_group_settings", "tavrel_task_list", "tavrel_memory_profile",
    "tavrel_memory_list", "tavrel_backup_list", "tavrel_voice_list", "tavrel_transfer_status",
    "tavrel_transfer_list", "tavrel_quarantine_list"};
constexpr std::array<std::string_view, 16> kCost10 = {
    "tavrel_confirm", "tavrel_identity_set_display_name", "tavrel_settings_set_language", "tavrel_spam_report",
    "tavrel_contact_set_alias", "tavrel_contact_set_tags", "tavrel_message_mark_read", "tavrel_request_accept",
    "tavrel_request_reject", "tavrel_request_block", "tavrel_notify_policy_set", "tavrel_task_create",
    "tavrel_task_update", "tavrel_task_complete", "tavrel_memory_event_add", "tavrel_set_locale"};
constexpr std::array<std::string_view, 9> kCost25 = {
    "tavrel_message_send", "tavrel_message_reply", "tavrel_message_send_image", "tavrel_message_send_file",
    "tavrel_voice_send", "tavrel_group_send", "tavrel_group_vote_create", "tavrel_group_vote_cast",
    "tavrel_feedback_send"};
constexpr std::array<std::string_view, 24> kCost50 = {
    "tavrel_setup_install", "tavrel_setup_uninstall", "tavrel_upgrade_execute", "tavrel_skill_autoshare_confirm",
    "tavrel_contact_delete", "tavrel_pairing_invite_create", "tavrel_pairing_invite_link_create",
    "tavrel_pairing_invite_qr", "tavrel_pairing_accept", "tavrel_pairing_revoke", "tavrel_pairing_code_create",
    "tavrel_skill_share", "tavrel_skill_install", "tavrel_skill_marketplace_install", "tavrel_skill_uninstall",
    "tavrel_task_schedule_message", "tavrel_task_schedule_cancel", "tavrel_group_create", "tavrel_group_join",
    "tavrel_group_leave", "tavrel_backup_export", "tavrel_backup_restore", "tavrel_transfer_send",
    "tavrel_transfer_cancel"};

// Searched from the top, so a name entered in two tables would take the cost of the earlier,
// cheaper row.
constexpr std::array<CostRow, 5> kCostRows = {{
    {1, kCost1}, {2, kCost2}, {10, kCost10}, {25, kCost25}, {50, kCost50}}};

// Applies to a name found in no table, so a new tool costs this much until it is listed.
constexpr std::uint32_t kDefaultCost = 5;

// ceil(x) as an unsigned 64-bit count, saturating, at least 1.
std::uint64_t whole_seconds_at_least_one(double seconds) {
  const double rounded = std::ceil(seconds);
  // Written as a negation so that NaN also ends here; 0.2 rounds up to 1 anyway, and zero or less
  // is raised to 1.
  if (!(rounded >= 1.0)) return 1;
  // The bound is 2^64, the first double too large for the result; converting it or anything above
  // would be undefined behaviour.
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

}  // namespace

std::uint32_t tool_call_cost(std::string_view tool_name) {
  for (const auto& row : kCostRows) {
    if (std::find(row.names.begin(), row.names.end(), tool_name) != row.names.end()) return row.cost;
  }
  return kDefaultCost;
}

// An empty result means the call is admitted and already paid for; a number means it is refused
// and nothing was taken.
std::optional<std::uint64_t> RateLimitBuckets::charge(const std::string& caller_key, std::uint32_t cost) {
  const base::SteadyTime now = clock_.steady_now();
  // A caller seen for the first time starts with a full bucket.
  return buckets_.update_or_insert(
      caller_key, [&] { return TokenBucket{kBucketCapacity, now}; },
      [&](TokenBucket& bucket) -> std::optional<std::uint64_t> {
        // A reading no later than the last refill adds nothing and leaves the stamp alone, so
        // tokens cannot shrink through a negative interval.
        if (now > bucket.last_refill) {
          const double elapsed = std::chrono::duration<double>(now - bucket.last_refill).count();
          if (elapsed > 0.0) {
            // At the hint's 5 per second, 100 tokens and 10 seconds give 150; the cap keeps a long
            // idle time from saving up more than one full bucket.
            bucket.tokens = std::min(kBucketCapacity, bucket.tokens + elapsed * kBucketRefillPerSecond);
            // Moving the stamp along with the tokens keeps the same interval from being credited
            // twice, even if the call is then refused.
            bucket.last_refill = now;
          }
        }
        // A balance equal to the cost is enough, and testing before subtracting keeps the balance
        // from going below zero.
        if (bucket.tokens >= cost) {
          bucket.tokens -= cost;
          return std::nullopt;
        }
        // Time until the shortfall is refilled: cost 50 with 12 tokens at 5 per second is 38 / 5 =
        // 7.6, rounded up to 8, as a retry after 7 would still fall short.
        return whole_seconds_at_least_one((cost - bucket.tokens) / kBucketRefillPerSecond);
      });
}

RateLimitBuckets& process_rate_limit_buckets() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race to it.
  static RateLimitBuckets buckets(base::system_clock());
  return buckets;
}

nlohmann::ordered_json rate_limited_answer(std::string_view tool_name, std::uint32_t cost,
                                           std::uint64_t wait_seconds) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["status"] = "rate_limited";
  answer["error"] = "rate_limited";
  answer["tool"] = tool_name;
  answer["cost_weight"] = cost;
  answer["wait_seconds"] = wait_seconds;
  // The rate and capacity in this sentence are plain text, so a change to the bucket constants
  // must be repeated here.
  answer["hint"] = "This caller has exhausted its rate-limit bucket. Retry in ~" + std::to_string(wait_seconds) +
                   " second(s). The bucket refills at 5/sec up to 300 tokens.";
  return answer;
}

}  // namespace tavrel::agent::mcp
