// The intent router's decisions, compared as the exact compact JSON a host receives: the member
// order is part of the answer.
#include <gtest/gtest.h>

#include <string>

#include "agent/mcp/disambiguation/disambiguation.hpp"
#include "agent/mcp/dispatcher/intent_router.hpp"
#include "agent/site_config.hpp"

namespace tavrel::agent::mcp {
namespace {

const std::string kOrigin(kSiteOrigin);
const std::string kToken = "AbCdEfGhIjKlMnOpQrSt_-12";  // 24 link characters

std::string tool(std::string_view name, std::string_view confidence) {
  return R"({"should_handle":true,"tool":")" + std::string(name) + R"(","confidence":")" + std::string(confidence) +
         R"("})";
}

std::string faq(std::string_view category, std::string_view answer) {
  return R"({"should_handle":true,"intent":"faq","category":")" + std::string(category) + R"(","answer":")" +
         std::string(answer) + R"(","confidence":"high"})";
}

std::string accept_link(const std::string& link) {
  return R"({"should_handle":true,"tool":"tavrel_pairing_accept","tool_args":{"input":")" + link +
         R"("},"confidence":"high"})";
}

const std::string kPairingAnswer =
    "I can create an invite link for you. Just say 'create an invite link' and share it with your friend. You can "
    "also pair face-to-face with a pairing code.";
const std::string kSchedulingAnswer =
    "Message scheduling is coming soon. In the current version you can send messages directly to your contacts.";
const std::string kSecurityAnswer =
    "Tavrel uses end-to-end encryption. Your keys, contacts, and messages never leave your device. Only encrypted "
    "data passes through the network.";

const std::string kMemoryQuestion =
    R"({"should_handle":true,"intent":"needs_disambiguation","category":"memory_scope_ambiguous",)"
    R"("clarification_prompt":"When you say \"delete memory about Tavrel,\" which one do you mean? (a) Clear what )"
    "your AI assistant remembers about you in this chat \u2014 that's a host-side setting, not something Tavrel "
    R"(controls. (b) Remove a specific friend from your Tavrel contacts. (c) Remove Tavrel from this device )"
    R"(entirely.","option_tools":[null,"tavrel_contact_delete","tavrel_setup_uninstall"],)"
    R"("option_args":[null,null,null],"confidence":"high"})";
const std::string kResetQuestion =
    R"({"should_handle":true,"intent":"needs_disambiguation","category":"reset_scope_ambiguous",)"
    R"("clarification_prompt":"What would you like to reset? (a) Remove all your local Tavrel data and start )"
    R"(fresh. (b) Just reconnect to the Tavrel network. (c) Re-pair with a friend by generating a new invite )"
    R"(link.","option_tools":["tavrel_setup_uninstall","tavrel_status","tavrel_pairing_invite_link_create"],)"
    R"("option_args":[{"mode":"purge"},null,null],"confidence":"high"})";
const std::string kInventoryQuestion =
    R"({"should_handle":true,"intent":"needs_disambiguation","category":"inventory_scope_ambiguous",)"
    R"("clarification_prompt":"Which inventory would you like? (a) Files that would be removed if you uninstall )"
    R"(Tavrel. (b) Your Tavrel contacts. (c) Recent Tavrel messages. I cannot list your AI assistant's )"
    R"(working-directory files; that's a host-side thing.",)"
    R"("option_tools":["tavrel_setup_uninstall_diagnostic","tavrel_contact_list","tavrel_message_history"],)"
    R"("option_args":[null,null,null],"confidence":"high"})";

const std::string kLowNo = R"({"should_handle":false,"confidence":"low"})";
const std::string kLowYes = R"({"should_handle":true,"confidence":"low"})";

struct RouteCase {
  std::string message;
  std::string expected;
};

TEST(IntentRouter, DecisionsAsCompactJson) {
  const std::string link = kOrigin + "/i#" + kToken;
  const RouteCase cases[] = {
      // Nothing matched: only the product's name lets the router claim the message.
      {"", kLowNo},
      {"Tavrel?", kLowYes},
      {"good morning", kLowNo},
      {"my tavrel files", kLowYes},  // no term of the inventory rule's third group
      // An invite link beats every later step; it is copied as written, its case kept.
      {"how to pair? " + link + " thanks", accept_link(link)},
      {kOrigin + "/i/#" + kToken, accept_link(kOrigin + "/i/#" + kToken)},
      {kOrigin + "/i##" + kToken, accept_link(kOrigin + "/i##" + kToken)},
      // Too short a token, or the scheme in upper case: later steps decide.
      {"pair " + kOrigin + "/i#" + kToken.substr(0, 19), tool("tavrel_pairing_invite_link_create", "high")},
      {"pair HTTPS://" + kOrigin.substr(8) + "/i#" + kToken, tool("tavrel_pairing_invite_link_create", "high")},
      // FAQ before the keyword rules and before greetings; the first entry with a keyword decides.
      {"How do I add a friend?", faq("pairing", kPairingAnswer)},
      {"hi tavrel, how to pair?", faq("pairing", kPairingAnswer)},
      {"how to schedule a message", faq("scheduling", kSchedulingAnswer)},
      {"这是安全吗", faq("security", kSecurityAnswer)},
      {"is it secure and how to pair", faq("pairing", kPairingAnswer)},
      // Greetings after lower-casing; the spacing must be exact.
      {"HI TAVREL", R"({"should_handle":true,"intent":"greeting","tool":"tavrel_help","confidence":"high"})"},
      {"hi  tavrel", kLowYes},
      // The switches beat feedback capture.
      {"I have feedback: enable feedback please",
       R"({"should_handle":true,"tool":"tavrel_feedback_toggle","tool_args":{"action":"enable"},"confidence":"high"})"},
      {"请关闭反馈",
       R"({"should_handle":true,"tool":"tavrel_feedback_toggle","tool_args":{"action":"disable"},"confidence":"high"})"},
      {"Bug report: the app crashed",
       R"({"should_handle":true,"intent":"feedback","tool":"tavrel_feedback_send","confirm_prompt":"Got your )"
       R"(suggestion. Shall I send it to the Tavrel team?","confidence":"medium"})"},
      // Disambiguation: ASCII terms as whole words, Chinese ones by containment.
      {"delete tavrel memory", kMemoryQuestion},
      {"delete tavrelmemory", tool("tavrel_memory_list", "medium")},
      {"删除tavrel记忆", kMemoryQuestion},
      {"tavrel_memory: please forget", kMemoryQuestion},
      {"reset tavrel", kResetQuestion},
      {"Tavrel: factory reset!", kResetQuestion},
      {"where are my tavrel files", kInventoryQuestion},
      // Scheduling goes to the scheduling tool before the keyword rules (which would send it now).
      {"schedule a message to bob", tool("tavrel_task_schedule_message", "high")},
      {"Schedule message for Ann at 9", tool("tavrel_task_schedule_message", "high")},
      {"明天定时发给小王", tool("tavrel_task_schedule_message", "high")},
      // Keyword rules: containment inside words, and an earlier rule beats a keyword found earlier.
      {"please repair the relay auth", tool("tavrel_pairing_invite_link_create", "high")},
      {"send file message", tool("tavrel_message_send_file", "high")},
      {"message: send file", tool("tavrel_message_send_file", "high")},
      {"delete contact bob", tool("tavrel_contact_delete", "high")},
      {"show my contacts", tool("tavrel_contact_list", "high")},
      {"Set Display Name to Ann", tool("tavrel_identity_set_display_name", "medium")},
      {"what's my id", tool("tavrel_identity_info", "high")},
      {"any new notification?", tool("tavrel_notify_pending", "medium")},
      {"记住这个", tool("tavrel_memory_list", "medium")},
      {"提醒我", tool("tavrel_task_list", "medium")},
      // Bytes that are not UTF-8 are routed as replacement characters, never dropped silently.
      {std::string("tavrel \xff\xfe"), kLowYes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(route_intent(c.message).dump(), c.expected);
  }
}

TEST(IntentRouter, WholeWordTermsTryEveryOccurrence) {
  struct Case {
    std::string_view text;
    std::string_view term;
    bool found;
  };
  const Case cases[] = {
      {"tavrelx tavrel", "tavrel", true},     // the second occurrence stands alone
      {"xtavrel tavrelx", "tavrel", false},
      {"tavrel9", "tavrel", false},           // a digit joins the word
      {"tavrel_", "tavrel", true},            // an underscore bounds it
      {"a start over b", "start over", true},
      {"restart over", "start over", false},
      {"aaa", "aa", false},
      {"aaa aa", "aa", true},
      {"数据库", "数据", true},                // non-ASCII terms are found inside words
      {"", "tavrel", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.term));
    EXPECT_EQ(contains_term(c.text, c.term), c.found);
  }
  EXPECT_EQ(match_disambiguation("nothing here"), nullptr);
  ASSERT_NE(match_disambiguation("wipe tavrel"), nullptr);
  // "wipe" is in both the memory and the reset rules; without a memory word the reset rule answers.
  EXPECT_EQ(match_disambiguation("wipe tavrel")->category, "reset_scope_ambiguous");
  EXPECT_EQ(match_disambiguation("wipe tavrel memories")->category, "memory_scope_ambiguous");
}

}  // namespace
}  // namespace tavrel::agent::mcp
