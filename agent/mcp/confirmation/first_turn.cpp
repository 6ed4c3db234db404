/*
 * Builds the reply that asks the user to confirm a tool call before it runs. The tool name picks a
 * pair of preview sentences, values read from the call's arguments go into their "{}" slots, and
 * the finished previews are then put into the two summaries. Arguments that are missing or of the
 * wrong type fall back to fixed texts, so a malformed call still gets a preview. Tools whose
 * arguments must be sent again at confirmation get a longer note naming them. Nothing is kept
 * between calls; the id and the times come from the caller.
 */
#include "agent/mcp/confirmation/first_turn.hpp"

#include <initializer_list>
#include <limits>
#include <span>
#include <vector>

#include "agent/mcp/confirmation/pending_confirmation.hpp"
#include "base/strict_json.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// Preview templates of the tools that have their own; "{}" takes the values in order.
struct PreviewTemplate {
  std::string_view tool;
  std::string_view zh;
  std::string_view en;
};

// The abuse action must stay the last row: confirmation_preview takes it by position, not by name,
// to fill its four slots. Put new rows above it, and give preview_values a branch for a row that
// has slots, otherwise the user sees its "{}" as it stands.
constexpr PreviewTemplate kPreviews[] = {
    {"tavrel_setup_install",
     R"~(将在本机安装 Tavrel 运行时并启用所有子系统)~",
     R"~(Will install the Tavrel runtime on this device and enable all subsystems)~"},
    {"tavrel_setup_uninstall",
     R"~(将卸载 Tavrel 运行时并移除本机所有 Tavrel 数据)~",
     R"~(Will uninstall the Tavrel runtime and remove all Tavrel data on this device)~"},
    {"tavrel_contact_delete",
     R"~(将永久删除联系人 {} 及其所有消息历史(不可恢复))~",
     R"~(Will permanently delete contact {} and all message history (irreversible))~"},
    {"tavrel_backup_restore",
     R"~(将从备份文件 {} 覆盖本地数据库(当前数据会被替换))~",
     R"~(Will overwrite the local database from backup file {} (current data will be replaced))~"},
    {"tavrel_skill_install",
     R"~(将从好友收到的分享安装技能 '{}' 到 OpenClaw)~",
     R"~(Will install skill '{}' received from a contact into OpenClaw)~"},
    {"tavrel_skill_autoshare_confirm",
     R"~(将把技能 '{}' 广播发送给所有 auto-share 标签的联系人)~",
     R"~(Will broadcast skill '{}' to every contact tagged 'auto-share')~"},
    {"tavrel_skill_marketplace_install",
     R"~(将从公开 marketplace 安装技能 '{}' 到本机(daemon 仅做 sha256 + 签名校验,不主动联网))~",
     R"~(Will install marketplace skill '{}' to this device (daemon verifies sha256 + optional Ed25519 publisher signature; daemon does NOT egress to the network — the host LLM fetched the bytes))~"},
    {"tavrel_agent_task_cancel",
     R"~(将以 canceled 终态关闭任务 {}(原因:{}),不再接受任何事件)~",
     R"~(Will cancel task {} (reason: {}); terminal state, no further events)~"},
    {"tavrel_agent_task_complete",
     R"~(将以 completed 终态关闭任务 {},不再接受任何事件)~",
     R"~(Will close task {} as terminally completed; no further events will be accepted)~"},
    {"tavrel_agent_task_delegate",
     R"~(将把任务 {} 的工作转交给联系人 {}(初始负责人不再独占))~",
     R"~(Will reassign work in task {} to contact {} (the new delegate is added as a participant))~"},
    {"tavrel_agent_task_send_invites",
     R"~(将向受邀的 contact ({}) 广播 task.invite 邀请,任务 {} 进入 submitted 状态)~",
     R"~(Will broadcast task.invite to invited contacts ({}); task {} transitions to submitted)~"},
    {"tavrel_a2a_credential_issue",
     R"~(将为 peer_id={} 颁发新 A2A 1.0.0 OAuth2 凭据(client_id + 256-bit secret),secret 仅返回一次)~",
     R"~(Will issue a fresh A2A 1.0.0 OAuth2 credential for peer_id={} (UUIDv7 client_id + 256-bit secret); secret is returned ONCE and not retrievable thereafter.)~"},
    {"tavrel_abuse_action",
     R"~(在本节点记录 {}={} 的 {} 操作(TTL={}),仅本地生效。Relay 拒绝同步 + Global Raft 集群复制在 v0.1.16 未启用,v0.1.17 V017-CLUSTER-ABUSE 跟进。)~",
     R"~(Will record local-node {} for {}={} (TTL={}). Local enforcement only; relay deny list + cluster Raft replication NOT enabled in v0.1.16 (v0.1.17 V017-CLUSTER-ABUSE follow-up).)~"},
};

constexpr std::string_view kOtherZh = R"~(执行 {})~";
constexpr std::string_view kOtherEn = R"~(Execute {})~";
constexpr std::string_view kAccountDeleteZh =
    R"~(将永久删除本设备所有 Tavrel 本地 SQLite 数据(联系人/消息/任务/凭据),单事务内执行,不可恢复。文件系统残留(keystore / 缓存)与 relay 侧密文 blob 清理在 v0.1.16 未实现 — 重启 daemon 清理内存缓存,运行 install.sh --uninstall --purge 清理磁盘 keystore。Relay 侧 v0.1.17 跟进。)~";
constexpr std::string_view kAccountDeleteEn =
    R"~(Will IRREVERSIBLY delete ALL local Tavrel SQLite data on this device (contacts, messages, tasks, keys) in a single transaction. On-disk filesystem cleanup (keystore / caches) and relay-side blob purge are NOT IMPLEMENTED in v0.1.16 — restart daemon to drop in-memory caches, then run install.sh --uninstall --purge to remove on-disk keystore. Relay-side blob purge tracked for v0.1.17 (ADR-049 endpoint pending).)~";
constexpr std::string_view kSummaryZh =
    R"~(等待用户确认 — 请在下一轮回答 是/否。{})~";
constexpr std::string_view kSummaryEn =
    R"~(WAITING for user to confirm — answer yes/no on next turn. {})~";
constexpr std::string_view kNote =
    R"~(ADR-030 v4 two-phase confirmation. To proceed, call tavrel_confirm(pending_confirmation_id, user_response_text) on the next turn with the user's actual reply.)~";
constexpr std::string_view kNoteZh =
    R"~(双阶段确认:请在下一轮调用 tavrel_confirm 并附上用户的实际回复。)~";
// The first slot takes the comma-separated argument names, the second the reason they are dropped;
// the Chinese text keeps this order.
constexpr std::string_view kNoteLong =
    R"~(ADR-030 v4 two-phase confirmation. To proceed, call tavrel_confirm(pending_confirmation_id, user_response_text) on the next turn with the user's actual reply. This tool also requires re-supplying the following arg(s) on the tavrel_confirm call so the replay can complete: {}. The arg(s) are stripped from the pending row at first-turn time {}.)~";
constexpr std::string_view kNoteZhLong =
    R"~(双阶段确认:请在下一轮调用 tavrel_confirm 并附上用户的实际回复。本工具还要求在 tavrel_confirm 调用中重新携带以下参数,以便重放时正常执行:{}。{}。)~";
// The English reasons begin with "so" because they finish the last sentence of kNoteLong, while
// the Chinese ones fill a sentence of their own in kNoteZhLong.
constexpr std::string_view kReasonAdminEn =
    R"~(so the cluster admin bearer token is never persisted across the confirm window (ADR-030 v5 Δ / W110))~";
constexpr std::string_view kReasonAdminZh =
    R"~(集群管理凭据不会在确认窗口期内落盘(ADR-030 v5 Δ / W110))~";
constexpr std::string_view kReasonMarketEn =
    R"~(so the unverified marketplace tgz never lands on disk before sha256 + PI-sandbox verification (W21.8.4 — Codex r2 P2 #1))~";
constexpr std::string_view kReasonMarketZh =
    R"~(确认窗口期内不会把未经校验的 marketplace 压缩包落盘(W21.8.4 — Codex r2 P2 #1))~";

constexpr std::string_view kHintsZh[] = {"是", "好", "确认", "同意", "可以", "ok", "行", "对", "删除", "卸载", "安装", "分享", "升级", "更新"};
constexpr std::string_view kHintsEn[] = {"yes",       "confirm", "agree",   "ok",    "sure",    "proceed", "delete",
                                         "uninstall", "install", "share",   "restore", "upgrade", "update"};

// `pattern` with each "{}" taking the next value.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Once the values run out, a further "{}" is copied as plain text; spare values are ignored.
    // Inserted text is not scanned again, so braces in an argument cannot take a later slot: "{}
    // to {}" with the values "{}" and "b" gives "{} to b".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != values.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// The member `name` when it is a JSON string, else `fallback`.
std::string text_arg(const ordered_json& args, std::string_view name, std::string_view fallback) {
  if (args.is_object()) {
    const auto it = args.find(name);
    // An empty string counts as present and is returned as it is; the fallback covers absent and
    // non-string members.
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

// The lifetime shown for an abuse action: 24 gives "24h", while a missing value, 0, a negative
// number, a fraction or a string gives "permanent".
std::string abuse_ttl(const ordered_json& args) {
  if (args.is_object()) {
    const auto it = args.find("ttl_hours");
    if (it != args.end()) {
      // Tested first because is_number_integer is also true for unsigned numbers. A value above
      // the int64 maximum ends in this branch and reads as "permanent" instead of reaching the
      // signed conversion below.
      if (it->is_number_unsigned()) {
        const auto hours = it->get<std::uint64_t>();
        if (hours >= 1 && hours <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::to_string(hours) + "h";
        }
      } else if (it->is_number_integer() && it->get<std::int64_t>() >= 1) {
        return std::to_string(it->get<std::int64_t>()) + "h";
      }
    }
  }
  return "permanent";
}

// `entry_json` is a string that itself holds JSON, so it needs a parse of its own. When it is
// missing, the default "{}" gives an object without a slug, which ends in "(unknown)" just as
// unreadable text does.
std::string marketplace_slug(const ordered_json& args) {
  const auto read = base::json::read_tree(text_arg(args, "entry_json", "{}"));
  if (read && read->is_object()) {
    const ordered_json& entry = *read;
    const auto slug = entry.find("slug");
    if (slug != entry.end() && slug->is_string()) return slug->get<std::string>();
  }
  return "(unknown)";
}

// The values each template takes, in the order of its "{}"s (the same for both languages except
// the abuse action's, which its caller orders).
std::vector<std::string> preview_values(std::string_view tool, const ordered_json& args) {
  if (tool == "tavrel_contact_delete") return {text_arg(args, "contact_id", "(unknown)")};
  if (tool == "tavrel_backup_restore") return {text_arg(args, "file_path", "(unknown)")};
  if (tool == "tavrel_skill_install") {
    // The name wins over the message id: with only `message_id` "m7" the preview speaks of skill
    // 'm7', with neither of '(skill)'.
    return {text_arg(args, "skill_name", text_arg(args, "message_id", "(skill)"))};
  }
  if (tool == "tavrel_skill_autoshare_confirm") return {text_arg(args, "skill_name", "(skill)")};
  if (tool == "tavrel_skill_marketplace_install") return {marketplace_slug(args)};
  if (tool == "tavrel_agent_task_cancel") {
    return {text_arg(args, "task_id", "(unknown)"), text_arg(args, "reason", "(no reason)")};
  }
  if (tool == "tavrel_agent_task_complete") return {text_arg(args, "task_id", "(unknown)")};
  if (tool == "tavrel_agent_task_delegate") {
    return {text_arg(args, "task_id", "(unknown)"), text_arg(args, "delegate_contact_id", "(unknown)")};
  }
  if (tool == "tavrel_agent_task_send_invites") {
    // The fallback is empty here, so a missing or non-string `responders` shows as "()" in both
    // previews.
    return {text_arg(args, "responders", ""), text_arg(args, "task_id", "(unknown)")};
  }
  if (tool == "tavrel_a2a_credential_issue") return {text_arg(args, "peer_id", "(unknown)")};
  // Reached by rows without slots, such as the setup tools, whose sentences fill_all then returns
  // unchanged.
  return {};
}

// Bridges the run-time list to fill, whose initializer_list has to be spelled out value by value.
// It passes on two values at most, so a row with three slots needs a case of its own here.
std::string fill_all(std::string_view pattern, const std::vector<std::string>& v) {
  switch (v.size()) {
    case 0: return std::string(pattern);
    case 1: return fill(pattern, {v[0]});
    default: return fill(pattern, {v[0], v[1]});
  }
}

ordered_json array_of(std::span<const std::string_view> texts) {
  ordered_json out = ordered_json::array();
  for (const auto t : texts) out.push_back(t);
  return out;
}

}  // namespace

// Two tools are handled before the table search: account deletion has fixed texts, and the abuse
// action orders its values by language. A tool without a row gets the generic sentence, as in
// "Execute tavrel_upgrade_execute".
std::pair<std::string, std::string> confirmation_preview(std::string_view tool_name, const ordered_json& arguments) {
  if (tool_name == "tavrel_account_delete") return {std::string(kAccountDeleteZh), std::string(kAccountDeleteEn)};
  if (tool_name == "tavrel_abuse_action") {
    const std::string kind = text_arg(arguments, "target_kind", "(unknown)");
    const std::string ref = text_arg(arguments, "target_ref", "(unknown)");
    const std::string action = text_arg(arguments, "action", "(unknown)");
    const std::string ttl = abuse_ttl(arguments);
    const auto& t = kPreviews[std::size(kPreviews) - 1];
    // With kind "contact", ref "c1", action "block" and 24 hours, the English text reads "block
    // for contact=c1 (TTL=24h)", while the Chinese one names contact=c1 before the action.
    return {fill(t.zh, {kind, ref, action, ttl}), fill(t.en, {action, kind, ref, ttl})};
  }
  for (const auto& t : kPreviews) {
    if (t.tool != tool_name) continue;
    const auto values = preview_values(tool_name, arguments);
    return {fill_all(t.zh, values), fill_all(t.en, values)};
  }
  return {fill(kOtherZh, {tool_name}), fill(kOtherEn, {tool_name})};
}

// The two times are copied as given, without a check that they agree. ordered_json keeps insertion
// order, so the order of the assignments below is the order in which the host receives the
// members.
ordered_json first_turn_answer(std::string_view id, std::string_view tool_name, const ordered_json& arguments,
                               std::uint64_t ttl_seconds, std::uint64_t expires_at_unix) {
  auto [zh, en] = confirmation_preview(tool_name, arguments);
  const auto resupply = resupply_args_on_confirm(tool_name);
  ordered_json answer = ordered_json::object();
  answer["status"] = "awaiting_user_confirmation";
  answer["pending_confirmation_id"] = id;
  answer["action_preview"] = zh;
  answer["action_preview_en"] = en;
  // The preview goes in as a value, so braces that an argument brought into it stay literal.
  answer["summary_zh"] = fill(kSummaryZh, {zh});
  answer["summary_en"] = fill(kSummaryEn, {en});
  answer["ttl_seconds"] = ttl_seconds;
  answer["expires_at_unix"] = expires_at_unix;
  answer["confirm_tool"] = "tavrel_confirm";
  answer["required_response_hints_zh"] = array_of(kHintsZh);
  answer["required_response_hints_en"] = array_of(kHintsEn);
  if (resupply.empty()) {
    answer["note"] = kNote;
    answer["note_zh"] = kNoteZh;
  } else {
    std::string names;
    for (const auto name : resupply) names += (names.empty() ? "" : ", ") + std::string(name);
    // A tool with arguments to resupply gets the admin reason unless it is the marketplace
    // install. One added to resupply_args_on_confirm for another kind of argument needs its own
    // reason chosen here.
    const bool admin = tool_name != "tavrel_skill_marketplace_install";
    answer["note"] = fill(kNoteLong, {names, admin ? kReasonAdminEn : kReasonMarketEn});
    answer["note_zh"] = fill(kNoteZhLong, {names, admin ? kReasonAdminZh : kReasonMarketZh});
    answer["resupply_args_on_confirm"] = array_of(resupply);
  }
  return answer;
}

}  // namespace tavrel::agent::mcp
