/*
 * Checks the two tool lists, the lookup over them and the digest of tool names against values
 * written out here. Small helpers reduce a descriptor to something easy to compare: a text, the
 * kind of a property, or one line with its name and arguments. Chosen tools are then quoted in
 * readable form, while hashes over all names and arguments catch changes to tools that no case
 * quotes. A deliberate change to the catalogue therefore often needs two edits, one to a quoted
 * case or count and one to a digest. The tests share only the constants below, so none depends on
 * another having run.
 */
#include "agent/mcp/tools/catalogue.hpp"

#include "agent/site_config.hpp"
#include "base/hex.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;

// catalogue_entries_b_test.cpp defines the same two names in the same namespace; the unnamed
// namespace keeps them apart even when both files are linked into one program.
const std::string kSuffix(kInternalUseSuffix);
const std::string kPrefix(kNotAvailablePrefix);

// Returns the catalogue followed by the supplementary tools, repeats included, so that the
// uniqueness test can see them. The order is part of the result: the argument digest joins its
// lines in this order and would change if the lists were swapped.
std::vector<ToolDescriptor> both_lists() {
  std::vector<ToolDescriptor> all = tool_catalogue();
  // `tool` is an lvalue, so without std::move each descriptor would be copied along with its JSON
  // schema.
  for (ToolDescriptor& tool : supplementary_tool_catalogue()) all.push_back(std::move(tool));
  return all;
}

// The reference points into `list` and is valid only as long as that vector. With a temporary
// list, the caller must copy what it needs within the same statement.
const ToolDescriptor& tool_named(const std::vector<ToolDescriptor>& list, std::string_view name) {
  const auto found = std::find_if(list.begin(), list.end(), [name](const ToolDescriptor& d) { return d.name == name; });
  // Throwing puts the missing name into the test failure, where dereferencing end() would be
  // undefined.
  if (found == list.end()) throw std::runtime_error("no tool " + std::string(name));
  return *found;
}

// The text a case looks at: the tool's description, or one property's description.
std::string text_of(const ToolDescriptor& tool, const std::string& property) {
  if (property.empty()) return tool.description;
  // at() throws on a missing key, so a misspelt property fails the test instead of comparing
  // against an empty text.
  return tool.input_schema.at("properties").at(property).at("description").get<std::string>();
}

// Names come out in stored order, so comparing the result with a list checks the order of the
// members as well as their presence.
std::vector<std::string> member_names(const ordered_json& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.items()) names.push_back(key);
  return names;
}

// The name of the property's shape, or "" when it is none of the five a schema may use. The
// member lists are exact, so nothing else (a default, a bound, a format) can hide in a property.
std::string shape_of(const ordered_json& property) {
  // Presence is tested first because operator[] on a const JSON object has undefined behaviour for
  // a missing key; the plain lookups below rely on this line.
  if (!property.is_object() || !property.contains("type") || !property.contains("description")) return "";
  if (!property["description"].is_string() || property["description"].get<std::string>().empty()) return "";
  const std::vector<std::string> members = member_names(property);
  const ordered_json& type = property["type"];
  using Members = std::vector<std::string>;
  // Order counts here: {"description", "type"} is no known shape. An integer with a "minimum" has
  // three members, matches none of the lists and falls through to "". So does a two-member
  // property whose type is "number", "array" or "object".
  if (members == Members{"type", "description"}) {
    if (type == "string" || type == "integer" || type == "boolean") return type.get<std::string>();
    return "";
  }
  // A match on the member list also guarantees that "enum" exists for the lookup below. An
  // enumeration must hold at least one value, and nothing but strings.
  if (members == Members{"type", "enum", "description"} && type == "string") {
    const ordered_json& values = property["enum"];
    if (!values.is_array() || values.empty()) return "";
    for (const ordered_json& value : values)
      if (!value.is_string()) return "";
    return "enum";
  }
  // The member list is compared first, so "items" is read only when it is there. Only arrays of
  // plain strings pass: an item schema with a further member, such as its own description, is not
  // equal to {"type":"string"}.
  if (members == Members{"type", "items", "description"} && type == "array" &&
      property["items"] == ordered_json{{"type", "string"}})
    return "array";
  return "";
}

// One line per tool: its name, a space, and "prop:type" for each property in schema order,
// comma-joined; an enumeration shows its values, "enum(a|b)".
std::string argument_signature(const ToolDescriptor& tool) {
  // The space is added before any property is seen, so a tool without arguments gives "tavrel_help
  // " with the space at its end. The expected lines below are written that way and are cut at that
  // space to find the tool.
  std::string line = tool.name + " ";
  bool first = true;
  for (const auto& [name, property] : tool.input_schema.at("properties").items()) {
    if (!first) line += ",";
    first = false;
    line += name + ":";
    // Tested ahead of the type because an enumeration also has type "string"; taking the type
    // first would hide its values from the signature and from the digest built on it.
    if (property.contains("enum")) {
      line += "enum(";
      for (std::size_t i = 0; i < property["enum"].size(); ++i) {
        if (i > 0) line += "|";
        line += property["enum"][i].get<std::string>();
      }
      line += ")";
    } else {
      // Descriptions are left out, so rewording an argument changes no signature. An array shows
      // as "array" without its item type, which shape_of() checks instead.
      line += property.at("type").get<std::string>();
    }
  }
  return line;
}

std::string sha256_prefix(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // SHA-256 gives 32 bytes, or 64 hex digits; the first 16 digits kept here stand for the first 8
  // bytes.
  return base::hex_encode(std::span<const std::uint8_t>(digest, sizeof digest)).substr(0, 16);
}

// Counts each list by level and by phase. The figures have to agree with each other: 17 + 85 + 27
// and 101 + 28 both make 129, and 4 + 4 + 1 makes 9. Adding a tool means changing the size, one
// level and one phase together.
TEST(ToolCatalogue, ListsHoldTheirToolsByLevelAndPhase) {
  struct Case {
    const char* list;
    // Initialised straight from the call, so the capacity checked below is that of the list as it
    // was built. A copy made on the way would allocate for itself and could hide a list that had
    // grown in steps.
    std::vector<ToolDescriptor> tools;
    std::size_t size;
    std::map<ToolLevel, std::size_t> levels;
    std::map<ToolPhase, std::size_t> phases;
  };
  using enum ToolLevel;
  const Case cases[] = {
      {"catalogue", tool_catalogue(), 129, {{Public, 17}, {Standard, 85}, {Sensitive, 27}},
       {{ToolPhase::One, 101}, {ToolPhase::Two, 28}}},
      {"supplementary", supplementary_tool_catalogue(), 9, {{Public, 4}, {Standard, 4}, {Sensitive, 1}},
       {{ToolPhase::One, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    // A wrong size ends the test here, before the tallies and the checks by position, which would
    // only repeat the same mistake many times over.
    ASSERT_EQ(c.tools.size(), c.size);
    // Each list is allocated once at its final size.
    EXPECT_EQ(c.tools.capacity(), c.size);
    // A key appears only once a tool has been counted under it, and map equality compares keys
    // too. A level or phase without tools must therefore be left out of the expected map, as phase
    // Two is for the supplementary list, not written with a zero.
    std::map<ToolLevel, std::size_t> levels;
    std::map<ToolPhase, std::size_t> phases;
    for (const ToolDescriptor& tool : c.tools) {
      ++levels[tool.level];
      ++phases[tool.phase];
    }
    EXPECT_EQ(levels, c.levels);
    EXPECT_EQ(phases, c.phases);
  }
  // The ends of the listed catalogue, and the later-phase block in its place.
  const std::vector<ToolDescriptor> catalogue = tool_catalogue();
  // The first and last names catch an entry put at either end, which the tallies alone would not
  // place.
  EXPECT_EQ(catalogue.front().name, "tavrel_help");
  EXPECT_EQ(catalogue.back().name, "tavrel_handoff_reject");
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    // Positions are counted from 1, so the block 91 to 118 is indexes 90 to 117. That is 28 tools,
    // the phase Two count above, with 90 tools before it and 11 after. Inserting a tool ahead of
    // the block shifts both bounds.
    const bool later = i + 1 >= 91 && i + 1 <= 118;
    EXPECT_EQ(catalogue[i].phase, later ? ToolPhase::Two : ToolPhase::One) << catalogue[i].name;
  }
}

// Lookup goes by name over both lists, so a name must not occur twice in either list or across the
// two.
TEST(ToolCatalogue, NamesAreUniqueAcrossBothLists) {
  std::set<std::string> seen;
  for (const ToolDescriptor& tool : both_lists()) {
    EXPECT_TRUE(tool.name.starts_with("tavrel_")) << tool.name;
    // insert() reports false in `second` when the name is already in the set, which names the
    // repeated tool directly.
    EXPECT_TRUE(seen.insert(tool.name).second) << "repeated: " << tool.name;
  }
  // 129 listed and 9 supplementary tools; a repeated name would make the set smaller than that
  // sum.
  EXPECT_EQ(seen.size(), 138u);
}

// Ties the "not available" prefix to exact positions in the catalogue, then checks the opening and
// the suffix that tools of both lists have in common.
TEST(ToolCatalogue, OnlyTheLaterPhaseGroupAndVoiceToolsAreAnnouncedUnavailable) {
  const std::vector<ToolDescriptor> catalogue = tool_catalogue();
  std::vector<std::size_t> prefixed;
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const std::string& text = catalogue[i].description;
    // Searched for anywhere in the text, not just at the start, so a prefix that ended up in
    // mid-sentence is still collected and then fails the position check below.
    if (text.find(kPrefix) != std::string::npos) {
      prefixed.push_back(i + 1);
      EXPECT_TRUE(text.starts_with("Tavrel: " + kPrefix)) << catalogue[i].name;
      // Looks at the character just behind the prefix, so that joining prefix and text leaves no
      // extra space. If the text ended there, the index would equal size(), which a const string
      // allows and answers with a null character.
      EXPECT_NE(text[("Tavrel: " + kPrefix).size()], ' ') << catalogue[i].name;
    }
  }
  // Positions count from 1. All eleven lie in the phase Two block of 91 to 118, so the other 17
  // tools of that block must not carry the prefix: being in the later phase does not imply it.
  EXPECT_EQ(prefixed, (std::vector<std::size_t>{91, 92, 93, 94, 95, 106, 107, 115, 116, 117, 118}));
  for (const ToolDescriptor& tool : both_lists()) {
    SCOPED_TRACE(tool.name);
    EXPECT_TRUE(tool.description.starts_with("Tavrel: "));
    EXPECT_TRUE(tool.description.ends_with(kSuffix));
    // find() gives the first occurrence. If that is also the one at the very end, the suffix
    // occurs exactly once; a suffix added twice would be found earlier and fail.
    EXPECT_EQ(tool.description.find(kSuffix), tool.description.size() - kSuffix.size());
    EXPECT_EQ(tool.description.find("FILL-IN"), std::string::npos);
  }
}

TEST(ToolCatalogue, SchemasDeclarePropertiesOnly) {
  for (const ToolDescriptor& tool : both_lists()) {
    SCOPED_TRACE(tool.name);
    const ordered_json& schema = tool.input_schema;
    // Fatal, because the member checks below make sense only for an object.
    ASSERT_TRUE(schema.is_object());
    // Exactly these two members: no "required", no default and no bound at the top either.
    EXPECT_EQ(member_names(schema), (std::vector<std::string>{"type", "properties"}));
    EXPECT_EQ(schema["type"], "object");
    ASSERT_TRUE(schema["properties"].is_object());
    for (const auto& [name, property] : schema["properties"].items()) {
      // An empty shape means the property matches none of the allowed forms, and its JSON is
      // printed to show why. A new kind of property has to be added to shape_of() before a tool
      // can use it.
      EXPECT_NE(shape_of(property), "") << name << ": " << property.dump();
      // No tool takes an argument of this name. The texts quoted further down describe
      // confirmation as a separate call to tavrel_confirm with a pending_confirmation_id.
      EXPECT_NE(name, "confirm");
    }
  }
}

// A readable sample covering each kind of argument: none at all, string, integer, boolean, array
// and enumeration. When one of these tools changes, the failure shows both lines, where the digest
// of all signatures can only say that something differs.
TEST(ToolCatalogue, ArgumentsKeepTheirNamesTypesAndOrder) {
  const std::vector<ToolDescriptor> catalogue = tool_catalogue();
  const char* const expected[] = {
      "tavrel_help ",
      "tavrel_setup_install mode:enum(fresh|reinstall|repair),openclaw_user:string,openclaw_profile:string",
      "tavrel_setup_uninstall_diagnostic target:enum(uninstall|purge)",
      "tavrel_confirm pending_confirmation_id:string,user_response_text:string,admin_token:string,tgz_b64:string",
      "tavrel_contact_set_tags contact_id:string,tags:array",
      "tavrel_pairing_accept input:string,fragment:string,pairing_code:string",
      "tavrel_agent_task_create_draft kind:string,topic:string,max_rounds:integer,deadline_at:integer,"
      "metadata_json:string",
      "tavrel_agent_task_produce_artifact task_id:string,parts_json:string,parent_artifact_id:string,"
      "is_final:boolean",
      "tavrel_abuse_action target_kind:string,target_ref:string,action:string,ttl_hours:integer,reason:string,"
      "scope:string",
      "tavrel_admin_blocklist_remove admin_token:string,mailbox_id:string,mailbox_id_hash:string",
  };
  for (const char* line : expected) {
    // Takes the characters ahead of the first space as the tool's name. Each expected line
    // therefore needs its space, even when no arguments follow.
    const std::string name(line, std::string_view(line).find(' '));
    EXPECT_EQ(argument_signature(tool_named(catalogue, name)), line);
  }
}

// Every tool's name and arguments, the catalogue then the supplementary list: a renamed, added,
// dropped, reordered or retyped argument anywhere changes this digest.
TEST(ToolCatalogue, ArgumentSignaturesOfBothLists) {
  std::string joined;
  for (const ToolDescriptor& tool : both_lists()) {
    // The newline goes between lines only. With one at the end the hashed text, and so the digest,
    // would be different.
    if (!joined.empty()) joined += "\n";
    joined += argument_signature(tool);
  }
  // When arguments change on purpose, this value has to be replaced. Levels, phases and
  // descriptions are not part of the hashed text, so changing them leaves it as it is.
  EXPECT_EQ(sha256_prefix(joined), "afb1e868df61ceca");
}

// Compares complete texts, so a single changed character fails. Tool texts are put together with
// the shared suffix, and the group entry with the prefix as well; the admin_token row is a
// property and gets neither.
TEST(ToolCatalogue, TextsQuotedWhole) {
  struct Case {
    const char* tool;
    std::string property;  // empty: the tool's description
    std::string expected;
  };
  const Case cases[] = {
      {"tavrel_help", "", "Tavrel: Show available Tavrel features and usage guidance." + kSuffix},
      {"tavrel_route", "",
       "Tavrel: Deterministic intent routing probe — returns which Tavrel tool should handle the user's "
       "request. Triggers: any message mentioning 'Tavrel'. Response may include `intent: "
       "\"needs_disambiguation\"` with `clarification_prompt`, `option_tools` (1:1 with `(a)`/`(b)`/`(c)` "
       "options in the prompt, in order), and `option_args` (parallel array, JSON object of preset args per "
       "slot or null for default args). Surface the prompt verbatim, then call `option_tools[index]` based on "
       "the user's pick (0-based) — pass `option_args[index]` as the tool's arguments when non-null. If "
       "`option_tools[index]` is `null`, decline without calling any Tavrel tool." +
           kSuffix},
      {"tavrel_group_create", "",
       "Tavrel: " + kPrefix + "Create a new group with optional description and emoji." + kSuffix},
      {"tavrel_transfer_send", "",
       "Tavrel: File transfer is disabled in this build; use tavrel_message_send_file for small inline files." +
           kSuffix},
      {"tavrel_abuse_action", "",
       "Tavrel: SENSITIVE. OPERATOR-ONLY. Record local-node abuse action (block/unblock) for a mailbox or IP "
       "range in this daemon's metadata. Does NOT propagate to relay deny lists or other cluster nodes in this "
       "build. scope='cluster' returns error_code=unsupported_scope; default scope=local_node. Two-phase "
       "confirm per ADR-030." +
           kSuffix},
      {"tavrel_reconcile", "",
       "Tavrel: Reconcile plugin/host MCP cache against zizaru's authoritative state. Read-only against "
       "skill_subscriptions (ADR-028 §N10): emits aggregate counts only, never per-subscription metadata. Use "
       "when plugin appears out-of-sync after upgrade." +
           kSuffix},
      {"tavrel_confirm", "admin_token",
       "Optional. Cluster admin bearer token, required only when confirming tavrel_admin_blocklist_add / "
       "tavrel_admin_blocklist_remove (the first-turn payload for those tools lists `admin_token` under "
       "`resupply_args_on_confirm`). Stripped from the persisted pending row at first-turn time per W110 so it "
       "never lands on disk across the confirm window; the value supplied here is merged into the replayed args "
       "so admin_tools::check_admin_auth can authenticate the second turn. Ignored for all non-admin "
       "SENSITIVE_TOOLS."},
  };
  // Kept in a named vector because tool_named() returns references into it, and built once for all
  // the cases.
  const std::vector<ToolDescriptor> all = both_lists();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.property);
    // An unknown tool or property throws here, which ends the test and leaves the remaining rows
    // unchecked.
    EXPECT_EQ(text_of(tool_named(all, c.tool), c.property), c.expected);
  }
  // One whole schema, with an integer among strings, in the listed order.
  EXPECT_EQ(tool_named(all, "tavrel_abuse_action").input_schema.dump(),
            R"j({"type":"object","properties":{)j"
            R"j("target_kind":{"type":"string","description":"'mailbox' or 'ip'"},)j"
            R"j("target_ref":{"type":"string","description":"Mailbox ID OR CIDR notation (e.g. '203.0.113.0/24')"},)j"
            R"j("action":{"type":"string","description":"'block' or 'unblock'"},)j"
            R"j("ttl_hours":{"type":"integer","description":"Optional TTL in hours; 0 / unset = permanent"},)j"
            R"j("reason":{"type":"string","description":"Required: audit-trail reason text"},)j"
            R"j("scope":{"type":"string","description":"Optional: 'local_node' (default) or 'cluster' )j"
            R"j((cluster returns error_code=unsupported_scope at v0.1.16)"}}})j");
}

// Texts given by what they must say rather than whole: each holds its quoted fragments verbatim
// and in order, and begins as required ("Tavrel: " for a tool, the first fragment for a property).
TEST(ToolCatalogue, ParaphrasedTextsHoldTheirFragmentsInOrder) {
  // A looser check than the one above: wording between the fragments is free, but each fragment
  // must be present and in the listed order.
  struct Case {
    const char* tool;
    std::string property;  // empty: the tool's description
    std::vector<std::string> fragments;
    // When set, nothing may follow the last fragment except, for a tool, the shared suffix. When
    // not set, whatever comes after the last fragment goes unchecked.
    bool ends_with_last = false;
  };
  // Several fragments are very short, such as "(", "full" or "marketplace", and mean something
  // only through their place after the fragment before them. Reordering a list changes what it
  // checks. The invite link is built from kSiteOrigin, so that row follows the configured origin.
  const Case cases[] = {
      {"tavrel_confirm", "user_response_text",
       {"Verbatim user reply to the confirmation prompt", "(", "raw text is NEVER logged", ")"}},
      {"tavrel_pairing_accept", "input",
       {"Short invite URL (", std::string(kSiteOrigin) + "/i#...", ") or raw short token"}, true},
      {"tavrel_message_inbox_since", "",
       {"Use this in polling loops (e.g., cron / scheduled checks) to avoid re-notifying the user about messages "
        "they've already seen.",
        "If `last_check_at` is omitted, behaves identically to tavrel_message_inbox. Response shape matches "
        "tavrel_message_inbox."},
       true},
      {"tavrel_message_read", "",
       {"v0.1.9 V019-UX-01",
        "the response replaces the raw JSON body with a `tr_session` card {topic, current_round, max_rounds, state, "
        "current_message}",
        "Pass `include_raw:true` to get both the card AND the original JSON body."}},
      {"tavrel_skill_install", "",
       {"skill_sha256 (plus embedded Ed25519 origin signature per SEC-P0-H9)",
        "writes a .tavrel-origin sidecar recording the sharer identity",
        "v0.1.9 ADR-030: first call returns a pending_confirmation_id; call tavrel_confirm(id, user_response_text) "
        "on the next turn.",
        "v0.1.9 V019-SKILL-02", "daemon never derives this from its own CWD.",
        "v0.1.10 V0110-SKILL-06 (ADR-037 OI-3)",
        "`reload_supported=false` and the user must restart OpenClaw before the new skill becomes available; "
        "render `host_hot_reload.user_message` verbatim in the chat reply."},
       true},
      {"tavrel_skill_install", "workspace_root",
       {"REQUIRED when install_path='workspace'. Absolute path to the user's chat project root",
        "Must be writable by the daemon process. Ignored when install_path='user'."},
       true},
      {"tavrel_skill_marketplace_search", "",
       {"a public skill marketplace catalog the host LLM has already fetched",
        "The daemon parses the document, filters entries by `query` (case-insensitive substring across slug + name "
        "+ description + tags), and returns up to `limit` matches with full metadata (slug, name, description, "
        "version, license, sha256, tgz_url, publisher_did, signature_hex, tags).",
        "The LLM then chooses one entry and passes it back via tavrel_skill_marketplace_install. The daemon NEVER "
        "fetches the catalog itself — the host LLM is the network agent.",
        "is read from the catalog document's top-level `source` field for audit recording."}},
      {"tavrel_skill_marketplace_install", "",
       {"base64-encoded tgz bytes the LLM fetched from the entry's tgz_url",
        "so the install audit sidecar records correct provenance",
        "verifies sha256 against the entry's claimed value (HARD FAIL on mismatch)", "did:key:z6Mk... format",
        "HARD FAIL if signature provided but invalid", "runs the prompt-injection sandbox on SKILL.md / scripts",
        "marketplace", "verified", "sha256 + Ed25519 sig ok", "integrity-only", "sha256 ok, no signature published",
        "so the user knows what trust assertion the catalog actually provided",
        "Sensitive permission: requires ADR-030 two-phase confirm (tavrel_confirm) before disk write — first call "
        "returns a pending_confirmation_id, second call (tavrel_confirm) actually executes."},
       true},
      {"tavrel_skill_marketplace_install", "catalog_source",
       {"Recorded in the .tavrel-origin sidecar so audit can attribute the install to the correct marketplace.",
        "marketplace", "weakening provenance."}},
      {"tavrel_task_schedule_message", "",
       {"Tavrel: SENSITIVE. Schedule a text message for delivery at a future unix epoch send_at.",
        "Body is AEAD-encrypted at rest in the per-profile `scheduled_messages` table; the daemon's 30s scheduler "
        "timer decrypts + delivers when send_at passes.",
        "Returns {status:'scheduled', schedule_id, send_at}.",
        "ADR-030: first call returns pending_confirmation_id; LLM invokes tavrel_confirm(id, user_response_text) on "
        "the user's reply before the schedule lands.",
        "Use tavrel_task_schedule_cancel(schedule_id) to abort a pending schedule before its send_at."},
       true},
      {"tavrel_skill_uninstall", "",
       {"a previously-installed skill by name from its host's skills directory",
        "Defense: refuses arbitrary-path uninstalls; target must be under a known skills root.",
        "v0.1.10 V0110-SKILL-06",
        "uninstall removes the bytes immediately but the host must be restarted before the skill disappears from "
        "the LLM tool list; render `host_hot_reload.user_message` verbatim."},
       true},
      {"tavrel_push_register_auto", "",
       {"Tavrel: configure push delivery automatically. Generate a one-time proof code (`TR-PUSH-XXXXXX`, 5-minute "
        "TTL).",
        "The push hook on THIS daemon captures the code from the next inbound message, calls "
        "/v1/push/auto_register with the captured chat_id, and replies '✅ Tavrel push is configured' on success.",
        "Anti-hijack: codes are consume-once.",
        "**Host-scoped**: the code is bound to THIS Tavrel daemon's identity.",
        "will not register a route. For cross-daemon pairing use the invite-link flow instead.",
        "your Telegram bot — same chat where you want Tavrel notifications to arrive",
        "(the host-machine context is implicit because the user is talking to the LLM running on this host)."}},
      {"tavrel_skill_subscribe_pending", "",
       {"subscription requests waiting for your approval (publisher-side inbox)", "returns summary counts by state",
        "full", "to enumerate pending rows."}},
  };
  const std::vector<ToolDescriptor> all = both_lists();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.property);
    const std::string text = text_of(tool_named(all, c.tool), c.property);
    // For a property, the first fragment has to be the very start of the text; for a tool, the
    // first fragment may stand anywhere behind the "Tavrel: " opening.
    EXPECT_TRUE(text.starts_with(c.property.empty() ? "Tavrel: " : c.fragments.front())) << text;
    std::size_t from = 0;
    for (const std::string& fragment : c.fragments) {
      const std::size_t at = text.find(fragment, from);
      if (at == std::string::npos) {
        ADD_FAILURE() << "missing, or out of order: " << fragment << "\nin: " << text;
        // Marks the case as failed so that the end check below is skipped and one missing fragment
        // is not reported twice. ADD_FAILURE does not return, so the next case still runs.
        from = std::string::npos;
        break;
      }
      // The search resumes behind the match, so fragments cannot overlap. In the first case the
      // opening fragment is 46 characters long and starts at 0, so "(" is looked for from position
      // 46 on.
      from = at + fragment.size();
    }
    if (c.ends_with_last && from != std::string::npos) {
      // Only tool descriptions end in the suffix, so a property's last fragment has to reach the
      // very end of its text. Since find() takes the first match, a last fragment that occurs
      // twice in the rest of the text would fail here; choose one that does not.
      const std::string tail = c.property.empty() ? kSuffix : "";
      EXPECT_EQ(from, text.size() - tail.size()) << text;
    }
  }
}

// The example proof code of the automatic push registration reads the same wherever the text shows it.
TEST(ToolCatalogue, PushRegistrationExampleCodeIsOneCode) {
  // Copies the description, since the list is a temporary that is gone after this statement and a
  // reference into it would dangle.
  const std::string text = tool_named(tool_catalogue(), "tavrel_push_register_auto").description;
  constexpr std::string_view kCodeStart = "TR-PUSH-";
  std::set<std::string> examples;
  std::size_t shown = 0;
  for (std::size_t at = text.find(kCodeStart); at != std::string::npos; at = text.find(kCodeStart, at + 1)) {
    // The start has 8 characters and the code 6 more, so 14 are taken. substr() shortens the piece
    // at the end of the text instead of failing.
    const std::string code = text.substr(at, kCodeStart.size() + 6);
    // The placeholder describes the format and is no example, so it is skipped before counting;
    // otherwise it would show up as a second, different code.
    if (code == "TR-PUSH-XXXXXX") continue;
    examples.insert(code);
    ++shown;
  }
  // With a single example the comparison below would hold trivially, so at least two are required.
  // The set then has one member exactly when all of them are alike.
  EXPECT_GE(shown, 2u) << text;
  EXPECT_EQ(examples.size(), 1u) << text;
}

// Checks lookup by name, including that it hands back the right entry and not merely some entry.
TEST(ToolCatalogue, LookupSearchesTheCatalogueThenTheSupplementaryList) {
  struct Case {
    std::string name;
    std::optional<ToolLevel> level;  // none: in neither list
  };
  // Holds the first and last names of the catalogue and several near misses. Lookup is exact: a
  // space at the end or another letter case finds nothing, and an empty name is simply not found.
  const Case cases[] = {
      {"tavrel_help", ToolLevel::Public},
      {"tavrel_account_delete", ToolLevel::Sensitive},
      {"tavrel_handoff_reject", ToolLevel::Standard},
      {"tavrel_reconcile", ToolLevel::Public},
      {"tavrel_identity_rollback", ToolLevel::Sensitive},
      {"tavrel_help ", std::nullopt},
      {"TAVREL_HELP", std::nullopt},
      {"", std::nullopt},
      {"tavrel_nope", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.name + "\"");
    const std::optional<ToolDescriptor> found = find_tool(c.name);
    // Both sides must agree on presence. Past this line and the `continue` below, a found tool
    // implies that `c.level` holds a value, which makes dereferencing it valid.
    ASSERT_EQ(found.has_value(), c.level.has_value());
    if (!found) continue;
    EXPECT_EQ(found->name, c.name);
    EXPECT_EQ(found->level, *c.level);
  }
  // The supplementary tools are found, never listed.
  const std::vector<ToolDescriptor> catalogue = tool_catalogue();
  for (const ToolDescriptor& tool : supplementary_tool_catalogue()) {
    EXPECT_TRUE(std::none_of(catalogue.begin(), catalogue.end(),
                             [&](const ToolDescriptor& listed) { return listed.name == tool.name; }))
        << tool.name;
  }
}

// The member names say phase1, but the count is the whole listed catalogue: 101 tools of phase One
// and 28 of phase Two. The nine supplementary tools are not counted. dump() also fixes the order
// of the two members.
TEST(ToolSurfaceDigest, IsTheCountAndNameDigestOfTheCatalogue) {
  EXPECT_EQ(tool_surface_digest().dump(), R"({"phase1_tool_count":129,"phase1_tool_digest":"bbff278adc25eb66"})");
}

// Shows which changes to the set of names move the digest and which do not, starting from the real
// catalogue.
TEST(ToolSurfaceDigest, FollowsNamesNotTheirOrder) {
  std::vector<std::string> names;
  for (ToolDescriptor& tool : tool_catalogue()) names.push_back(std::move(tool.name));
  const std::string listed = tool_name_digest(names);
  // The same value as in the surface digest above, which shows that it is computed from the
  // catalogue's names alone.
  EXPECT_EQ(listed, "bbff278adc25eb66");

  std::vector<std::string> reversed(names.rbegin(), names.rend());
  std::vector<std::string> renamed = names;
  // One added letter in one name. This edit and the two below each change the set of names,
  // whereas `reversed` holds the same names in another order.
  renamed[0] = "tavrel_helps";
  std::vector<std::string> dropped = names;
  dropped.pop_back();
  std::vector<std::string> added = names;
  added.push_back("tavrel_reconcile");
  EXPECT_EQ(tool_name_digest(reversed), listed);
  EXPECT_NE(tool_name_digest(renamed), listed);
  EXPECT_NE(tool_name_digest(dropped), listed);
  EXPECT_NE(tool_name_digest(added), listed);
  // Spells out the recipe: the names are sorted, joined by a newline with none at the end, hashed,
  // and cut to 16 hex digits. {"b", "a"} therefore hashes the same text as {"a", "b"}.
  EXPECT_EQ(tool_name_digest({"a", "b"}), sha256_prefix("a\nb"));
  EXPECT_EQ(tool_name_digest({"b", "a"}), sha256_prefix("a\nb"));
  // A single empty name joins to an empty text, with no newline added, and is hashed like any
  // other.
  EXPECT_EQ(tool_name_digest({""}), sha256_prefix(""));
}

}  // namespace
}  // namespace tavrel::agent::mcp
