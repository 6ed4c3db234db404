/*
 * Interprets a user's literal reply to a pending confirmation and builds the JSON that follows
 * from it. read_confirmation_reply normalises the reply, looks for refusal words, and only if
 * there are none looks for general consent words and those tied to the pending tool.
 * replay_arguments then prepares the arguments for running the recorded call, while the remaining
 * functions build the answers for turns that end without running it.
 */
#include "agent/mcp/dispatcher/confirm_reply.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "agent/mcp/confirmation/whole_word.hpp"
#include "agent/mcp/json_object.hpp"
#include "agent/security/unicode.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// The array size has to equal the number of words. A spare element would be an empty view, which
// word_matches finds at position 0 of any reply, turning every reply into a refusal.
constexpr std::array<std::string_view, 16> kNegativeWords = {
    "不", "否", "否认", "拒绝", "取消", "算了", "别", "不要", "no", "cancel", "abort", "nope", "don't", "dont", "nvm",
    "never mind"};
constexpr std::array<std::string_view, 13> kPositiveWords = {
    "是", "好", "确认", "同意", "可以", "行", "对", "yes", "confirm", "agree", "ok", "sure", "proceed"};

struct ActionWords {
  std::string_view tool;
  std::vector<std::string_view> words;
};

const std::array<ActionWords, 16>& action_word_table() {
  // Built on the first call and kept until the program ends, so the spans action_words hands out
  // stay valid. A tool without a row gets an empty span and can be accepted through the general
  // positive words only.
  static const std::array<ActionWords, 16> table = {{
    {"tavrel_abuse_action", {"restrict", "lift restriction", "限制访问", "解除限制"}},
    {"tavrel_setup_install", {"install", "安装"}},
    {"tavrel_skill_install", {"install", "安装"}},
    {"tavrel_setup_uninstall", {"uninstall", "卸载"}},
    {"tavrel_upgrade_execute", {"upgrade", "update", "升级", "更新"}},
    {"tavrel_skill_autoshare_confirm", {"share", "分享"}},
    {"tavrel_contact_delete", {"delete", "删除"}},
    {"tavrel_agent_task_send_invites", {"invite", "send invites", "邀请"}},
    {"tavrel_agent_task_delegate", {"delegate", "reassign", "委托", "转交"}},
    {"tavrel_agent_task_complete", {"finalize", "wrap up", "了结", "结束任务"}},
    {"tavrel_agent_task_cancel", {"terminate", "kill task", "stop task", "中止", "终止任务"}},
    {"tavrel_account_delete", {"delete account", "erase account", "wipe account", "销户", "永久删除账号"}},
    {"tavrel_a2a_credential_issue", {"issue credential", "issue a2a", "颁发凭据", "签发凭据"}},
    {"tavrel_skill_marketplace_install", {"install", "download", "安装", "下载"}},
    {"tavrel_task_schedule_message", {"schedule", "send later", "安排", "定时", "计划发送"}},
    {"tavrel_backup_restore", {"restore"}},
  }};
  return table;
}

std::span<const std::string_view> action_words(std::string_view tool) {
  for (const auto& row : action_word_table()) {
    if (row.tool == tool) return row.words;
  }
  return {};
}

bool has_ascii_letter(std::string_view word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

bool word_matches(std::string_view reply, std::string_view word, WordCharacterTest is_word_character) {
  // Whole-word matching keeps "install" from being found in "uninstall", which would otherwise
  // accept an installation. Chinese is written without spaces, so words in it are searched by
  // containment.
  if (has_ascii_letter(word)) return contains_whole_word(reply, word, is_word_character);
  return reply.find(word) != std::string_view::npos;
}

void collect(std::string_view reply, std::span<const std::string_view> words, WordCharacterTest test,
             std::vector<std::string>& matched) {
  for (const auto word : words) {
    if (word_matches(reply, word, test)) matched.emplace_back(word);
  }
}

}  // namespace

ReplyReading read_confirmation_reply(std::string_view reply, std::string_view pending_tool) {
  const std::string normalised = security::full_lower(security::nfkc(reply));
  ReplyReading reading;
  // Refusals are read first because a negated phrase can contain a positive word: "不可以" holds
  // "可以", yet "不" already makes it a refusal. Overlapping words are all recorded, so "不要" yields
  // both "不" and "不要".
  collect(normalised, kNegativeWords, is_latin_letter, reading.matched);
  if (!reading.matched.empty()) {
    reading.verdict = ReplyVerdict::Refusal;
    return reading;
  }
  collect(normalised, kPositiveWords, is_alphabetic, reading.matched);
  // Action words count only for their own tool. With tavrel_contact_delete pending, "yes, delete
  // it" matches "yes" and "delete"; with tavrel_setup_install pending, a bare "delete it" matches
  // nothing and stays ambiguous.
  collect(normalised, action_words(pending_tool), is_alphabetic, reading.matched);
  reading.verdict = reading.matched.empty() ? ReplyVerdict::Ambiguous : ReplyVerdict::Acceptance;
  return reading;
}

ordered_json replay_arguments(const PendingConfirmation& pending, const ordered_json& confirm_arguments) {
  ordered_json replay = pending.tool_args.is_object() ? pending.tool_args : ordered_json::object();
  // Set after the recorded arguments are copied, so the marker replaces any value they already
  // held under that key.
  replay[std::string(kConfirmedViaPendingId)] = true;
  for (const auto name : resupply_args_on_confirm(pending.tool_name)) {
    if (!confirm_arguments.is_object()) break;
    const auto found = confirm_arguments.find(name);
    // A resupplied text overrides the recorded one; when it is absent or not a string, the
    // recorded value, if any, stays.
    if (found != confirm_arguments.end() && found->is_string()) replay[std::string(name)] = *found;
  }
  return replay;
}

ordered_json missing_confirmation_id_answer() {
  ordered_json answer = ordered_json::object();
  answer["cancelled"] = true;
  answer["reason"] = "missing_pending_confirmation_id";
  return answer;
}

ordered_json expired_or_unknown_answer() {
  ordered_json answer = ordered_json::object();
  answer["cancelled"] = true;
  answer["reason"] = "expired_or_unknown";
  // The lifetime is plain text here, so a change to the real one has to be repeated in this
  // string.
  answer["hint"] =
      "The pending confirmation has expired (120s TTL) or the id is unknown. Re-invoke the original destructive "
      "tool to get a fresh pending_confirmation_id.";
  return answer;
}

ordered_json rejected_answer(std::string_view tool) {
  ordered_json answer = ordered_json::object();
  answer["cancelled"] = true;
  answer["reason"] = "user_rejected";
  answer["tool"] = tool;
  return answer;
}

ordered_json ambiguous_answer(std::string_view tool) {
  ordered_json answer = ordered_json::object();
  // An unclear reply also ends the turn as cancelled, and the hint sends the caller back to the
  // original tool for a new id instead of retrying with this one.
  answer["cancelled"] = true;
  answer["reason"] = "ambiguous_response";
  answer["hint"] =
      "Ask the user again with a clear yes/no answer, then re-invoke the original destructive tool to get a fresh "
      "pending_confirmation_id.";
  answer["hint_zh"] = "请让用户明确回复 是/否,然后重新调用原始工具获取新的 pending_confirmation_id。";
  answer["tool"] = tool;
  return answer;
}

}  // namespace tavrel::agent::mcp
