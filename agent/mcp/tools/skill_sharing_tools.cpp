// Skill sharing, installation and marketplace tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends to out the descriptors of the tools that share, list, install and search for skills;
// none of them is executed here. Each block fills its own parameter object, moves it into
// object_schema and pushes a descriptor made of name, description, schema, level and phase.
// Descriptors already in out stay, and the new ones follow in written order. The texts link the
// tools: a message_id picks the package to install, and a marketplace search result supplies the
// entry_json for the marketplace install. The strings are runtime data addressed to a calling
// model, so editing one changes what that model is told.
void append_skill_sharing_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 77
  {
    // ordered_json keeps insertion order, where plain nlohmann::json sorts keys by name. The
    // parameters therefore reach object_schema in the order of the assignments below, and moving a
    // line moves its parameter.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["contact_id"] = string_property("Recipient contact ID");
    properties["skill_name"] = string_property("Skill directory name (e.g., 'nano-pdf')");
    // skill_path and path are separate keys, so a caller can send either or both. The preference
    // for path is stated only in this text, not in the structure of the schema.
    properties["skill_path"] = string_property(
        "Legacy alias for `path` (kept for plugin-manifest compatibility; prefer `path`)");
    // Adjacent literals are joined with nothing between them, so a piece that breaks off
    // mid-sentence must keep its trailing space or two words run together.
    properties["path"] = string_property(
        "v0.1.9 V019-SKILL-01: optional absolute path to the skill source directory. When set, the tool "
        "auto-copies it into ~/.agents/skills/<skill_name>/ before packaging, removing the 'skill not found' "
        "friction when the skill lives outside the conventional search path.");
    // properties is moved from here and must not be read afterwards. The braces end its life
    // straight away, which lets the next block declare the same name afresh.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_share",
        "Tavrel: Share an OpenClaw skill directly with a Tavrel contact. The skill is tgz-packaged, wrapped in a "
        "SkillPackage v3 envelope (signed), and delivered via the encrypted message pipeline. Search path: "
        "workspace ./skills/<name>, then ~/.openclaw/skills/<name>, then ~/.agents/skills/<name>. v0.1.9 "
        "V019-SKILL-01: if you pass `path` as an absolute directory the tool will transparently copy it into "
        "~/.agents/skills/<skill_name>/ first, so you don't need to pre-stage it.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 78
  {
    // The explicit empty object matters for a tool without parameters: a default-constructed
    // ordered_json is null and would be written as null instead of {}, which JSON Schema does not
    // accept for properties.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_skill_list_received",
        "Tavrel: List SkillPackage messages received from contacts, sorted newest-first. Shows sharer identity + "
        "install state.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 79
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["message_id"] = string_property("Message ID of the received SkillPackage");
    // These two strings are the offered values, and the rule in the text hangs on them: 'user'
    // needs nothing more, 'workspace' needs workspace_root too. Renaming one means changing the
    // texts that quote it, here, under workspace_root and in the marketplace install.
    properties["install_path"] = enum_property({"workspace", "user"},
        "Install target. 'user' = ~/.openclaw/skills/<name> (user-scope; no workspace_root needed). 'workspace' = "
        "<workspace_root>/skills/<name> (requires workspace_root to be supplied — the user's absolute project "
        "directory that YOU the LLM must pass; the daemon's own CWD is NOT used).");
    // The doubled backslashes are C++ escapes: in memory the Windows path has single ones, and
    // JSON output doubles them again.
    properties["workspace_root"] = string_property(
        "REQUIRED when install_path='workspace'. Absolute path to the user's chat project root (e.g. "
        "/Users/alice/projects/example-app, /home/alice/projects/example-app or "
        "C:\\Users\\alice\\projects\\example-app). Must be writable by the daemon process. Ignored when "
        "install_path='user'.");
    // Sensitive, while the share, list and search tools are Standard. The text describes a first
    // call that yields just a pending_confirmation_id, so level and wording have to change
    // together.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_install",
        "Tavrel: Install a received SkillPackage into a workspace or user skill directory. The tool verifies "
        "skill_sha256 (plus embedded Ed25519 origin signature per SEC-P0-H9) and writes a .tavrel-origin sidecar "
        "recording the sharer identity. v0.1.9 ADR-030: first call returns a pending_confirmation_id; call "
        "tavrel_confirm(id, user_response_text) on the next turn. v0.1.9 V019-SKILL-02: the workspace target "
        "requires `workspace_root`, the absolute path of the user's project; the daemon never derives this from "
        "its own CWD. v0.1.10 V0110-SKILL-06 (ADR-037 OI-3): the response carries a `host_hot_reload` block. The "
        "OpenClaw plugin SDK offers no reload call, so `reload_supported=false` and the user must restart OpenClaw "
        "before the new skill becomes available; render `host_hot_reload.user_message` verbatim in the chat reply.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 80
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The catalogue travels as one string of JSON text, not as a nested object, so its own quotes
    // are escaped inside the call. entry_json in the marketplace install works the same way.
    properties["catalog_json"] = string_property(
        "Full marketplace catalog JSON document. Shape: {spec_version, source, skills:[{slug, name, description, "
        "version, license, sha256, tgz_url, publisher_did?, signature_hex?, tags?}]}. Unknown fields are ignored. "
        "The LLM host fetched this from the marketplace HTTP endpoint and passes the body verbatim.");
    properties["query"] = string_property(
        "Optional case-insensitive substring; empty or omitted returns all entries up to limit. Matches across "
        "slug + name + description + tags.");
    // The 20 and 200 exist only as words, because integer_property gets nothing but this string.
    // If the limits change elsewhere, this sentence has to be changed by hand.
    properties["limit"] = integer_property("Max entries to return (default 20, max 200).");
    // The fields named here match the Shape given for catalog_json, since a returned entry is
    // handed on verbatim as entry_json. A key renamed in one text but not in the others would
    // break that hand-over.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_marketplace_search",
        "Tavrel: Search a public skill marketplace catalog the host LLM has already fetched. Pass as "
        "`catalog_json` the full JSON document you downloaded from a public marketplace endpoint (e.g. "
        "https://skills.example.com/catalog.json). The daemon parses the document, filters entries by `query` "
        "(case-insensitive substring across slug + name + description + tags), and returns up to `limit` matches "
        "with full metadata (slug, name, description, version, license, sha256, tgz_url, publisher_did, "
        "signature_hex, tags). The LLM then chooses one entry and passes it back via "
        "tavrel_skill_marketplace_install. The daemon NEVER fetches the catalog itself — the host LLM is the "
        "network agent. The catalog's source identifier is read from the catalog document's top-level `source` "
        "field for audit recording.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 81
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The publisher fields are described as a pair: both present means a signature check, one
    // alone a refusal, and neither an install on the hash alone, which the tool text calls
    // 'integrity-only'.
    properties["entry_json"] = string_property(
        "Single marketplace catalog entry, verbatim from tavrel_skill_marketplace_search response. Required "
        "fields: slug, sha256. Optional but recommended: publisher_did + signature_hex (Ed25519 sig over canonical "
        "body; daemon verifies if both present, refuses partial publisher metadata).");
    // Base64 turns 3 bytes into 4 characters, so an archive of 3,000,000 bytes makes an argument
    // of 4,000,000 characters.
    properties["tgz_b64"] = string_property(
        "Base64-encoded tgz bytes the LLM fetched from the entry's tgz_url. Daemon recomputes sha256 and rejects "
        "mismatch.");
    properties["install_path"] = enum_property({"workspace", "user"},
        "Install target. 'user' = ~/.openclaw/skills/<name> (always works). 'workspace' = "
        "<workspace_root>/skills/<name> (requires workspace_root).");
    properties["workspace_root"] = string_property(
        "REQUIRED when install_path='workspace'. Absolute path to the user's chat project root.");
    // This needs a parameter of its own because source sits at the top level of the catalogue,
    // outside the skills entries, so entry_json does not carry it.
    properties["catalog_source"] = string_property(
        "Recorded in the .tavrel-origin sidecar so audit can attribute the install to the correct marketplace. The "
        "value is the catalog document's top-level `source` field (e.g. 'skills.example.com' or "
        "'example.org/skill-market'). When omitted it defaults to 'marketplace', weakening provenance.");
    // The model is told to show trust_level verbatim, so the words 'verified' and 'integrity-only'
    // must stay the same here and in the response.
    out.push_back(new_tool_descriptor(
        "tavrel_skill_marketplace_install",
        "Tavrel: Install a skill from a public marketplace catalog. Pass `entry_json` (the single catalog entry "
        "returned by tavrel_skill_marketplace_search, verbatim), `tgz_b64` (base64-encoded tgz bytes the LLM "
        "fetched from the entry's tgz_url), `install_path` (and `workspace_root` for the workspace target) and "
        "`catalog_source` (the catalog document's top-level `source` field, e.g. 'skills.example.com') so the "
        "install audit sidecar records correct provenance. The daemon verifies sha256 against the entry's claimed "
        "value (HARD FAIL on mismatch). When both `publisher_did` (did:key:z6Mk... format) and `signature_hex` are "
        "present it verifies the publisher's Ed25519 signature over the canonical body (HARD FAIL if signature "
        "provided but invalid). It then runs the prompt-injection sandbox on SKILL.md / scripts, and unpacks the "
        "archive to the install path with a `.tavrel-origin` sidecar tagged with origin 'marketplace'. The "
        "response's `trust_level` is 'verified' (sha256 + Ed25519 sig ok) or 'integrity-only' (sha256 ok, no "
        "signature published); render it verbatim so the user knows what trust assertion the catalog actually "
        "provided. Sensitive permission: requires ADR-030 two-phase confirm (tavrel_confirm) before disk write — "
        "first call returns a pending_confirmation_id, second call (tavrel_confirm) actually executes.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
