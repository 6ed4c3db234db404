/*
 * Sends a message through a fixed chain of tests in which the first hit builds the JSON decision
 * and ends the search. route_intent repairs invalid UTF-8, then route_text looks for an invite
 * link in the text as written, lower-cases the text, and tries the how-to answers, greetings,
 * feedback, clarifying questions, scheduling phrases and keyword rules in turn. The tables are
 * constant and no state is kept between calls. Several phrases contain shorter ones from later
 * tables, so the order of steps and rows is part of the behaviour.
 */
#include "agent/mcp/dispatcher/intent_router.hpp"

#include <algorithm>
#include <span>
#include <string>

#include "agent/mcp/disambiguation/disambiguation.hpp"
#include "agent/security/patterns.hpp"
#include "agent/security/unicode.hpp"
#include "base/utf8.hpp"

namespace tavrel::agent::mcp {

namespace {

using Json = nlohmann::ordered_json;
using Keywords = std::span<const std::string_view>;

struct FaqEntry {
  std::string_view category;
  // Points at one of the keyword arrays below and owns nothing, so that array needs static
  // storage. Its entries must be lower case, because they are compared with lower-cased text.
  Keywords keywords;
  std::string_view answer;
};

struct IntentRule {
  std::string_view tool;
  // Only copied into the decision. It does not rank the rules: the position in kRules alone
  // settles which one wins.
  std::string_view confidence;
  Keywords keywords;
};

// --- how-to questions with a fixed answer -------------------------------------------------------

constexpr std::string_view kFaqPairing[] = {"怎么配对", "how to pair", "how do i add", "怎么加好友"};
// "怎么发消息" also contains "发消息" from kSendMessage. These answers are tried first, so the question
// gets an explanation instead of a send.
constexpr std::string_view kFaqMessaging[] = {"怎么发消息", "how to send", "how do i message"};
// The phrase "备份数据" is answered here, while a bare "备份" finds nothing in this row and passes on
// towards tavrel_backup_export.
constexpr std::string_view kFaqBackup[] = {"怎么备份", "how to backup", "备份数据", "export data"};
constexpr std::string_view kFaqGroups[] = {"怎么建群", "how to create group", "创建群组"};
// "secure" is not a part of "security", so a message with only the latter misses this row and can
// reach tavrel_alerts. In the same way "安全吗" is answered here but "安全" alone passes on.
constexpr std::string_view kFaqSecurity[] = {"安全吗",  "is it safe",  "is it secure", "隐私",
                                             "privacy", "safe to use", "secure"};
constexpr std::string_view kFaqAbout[] = {"什么是tavrel", "what is tavrel", "介绍"};
// "定时发送" extends "定时发" from kSchedulingPhrases, so it is answered here before the scheduling step
// is tried.
constexpr std::string_view kFaqScheduling[] = {"怎么发定时消息", "how to schedule", "定时发送"};
constexpr std::string_view kFaqInstallation[] = {"怎么安装", "how to install", "安装方法", "安装失败",
                                                 "install failed"};
constexpr std::string_view kFaqUpgrade[] = {"怎么升级", "how to upgrade", "how to update", "更新版本", "有新版本"};
// "what is invite link" also holds "invite", which would lead to creating a link if the keyword
// rules were tried first.
constexpr std::string_view kFaqInviteLink[] = {"什么是邀请链接",      "邀请链接是什么", "怎么分享", "怎么用邀请",
                                               "what is invite link", "how does invite link work"};

// The first row with a hit answers. "is it safe to export data" matches both the backup and the
// security row and gets the backup answer, because that row stands higher.
constexpr FaqEntry kFaq[] = {
    {"pairing", kFaqPairing,
     "I can create an invite link for you. Just say 'create an invite link' and share it with your friend. You can "
     "also pair face-to-face with a pairing code."},
    {"messaging", kFaqMessaging,
     "Just tell me who you want to message and what to say. For example: 'Send hello to Alice'."},
    {"backup", kFaqBackup,
     "I can help you create an encrypted backup. Just say 'backup my data' and I'll guide you through setting a "
     "strong password."},
    {"groups", kFaqGroups,
     "Group messaging is coming soon. For now, you can chat one-on-one with your contacts."},
    {"security", kFaqSecurity,
     "Tavrel uses end-to-end encryption. Your keys, contacts, and messages never leave your device. Only encrypted "
     "data passes through the network."},
    {"about", kFaqAbout,
     "Tavrel is privacy-first communication infrastructure connecting AI Agents. Each agent has a unique Tavrel ID "
     "and communicates via end-to-end encrypted channels."},
    {"scheduling", kFaqScheduling,
     "Message scheduling is coming soon. In the current version you can send messages directly to your contacts."},
    {"installation", kFaqInstallation,
     "Tavrel installs automatically through your AI assistant. If installation failed, try saying 'install Tavrel' "
     "again. You can also check status with 'Tavrel self check'."},
    {"upgrade", kFaqUpgrade,
     "Tavrel checks for updates automatically. You can also say 'check for updates' to see if a newer version is "
     "available. Upgrades happen in the background without losing your data."},
    {"invite_link", kFaqInviteLink,
     "Say 'create invite link' and I'll generate a link you can share. Your friend opens the link to add you as a "
     "contact. Links are multi-use (default 500 uses) and valid for 7 days. You can revoke a link anytime with "
     "'revoke invite link'."},
};

// --- greetings, feedback, scheduling --------------------------------------------------------------

constexpr std::string_view kGreetings[] = {"hi tavrel", "hello tavrel", "hey tavrel", "你好 tavrel", "hi tav rel"};
// Both phrases contain a word of kFeedbackWords, so the toggles have to be tested before general
// feedback. Otherwise "disable feedback" would be offered as feedback to send.
constexpr std::string_view kFeedbackOff[] = {"关闭反馈", "disable feedback"};
constexpr std::string_view kFeedbackOn[] = {"开启反馈", "enable feedback"};
// Longer forms match too: "suggest" is found in "suggestion" and "suggested".
constexpr std::string_view kFeedbackWords[] = {"反馈", "建议", "feedback", "suggest", "bug report"};
constexpr std::string_view kSchedulingPhrases[] = {"schedule a message", "schedule message", "定时发", "定时消息"};

constexpr std::string_view kFeedbackConfirmPrompt = "Got your suggestion. Shall I send it to the Tavrel team?";

// --- keyword rules ---------------------------------------------------------------------------------

constexpr std::string_view kSendFile[] = {"发文件", "传文件",    "发送文件",  "发个文件",
                                          "传个文件", "send file", "share file"};
// "删除联系人" contains "联系人" from kContacts, so this rule has to stay above the contact list in
// kRules, or a request to delete would list the contacts.
constexpr std::string_view kDeleteContact[] = {"delete contact", "remove contact", "删除联系人", "移除联系人"};
constexpr std::string_view kSendMessage[] = {"发消息", "send message", "发送", "message"};
// Covers wishes such as "create an invite link". A message with an actual link in it has already
// been taken by invite_link, so it is accepted and not met with a new link.
constexpr std::string_view kInvite[] = {"加好友", "add friend", "邀请", "invite", "配对", "pair"};
constexpr std::string_view kContacts[] = {"联系人", "contacts", "好友列表", "friend list"};
// In English a connection is matched only through the listed phrases, so "connection" alone does
// not hit, whereas "连接" alone does.
constexpr std::string_view kStatus[] = {"状态",         "status",           "连接",
                                        "relay connected", "relay connection", "is connected",
                                        "connection state"};
constexpr std::string_view kDisplayName[] = {"展示名",   "显示名",      "昵称",   "display name",
                                             "nickname", "set my name", "改昵称", "set display name"};
constexpr std::string_view kIdentity[] = {"身份",      "identity",    "我是谁",        "who am i", "tavrel id",
                                          "my tavrel id", "what's my id", "what is my id", "my id"};
constexpr std::string_view kRequests[] = {"请求", "request", "好友请求"};
constexpr std::string_view kNotify[] = {"通知", "notification", "notify"};
constexpr std::string_view kAlerts[] = {"安全", "security", "告警", "alert"};
constexpr std::string_view kHelp[] = {"帮助", "help", "功能", "feature"};
constexpr std::string_view kHistory[] = {"聊天记录", "history", "消息记录"};
constexpr std::string_view kGroupCreate[] = {"建群",           "create group", "创建群",
                                             "create a group", "make a group", "new group"};
constexpr std::string_view kBackup[] = {"备份", "backup", "导出数据"};
constexpr std::string_view kMemory[] = {"记忆", "memory", "画像", "记住"};
constexpr std::string_view kTasks[] = {"任务", "task", "待办", "提醒"};

// Tried from top to bottom, so the narrower rule has to come first: "发送文件" also contains "发送", and
// only the row order makes it a file transfer. A medium row can beat a later high one: "help with
// a request" gives tavrel_request_list here, not tavrel_help.
constexpr IntentRule kRules[] = {
    {"tavrel_message_send_file", "high", kSendFile},
    {"tavrel_contact_delete", "high", kDeleteContact},
    {"tavrel_message_send", "high", kSendMessage},
    {"tavrel_pairing_invite_link_create", "high", kInvite},
    {"tavrel_contact_list", "high", kContacts},
    {"tavrel_status", "high", kStatus},
    {"tavrel_identity_set_display_name", "medium", kDisplayName},
    {"tavrel_identity_info", "high", kIdentity},
    {"tavrel_request_list", "medium", kRequests},
    {"tavrel_notify_pending", "medium", kNotify},
    {"tavrel_alerts", "medium", kAlerts},
    {"tavrel_help", "high", kHelp},
    {"tavrel_message_history", "high", kHistory},
    {"tavrel_group_create", "high", kGroupCreate},
    {"tavrel_backup_export", "high", kBackup},
    {"tavrel_memory_list", "medium", kMemory},
    {"tavrel_task_list", "medium", kTasks},
};

// Plain containment: keywords match inside words too ("pair" is found in "repair").
bool contains_any(std::string_view lowered, Keywords keywords) {
  // Compares bytes. With valid UTF-8 on both sides a Chinese keyword cannot match from the middle
  // of a character. An empty keyword would match every message, so no table may hold one.
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return lowered.find(k) != std::string_view::npos; });
}

// Makes an owned copy, so a decision never refers to the message or to its lower-cased form after
// they are gone.
Json string(std::string_view text) { return Json(std::string(text)); }

std::optional<Json> invite_link(std::string_view message) {
  const auto match = security::invite_link_pattern().find(message);
  if (!match) return std::nullopt;
  Json out = Json::object();
  out["should_handle"] = true;
  out["tool"] = "tavrel_pairing_accept";
  // The match is a pair of begin and end offsets, while substr wants a length: offsets 5 and 40
  // become substr(5, 35). Words around the link are dropped.
  out["tool_args"] = Json::object({{"input", string(message.substr(match->first, match->second - match->first))}});
  out["confidence"] = "high";
  return out;
}

std::optional<Json> faq_answer(std::string_view lowered) {
  for (const auto& entry : kFaq) {
    if (!contains_any(lowered, entry.keywords)) continue;
    Json out = Json::object();
    out["should_handle"] = true;
    // This decision carries its text in "answer" and names no tool, so a reader of the result
    // cannot count on "tool" being there.
    out["intent"] = "faq";
    out["category"] = string(entry.category);
    out["answer"] = string(entry.answer);
    out["confidence"] = "high";
    return out;
  }
  return std::nullopt;
}

Json feedback_toggle(std::string_view action) {
  Json out = Json::object();
  out["should_handle"] = true;
  out["tool"] = "tavrel_feedback_toggle";
  out["tool_args"] = Json::object({{"action", string(action)}});
  out["confidence"] = "high";
  return out;
}

// An option's arguments are kept as JSON text; one that does not parse is offered as defaults.
Json option_args(const std::optional<std::string_view>& text) {
  if (!text) return nullptr;
  // With exceptions switched off, bad text yields a discarded value. It is replaced by null
  // because a discarded value would not serialise as valid JSON.
  Json parsed = Json::parse(*text, nullptr, false);
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

Json clarifying_question(const DisambiguationRule& rule) {
  Json tools = Json::array();
  // An option without a tool is stored as null and not skipped, so the later tools keep their
  // positions in the list.
  for (const auto& tool : rule.option_tools) tools.push_back(tool ? string(*tool) : Json(nullptr));
  Json args = Json::array();
  for (const auto& text : rule.option_args) args.push_back(option_args(text));
  Json out = Json::object();
  out["should_handle"] = true;
  out["intent"] = "needs_disambiguation";
  out["category"] = string(rule.category);
  out["clarification_prompt"] = string(rule.clarification_prompt);
  out["option_tools"] = std::move(tools);
  out["option_args"] = std::move(args);
  out["confidence"] = "high";
  return out;
}

std::optional<Json> keyword_rule(std::string_view lowered) {
  for (const auto& rule : kRules) {
    if (!contains_any(lowered, rule.keywords)) continue;
    Json out = Json::object();
    out["should_handle"] = true;
    out["tool"] = string(rule.tool);
    out["confidence"] = string(rule.confidence);
    return out;
  }
  return std::nullopt;
}

// The route of valid UTF-8 text; the first step that decides ends it.
Json route_text(std::string_view message) {
  // Has to run before lower-casing: the link is handed on exactly as typed, with its capitals
  // kept.
  if (auto link = invite_link(message)) return std::move(*link);

  // Lower-casing is the only normalisation: spaces, punctuation and widths stay as the user wrote them.
  const std::string lowered = security::full_lower(message);

  if (auto faq = faq_answer(lowered)) return std::move(*faq);
  if (contains_any(lowered, kGreetings)) {
    Json out = Json::object();
    out["should_handle"] = true;
    out["intent"] = "greeting";
    out["tool"] = "tavrel_help";
    out["confidence"] = "high";
    return out;
  }
  if (contains_any(lowered, kFeedbackOff)) return feedback_toggle("disable");
  if (contains_any(lowered, kFeedbackOn)) return feedback_toggle("enable");
  // Reached only when neither toggle phrase matched. The decision adds a confirmation question, so
  // the user can be asked before anything is sent.
  if (is_feedback_message(lowered)) {
    Json out = Json::object();
    out["should_handle"] = true;
    out["intent"] = "feedback";
    out["tool"] = "tavrel_feedback_send";
    out["confirm_prompt"] = string(kFeedbackConfirmPrompt);
    out["confidence"] = "medium";
    return out;
  }
  // A null pointer means that no ambiguous phrase was found. Asking comes before the scheduling
  // and keyword steps, which would settle on one tool straight away.
  if (const auto* rule = match_disambiguation(lowered)) return clarifying_question(*rule);
  // Before the keyword rules, whose "message" would send it at once.
  if (contains_any(lowered, kSchedulingPhrases)) {
    Json out = Json::object();
    out["should_handle"] = true;
    out["tool"] = "tavrel_task_schedule_message";
    out["confidence"] = "high";
    return out;
  }
  if (auto rule = keyword_rule(lowered)) return std::move(*rule);

  Json out = Json::object();
  // Nothing matched, so the decision names no tool. The message is still claimed if it mentions
  // the product in any case: "TAVREL?" gives true, "good morning" gives false, both with low
  // confidence.
  out["should_handle"] = lowered.find("tavrel") != std::string::npos;
  out["confidence"] = "low";
  return out;
}

}  // namespace

// The caller must lower-case first, since "Feedback" is not found. The toggle phrases count as
// feedback here too, so a caller that tells them apart has to test those before.
bool is_feedback_message(std::string_view lowered) { return contains_any(lowered, kFeedbackWords); }

// The repaired copy lives only until route_text returns, which is enough because the decision
// holds its own strings.
nlohmann::ordered_json route_intent(std::string_view message) {
  // The pattern engine and the case mapping both read UTF-8; other bytes become U+FFFD first.
  if (!base::is_valid_utf8(message)) return route_text(base::to_utf8_lossy(message));
  return route_text(message);
}

}  // namespace tavrel::agent::mcp
