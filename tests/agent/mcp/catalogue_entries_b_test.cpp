// Texts of the skill, message, scheduling, later-phase, push and supplementary entries that the
// catalogue-wide tests do not pin: characters beyond ASCII, the same argument name with a text of
// its own in each tool, and the shapes written out in the entries rather than by a helper.

#include "agent/mcp/tools/catalogue.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrel::agent::mcp {
namespace {

// Held as std::string so that expected texts can be joined with + from plain literals. The wording
// comes from the catalogue's own constant, so the cases below require the suffix to be present but
// do not pin what it says.
const std::string kSuffix(kInternalUseSuffix);
const std::string kPrefix(kNotAvailablePrefix);

// One row of a text table: where to look and what must be there, compared as a whole string.
struct TextCase {
  const char* tool;
  const char* property;  // empty: the tool's description
  // Owned rather than a pointer, since many rows build the text at run time with +; a pointer into
  // such a temporary would dangle once the table is built.
  std::string expected;
};

// The description of `tool`, or the whole schema of one of its properties when `property` is given.
std::optional<nlohmann::ordered_json> looked_up(std::string_view tool, std::string_view property) {
  // Kept in a local for the whole function, because `properties` and `it` below refer into its
  // schema. What is returned is a copy, so it outlives them.
  const std::optional<ToolDescriptor> found = find_tool(tool);
  if (!found) return std::nullopt;
  // Wrapped as a JSON string so that both kinds of lookup share one return type; the caller has to
  // tell a bare string from a schema object.
  if (property.empty()) return nlohmann::ordered_json(found->description);
  const nlohmann::ordered_json& properties = found->input_schema.at("properties");
  const auto it = properties.find(std::string(property));
  // An absent property gives the same empty result as an unknown tool, so a failing caller needs
  // its trace to show which names were asked for.
  if (it == properties.end()) return std::nullopt;
  return *it;
}

// Checks the rows in order. A wrong text is recorded and the loop goes on, but a missing tool or
// property ends the helper at ASSERT_TRUE, leaving the later rows unchecked. That return leaves
// only this helper, not the test that called it.
void expect_texts(const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    // Failures are reported at the lines of this helper, the same for each row, so the trace is
    // what names the row.
    SCOPED_TRACE(std::string(c.tool) + " " + c.property);
    const std::optional<nlohmann::ordered_json> value = looked_up(c.tool, c.property);
    ASSERT_TRUE(value.has_value());
    // A tool lookup yields the text itself, a property lookup the schema object that holds it
    // under "description". Both branches are const lvalues, so the reference points into `value`
    // and nothing is copied.
    const nlohmann::ordered_json& text = std::string_view(c.property).empty() ? *value : value->at("description");
    EXPECT_EQ(text.get<std::string>(), c.expected);
  }
}

// Emoji, arrows, comparison signs, dashes and the section sign arrive byte for byte, decorated or not.
TEST(ToolCatalogue, TextsBeyondAsciiKeepTheirBytes) {
  // The comparison is of std::string, thus of bytes: "1→N" needs the three UTF-8 bytes E2 86 92
  // for its arrow, and "1->N" would fail. Tool texts carry the suffix at their end, and the group
  // entry also has the prefix right after "Tavrel: "; property texts carry neither.
  expect_texts({
      {"tavrel_message_get", "",
       "Tavrel: Look up a single message by message_id (returned by tavrel_message_send / _send_image / "
       "_send_file). Returns the honest delivery_state field (queued_local | sent_to_relay | relay_routed | "
       "mesh_delivered | failed | unsupported). Use this after tavrel_message_send to poll the message's "
       "progress; the response.delivery_state advances asynchronously as Tavrel delivers the message and receives "
       "confirmation. The legacy `status` field is also returned for backwards compatibility. Adds "
       "`delivered_via` ('mesh' | 'lan' | 'relay' | null) telling you which transport carried the message — "
       "surface this as a privacy badge ('🟢 on-device', '🔵 same-LAN', '⚪ relay') when the user has opted into "
       "transport visibility." +
           kSuffix},
      {"tavrel_message_inbox", "",
       "Tavrel: List recent incoming Tavrel messages. Response includes optional `decrypt_failures[]` + bilingual "
       "`hint` string (v0.1.4 G2) + top-level `failed_decrypt_count` integer (v0.1.7 FWD-UX-05; sum of recent "
       "per-contact failure counts, 0 if none). When hint is present, render it verbatim. Each entry carries "
       "EITHER `body_full` (short messages, ≤ 2048 bytes by default) XOR (`body_preview` + `body_length` + "
       "`body_truncated: true`) for longer messages (v0.1.5 H15)." +
           kSuffix},
      {"tavrel_message_search", "",
       "Tavrel: Search message body within a conversation (Phase 2c full-body search, §4.2.1)." + kSuffix},
      {"tavrel_message_search", "contact_id", "Contact ID (required — global search not available in Phase 2c)"},
      {"tavrel_group_send", "",
       "Tavrel: " + kPrefix + "Send a message to all group members (1→N encrypted broadcast)." + kSuffix},
      {"tavrel_handoff_reject", "",
       "Tavrel: Reject a pending task handoff. State machine: pending → rejected. Reason is forwarded to the "
       "requesting agent in a HandoffReject envelope." +
           kSuffix},
      {"tavrel_push_register", "transport",
       "Transport: 'auto' | 'ipc' | 'cron_fallback'. Default 'auto' (IPC if Hermes ≥ v0.11 else cron_30s)."},
  });
}

// An argument name shared by several tools carries the text of its own tool, down to one comma.
TEST(ToolCatalogue, SharedArgumentNamesKeepTheirOwnTexts) {
  // Rows are grouped by argument name so that near-twins stand together. `limit` defaults to 20 or
  // 50 depending on the tool, and `skill_name` has "e.g.," when sharing but "e.g." when
  // uninstalling. Moving such arguments to one common text would break at least one row of the
  // pair.
  expect_texts({
      {"tavrel_message_inbox", "limit", "Max messages to return (default 20)"},
      {"tavrel_message_inbox_since", "limit", "Max messages (default 50; capped at 200)"},
      {"tavrel_message_history", "limit", "Max messages (default 50)"},
      {"tavrel_skill_marketplace_search", "limit", "Max entries to return (default 20, max 200)."},
      {"tavrel_notify_policy_get", "contact_id", "Contact ID (optional, empty for global)"},
      {"tavrel_notify_policy_set", "contact_id", "Contact ID (optional)"},
      {"tavrel_skill_share", "skill_name", "Skill directory name (e.g., 'nano-pdf')"},
      {"tavrel_skill_uninstall", "skill_name", "Skill directory name (e.g. 'nano-pdf')"},
      {"tavrel_skill_install", "install_path",
       "Install target. 'user' = ~/.openclaw/skills/<name> (user-scope; no workspace_root needed). 'workspace' = "
       "<workspace_root>/skills/<name> (requires workspace_root to be supplied — the user's absolute project "
       "directory that YOU the LLM must pass; the daemon's own CWD is NOT used)."},
      {"tavrel_skill_marketplace_install", "install_path",
       "Install target. 'user' = ~/.openclaw/skills/<name> (always works). 'workspace' = "
       "<workspace_root>/skills/<name> (requires workspace_root)."},
      {"tavrel_skill_marketplace_install", "workspace_root",
       "REQUIRED when install_path='workspace'. Absolute path to the user's chat project root."},
      // The tool and its argument name two different ways to unregister; both stand as given.
      {"tavrel_push_register", "",
       "Tavrel: Register a push notification route to deliver AP5 preview-only new-message metadata into "
       "Hermes-managed IM chats (Telegram / Discord / WhatsApp 24h window). Opt-in per plan AP-v016-7. Pass "
       "chat_id=null to unregister (hard-vacuum)." +
           kSuffix},
      {"tavrel_push_register", "chat_id",
       "Platform chat_id to deliver to. Pass empty string to unregister (hard-vacuum)."},
  });
}

// The boolean, list and enumerated shapes that entries write out, with their members in order.
TEST(ToolCatalogue, WrittenOutShapesOfTheirEntries) {
  // Here the whole property schema is compared in serialized form, not just its description, so
  // type, enum values and item type are pinned too.
  struct Case {
    const char* tool;
    const char* property;
    const char* json;
  };
  // The raw strings use the delimiter j because the texts contain a parenthesis followed by a
  // quote, as in "(2-10)", which would end a plain R"(...)" early. Neighbouring literals are
  // joined into one, so a break in the middle of a sentence adds no character.
  const Case cases[] = {
      {"tavrel_message_read", "include_raw",
       R"j({"type":"boolean","description":"v0.1.9: when true, tr_session envelope bodies retain their raw JSON in )j"
       R"j(the `body` field alongside the rendered card. Default false."})j"},
      {"tavrel_group_vote_create", "options",
       R"j({"type":"array","items":{"type":"string"},"description":"Vote options (2-10)"})j"},
      {"tavrel_skill_subscribe_pending", "detail",
       R"j({"type":"string","enum":["summary","full"],"description":"'summary' (default) returns only counts by )j"
       R"j(state; 'full' enumerates pending subscription rows up to `limit`."})j"},
      {"tavrel_skill_marketplace_install", "install_path",
       R"j({"type":"string","enum":["workspace","user"],"description":"Install target. 'user' = )j"
       R"j(~/.openclaw/skills/<name> (always works). 'workspace' = <workspace_root>/skills/<name> )j"
       R"j((requires workspace_root)."})j"},
      {"tavrel_push_register", "cron_interval_s",
       R"j({"type":"integer","description":"Cron fallback interval in seconds {15, 30, 60}. Default 30."})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.property);
    const std::optional<nlohmann::ordered_json> value = looked_up(c.tool, c.property);
    // Unlike in expect_texts(), this return leaves the test itself; the rows after a missing
    // property are not reached.
    ASSERT_TRUE(value.has_value());
    // ordered_json writes members in the order they were inserted, and dump() without arguments
    // adds no whitespace. The order therefore counts: a schema with "description" ahead of "type"
    // would fail although it means the same.
    EXPECT_EQ(value->dump(), c.json);
  }
}

}  // namespace
}  // namespace tavrel::agent::mcp
