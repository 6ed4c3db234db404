/*
 * Creates what an inviter hands out: a pairing code, or an invite link given as chat text or as a
 * QR page address. The code tool queues a registration frame for the relay and stashes a copy when
 * the queue refuses it. Both link tools go through create_link and differ only in presentation,
 * one as a sentence in the stored language, the other as separate fields. The last function
 * registers the whole pairing family, including the tools for accepting, checking and revoking.
 */
#include <fmt/format.h>

#include "agent/mcp/dispatcher/dispatcher_events.hpp"
#include "agent/mcp/dispatcher/push_route_rules.hpp"
#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/mcp/dispatcher/tools/pairing_tools.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

// Only reported in the answer; changing it does not change how long a code lives, as initiate() is
// not given it.
constexpr int kPairingCodeTtlMinutes = 20;
// Both tool names stash under this one origin, so the relay client's log reads the same either way.
constexpr std::string_view kPairingCodeOrigin = "tavrel_pairing_invite_create";
// The accept tool stashes its replies under 1, so a registration needs a different tag.
constexpr std::uint8_t kStashPairingRegistration = 0;

Answer pairing_code_create(ToolContext& context, const ordered_json&) {
  AgentCore& core = *context.core;
  auto created = co_await core.pairing_code_initiate->initiate();
  if (!created) co_return fail(std::move(created).error());

  ordered_json answer;
  answer["pairing_code"] = created->code;
  answer["ttl_minutes"] = kPairingCodeTtlMinutes;
  // Copied up front because enqueue is handed the frame by move, and after a refusal the original
  // can no longer be relied on for the stash.
  protocol::Frame kept = created->frame;
  // This guard lives to the end of the function, so the stash below also happens under the queue
  // lock.
  auto queue = co_await core.outbound_queue->lock();
  if (auto queued = queue->enqueue(std::move(created->frame)); !queued) {
    // The code stays usable: the relay client re-sends the stashed frame with the same ephemeral.
    record_outbound_drop(OutboundDropReason::kPairingStateDiverged, 1);
    trace_pairing_code_frame_stashed(queued.error().display(), created->code);
    core.pending_pairing_frames->stash(kStashPairingRegistration, std::move(kept), kPairingCodeOrigin);
    // Set only on this path: an answer without a status means the frame was queued at once.
    answer["status"] = "queued_for_retry";
    answer["queued_reason"] = "pairing_state_diverged";
  }
  co_return answer;
}

// Only a non-negative whole number counts; its low 32 bits are the limit asked for.
boost::asio::awaitable<Result<CreatedInvite>> create_link(AgentCore& core, const ordered_json& args) {
  co_return co_await core.create_invite_link->create_invite_link(arg_u32_low(args, "max_uses"),
                                                                 arg_u32_low(args, "ttl_hours"));
}

// Taken from the stored row, not from the requested hours. Division drops a started hour: 604800 s
// give 168, 5400 s give 1.
std::int64_t lifetime_hours(const InviteLinkRow& row) { return (row.expires_at - row.created_at) / 3600; }

Answer invite_link_create(ToolContext& context, const ordered_json& args) {
  AgentCore& core = *context.core;
  auto created = co_await create_link(core, args);
  if (!created) co_return fail(std::move(created).error());
  auto read_locale = [&] { return metadata_get(*core.database, "preferred_locale"); };
  // The database read blocks, so it is handed off instead of holding up the thread that runs this
  // coroutine.
  auto locale = co_await sql::blocking(read_locale);
  if (!locale) co_return fail(std::move(locale).error());

  // Without a stored preference the text is English, and only the exact value "zh-CN" selects
  // Chinese below; "zh" alone gives English.
  const std::string language = locale->value_or("en");
  const std::string validity = format_hours_or_days(lifetime_hours(created->row), language);
  constexpr std::string_view kChinese =
      "已生成 Tavrel 邀请链接 ✅\n有效期：{}\n最大使用次数：{}\n请对方在 Agent 聊天中输入下面这行：\n\n"
      "`accept Tavrel invitation: {}`";
  constexpr std::string_view kEnglish =
      "Your Tavrel invite link ✅\nValid for: {}\nMax uses: {}\nThe other person pastes this into their agent "
      "chat:\n\n`accept Tavrel invitation: {}`";
  // The format is chosen at run time, so the compiler cannot check it. Both texts must take
  // validity, uses and URL in that order; a placeholder too many would throw here.
  const std::string display = fmt::format(fmt::runtime(language == "zh-CN" ? kChinese : kEnglish), validity,
                                          created->row.max_uses, created->url);
  co_return ordered_json{{"display", display}};
}

Answer invite_qr(ToolContext& context, const ordered_json& args) {
  AgentCore& core = *context.core;
  auto created = co_await create_link(core, args);
  if (!created) co_return fail(std::move(created).error());
  const std::string invite_prefix = std::string(kInviteSiteOrigin) + "/i#";
  // A view, not a string, so that substr below yields another view into created->url instead of a
  // temporary that would leave the fragment dangling.
  const std::string_view url = created->url;
  // Moves the part after "/i#" behind "/qr#", so "/i#abc" becomes "/qr#abc"; a URL of another form
  // is carried over whole. Browsers do not send what follows "#" to the site.
  const std::string_view fragment = url.starts_with(invite_prefix) ? url.substr(invite_prefix.size()) : url;

  ordered_json answer;
  answer["invite_url"] = created->url;
  answer["qr_page_url"] = std::string(kInviteSiteOrigin) + "/qr#" + std::string(fragment);
  answer["max_uses"] = created->row.max_uses;
  answer["expires_in_hours"] = lifetime_hours(created->row);
  co_return answer;
}

}  // namespace

void register_pairing_code_tools(ToolRegistry& registry) {
  registry.add("tavrel_pairing_invite_create", pairing_code_create);
  registry.add("tavrel_pairing_code_create", pairing_code_create);
  registry.add("tavrel_pairing_invite_link_create", invite_link_create);
  registry.add("tavrel_pairing_invite_qr", invite_qr);
}

void register_pairing_tools(ToolRegistry& registry) {
  register_pairing_code_tools(registry);
  register_pairing_accept_tool(registry);
  register_pairing_check_tools(registry);
}

}  // namespace tavrel::agent::mcp
