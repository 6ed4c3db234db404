/*
 * Checks how tool results are cleaned before they are shown, by running small JSON documents
 * through the scrubbing steps and comparing the dumped text, so that member order counts as well
 * as content. The table tests drive one step at a time through expect_each: removal of secret
 * members, redaction of stray 64-digit texts, and rewriting into plain language. The last two
 * tests call scrub_tool_result, which chains the steps and uses the tool's name to decide whether
 * the rewrite runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/mcp/confirmation/scrub.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// Upper and lower case are mixed on purpose, so a match that accepts only one case would miss
// these values.
const std::string kHex64 = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
const std::string kHex32 = "0123456789abcdef0123456789ABCDEF";

struct Case {
  std::string before;
  std::string after;
};

// The step is a plain function pointer, so the lambdas passed in must capture nothing. Each case
// gets a freshly parsed value, which the step changes in place.
void expect_each(const std::vector<Case>& cases, void (*step)(ordered_json&)) {
  for (const auto& c : cases) {
    ordered_json value = ordered_json::parse(c.before);
    step(value);
    EXPECT_EQ(value.dump(), c.after) << c.before;
  }
}

TEST(Scrub, SecretMembersGoAtEveryDepth) {
  // Names match in full: private_key goes while private_key_hint stays. Only member names count,
  // so the bare string "mailbox_id" is left alone, and a document that is a string or null passes
  // through unchanged. An object that loses all its members stays as {} so that the array around
  // it keeps its length.
  expect_each(
      {
          {R"({"mailbox_id":"m","psk":"p","status":"ok"})", R"({"status":"ok"})"},
          // The hole takes the last member: a, auth_token, b, c becomes a, c, b.
          {R"({"a":1,"auth_token":"t","b":2,"c":3})", R"({"a":1,"c":3,"b":2})"},
          {R"({"x":{"y":{"z":{"session_key":"k","keep":1}}}})", R"({"x":{"y":{"z":{"keep":1}}}})"},
          {R"([{"chain_key":"k"},[{"private_key":"p","private_key_hint":"h"}]])", R"([{},[{"private_key_hint":"h"}]])"},
          {R"({"psk_encrypted":1,"privkey_encrypted":2,"ephemeral_secret":3,"ephemeral_secret_encrypted":4,"n":5})",
           R"({"n":5})"},
          {R"("mailbox_id")", R"("mailbox_id")"},
          {R"(null)", R"(null)"},
      },
      [](ordered_json& v) { scrub_secret_keys(v); });
}

TEST(Scrub, Stray64HexTexts) {
  const auto q = [](const std::string& s) { return "\"" + s + "\""; };
  // The two id members are exempt by exact, case-sensitive name and only for a string directly
  // under them: an array under message_ids, or an object nested under message_id, is still
  // redacted. The length must be exactly 64, so the 63-digit text from substr(1) and the 65-digit
  // one stay, as does a text of 64 characters whose last one is "g".
  expect_each(
      {
          {R"({"message_id":)" + q(kHex64) + "}", R"({"message_id":)" + q(kHex64) + "}"},
          {R"({"pending_confirmation_id":)" + q(kHex64) + "}", R"({"pending_confirmation_id":)" + q(kHex64) + "}"},
          {R"({"mailbox_hash":)" + q(kHex64) + "}", R"({"mailbox_hash":"[redacted-id]"})"},
          {R"({"message_ids":[)" + q(kHex64) + "]}", R"({"message_ids":["[redacted-id]"]})"},
          {R"({"Message_Id":)" + q(kHex64) + "}", R"({"Message_Id":"[redacted-id]"})"},
          {q(kHex64), R"("[redacted-id]")"},
          {R"({"a":)" + q(kHex64.substr(1)) + "}", R"({"a":)" + q(kHex64.substr(1)) + "}"},
          {R"({"a":)" + q(kHex64 + "0") + "}", R"({"a":)" + q(kHex64 + "0") + "}"},
          {R"({"a":)" + q(kHex64.substr(1) + "g") + "}", R"({"a":)" + q(kHex64.substr(1) + "g") + "}"},
          {R"({"a":{"message_id":{"b":)" + q(kHex64) + "}}}", R"({"a":{"message_id":{"b":"[redacted-id]"}}})"},
      },
      [](ordered_json& v) { contains_stray_hex64(v); });
}

TEST(Scrub, PlainLanguageRewriteOfResultTexts) {
  // Some rules replace a term within the sentence, while the export line vanishes completely. A
  // prefix may survive, as in "device-[id]", or go with its digits, as in "[skill package]". A
  // bare 32-digit value becomes "[id]" except under contact_id, and the two state members keep
  // their values because they are exempt by name. Member names are never rewritten, even when they
  // contain a term that would be replaced in a value.
  expect_each(
      {
          {R"({"hint":"set TAVREL_DATA_DIR first"})", R"({"hint":"set system setting first"})"},
          {R"({"hint":"export TAVREL_HOME=/x"})", R"({"hint":""})"},
          {R"({"hint":"run tavrel-zizaru serve"})", R"({"hint":"run Tavrel service serve"})"},
          {R"({"hint":"EPOCH 12"})", R"({"hint":"latest version"})"},
          {R"({"hint":"device-)" + kHex32 + R"("})", R"({"hint":"device-[id]"})"},
          {R"({"hint":"skill-)" + kHex64 + R"("})", R"({"hint":"[skill package]"})"},
          {R"({"a":")" + kHex32 + R"("})", R"({"a":"[id]"})"},
          {R"({"contact_id":")" + kHex32 + R"("})", R"({"contact_id":")" + kHex32 + R"("})"},
          {R"({"setup_state":"TAVREL_HOME","canonical_state":"MCP"})",
           R"({"setup_state":"TAVREL_HOME","canonical_state":"MCP"})"},
          {R"({"TAVREL_HOME":"plain words"})", R"({"TAVREL_HOME":"plain words"})"},
          {R"({"list":["MCP",{"x":"MCP"}],"n":1})", R"({"list":["system component",{"x":"system component"}],"n":1})"},
      },
      [](ordered_json& v) { rewrite_result_strings(v); });
}

// What the user acts on stays as written: every text under a member that carries paths, URLs or
// commands, and the quoted commands, URLs and paths inside guidance; the narrative around them and
// every other text is still rewritten.
TEST(Scrub, PathsUrlsAndCommandsKeepTheirWording) {
  // An exempt member covers everything below it, so the object inside next_steps keeps its "MCP",
  // whereas the redaction exemption above ends at the next member name. Siblings aren't covered:
  // the note beside a kept file_path is rewritten. The name has to match as a whole, so path_class
  // gets no exemption from path. The j delimiter is needed since one text has a parenthesis
  // directly before its closing quote.
  expect_each(
      {
          {R"j({"file_path":"/tmp/tavrel/b.backup.enc"})j", R"j({"file_path":"/tmp/tavrel/b.backup.enc"})j"},
          {R"j({"backups":[{"file_path":"~/.tavrel/b.backup.enc","note":"agent.db"}]})j",
           R"j({"backups":[{"file_path":"~/.tavrel/b.backup.enc","note":"system component"}]})j"},
          {R"j({"path":"/home/u/.openclaw/skills/x","sidecar":"/home/u/.openclaw/skills/x/.tavrel-origin"})j",
           R"j({"path":"/home/u/.openclaw/skills/x","sidecar":"/home/u/.openclaw/skills/x/.tavrel-origin"})j"},
          {R"j({"data_dir":"/var/lib/tavrel","qr_page_url":"https://x.example.com/MCP"})j",
           R"j({"data_dir":"/var/lib/tavrel","qr_page_url":"https://x.example.com/MCP"})j"},
          {R"j({"next_steps":["Restart MCP host (OpenClaw/Claude Desktop/Hermes)",{"x":"MCP"}]})j",
           R"j({"next_steps":["Restart MCP host (OpenClaw/Claude Desktop/Hermes)",{"x":"MCP"}]})j"},
          {R"j({"suggested_action":"run `tavrel-zizaru repair-relay-auth`","install_command":"systemctl start x"})j",
           R"j({"suggested_action":"run `tavrel-zizaru repair-relay-auth`","install_command":"systemctl start x"})j"},
          // Guidance: quoted commands, URLs and paths kept, the narrative between them rewritten.
          {R"j({"hint":"MCP: run `curl -sSL https://get.tavrel.ai/install.sh | bash` now"})j",
           R"j({"hint":"system component: run `curl -sSL https://get.tavrel.ai/install.sh | bash` now"})j"},
          {R"j({"hint":"the OpenClaw hook (e.g. launchctl load ~/Library/LaunchAgents/ai.tavrel.x.plist) via MCP"})j",
           R"j({"hint":"the system component hook (e.g. launchctl load ~/Library/LaunchAgents/ai.tavrel.x.plist) via system component"})j"},
          {R"j({"hint_zh":"see /home/u/.openclaw/logs/, %APPDATA%\\tavrel\\x; or C:\\tavrel\\y and agent.db"})j",
           R"j({"hint_zh":"see /home/u/.openclaw/logs/, %APPDATA%\\tavrel\\x; or C:\\tavrel\\y and system component"})j"},
          {R"j({"user_message":"open https://x.example.com/a, then MCP"})j",
           R"j({"user_message":"open https://x.example.com/a, then system component"})j"},
          {R"j({"display":"`accept Tavrel invitation: https://t.example.com/i#abc`"})j",
           R"j({"display":"`accept Tavrel invitation: https://t.example.com/i#abc`"})j"},
          // Not a span: a path inside a word, a lone backtick, a URL without its scheme.
          {R"j({"hint":"use and/home/u/tavrel or ` MCP or x.example.com"})j",
           R"j({"hint":"use andapplication data or ` system component or [needs setup]"})j"},
          // Outside guidance and acted-on members, paths and URLs are rewritten as before.
          {R"j({"note":"see ~/.tavrel/agent.db and `MCP`"})j", R"j({"note":"see application data and `system component`"})j"},
          {R"j({"path_class":"MCP","steps_taken":"MCP"})j", R"j({"path_class":"system component","steps_taken":"system component"})j"},
      },
      [](ordered_json& v) { rewrite_result_strings(v); });
}

// The three steps in order: a secret member is removed, not redacted, and the redaction comes
// before the rewrite (which would otherwise see the 64 digits).
TEST(Scrub, ToolResultStepsInOrder) {
  ordered_json result = {{"chain_key", kHex64}, {"digest", kHex64}, {"note", "see agent.db"}, {"sha256", kHex64}};
  // Removing chain_key moves the last member, sha256, to the front, which explains the order
  // expected below. sha256 keeps its 64 digits although digest, with the same value, is redacted,
  // so its name is exempt.
  scrub_tool_result(result, "tavrel_status");
  EXPECT_EQ(result.dump(), R"({"sha256":")" + kHex64 + R"(","digest":"[redacted-id]","note":"see system component"})");
}

// The admin blocklist tools' 32-hex mailbox hash survives; the same value elsewhere becomes "[id]".
TEST(Scrub, AdminBlocklistResultsAreNotRewritten) {
  const ordered_json blocklist = {{"ok", true}, {"operation", "add"}, {"mailbox_id_hash", kHex32}};
  for (const char* tool : {"tavrel_admin_blocklist_add", "tavrel_admin_blocklist_remove"}) {
    ordered_json result = blocklist;
    scrub_tool_result(result, tool);
    // The whole object is compared, so neither the hash nor the word in operation may change for
    // these two tools.
    EXPECT_EQ(result, blocklist) << tool;
  }
  ordered_json other = blocklist;
  scrub_tool_result(other, "tavrel_status");
  // Same input under another tool name: the 32 digits are now replaced, which shows that the
  // tool's name made the difference and not the member's.
  EXPECT_EQ(other.at("mailbox_id_hash"), "[id]");
  // The scrubber and the redaction still run on the blocklist tools' results.
  ordered_json secret = {{"auth_token", "t"}, {"h", kHex64}};
  scrub_tool_result(secret, "tavrel_admin_blocklist_add");
  // The tool name switches off the rewrite alone: the token is still removed and the 64-digit text
  // still redacted.
  EXPECT_EQ(secret.dump(), R"({"h":"[redacted-id]"})");
}

}  // namespace
}  // namespace tavrel::agent::mcp
