// Help, routing, status, setup, confirmation and upgrade tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends the entries numbered 1 to 16, each built in its own block from a property map, a text
// and a level. Beyond listing tools, the texts teach the host's model two flows that span several
// calls. A Sensitive call first returns a pending id, which goes to tavrel_confirm with the user's
// reply; installing and purging then also need a proof code, handed to tavrel_verify_install. The
// tools refer to each other by literal name inside these strings, so the compiler does not notice
// when a renamed tool leaves a stale reference behind.
void append_help_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 1
  {
    // Starting from object() matters most for a tool without arguments: nothing is assigned
    // afterwards, so a default-constructed json would stay null and end up as the value of
    // properties.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_help",
        "Tavrel: Show available Tavrel features and usage guidance.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 2
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["user_message"] = string_property("The user's message to route");
    // The letters in the prompt map to zero-based indexes: if the user picks (b), the model calls
    // option_tools[1] with option_args[1], or with default arguments when that slot is null. A
    // null in option_tools means that no tool is to be called, which is a different case from null
    // arguments.
    out.push_back(new_tool_descriptor(
        "tavrel_route",
        "Tavrel: Deterministic intent routing probe — returns which Tavrel tool should handle the user's "
        "request. Triggers: any message mentioning 'Tavrel'. Response may include `intent: "
        "\"needs_disambiguation\"` with `clarification_prompt`, `option_tools` (1:1 with `(a)`/`(b)`/`(c)` "
        "options in the prompt, in order), and `option_args` (parallel array, JSON object of preset args per "
        "slot or null for default args). Surface the prompt verbatim, then call `option_tools[index]` based on "
        "the user's pick (0-based) — pass `option_args[index]` as the tool's arguments when non-null. If "
        "`option_tools[index]` is `null`, decline without calling any Tavrel tool.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 3
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_status",
        "Tavrel: Show agent connection status, identity, contact count, and v0.1.5 diagnostics (proxy "
        "detection, cross-feature warnings).",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 4
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_self_check",
        "Tavrel: Run self-diagnostics (connectivity, clock sync, identity health).",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 5
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The model is sent here by a literal value, 'relay auth failing', found in the state_summary
    // of tavrel_status. If that wording changes, this hint no longer matches.
    out.push_back(new_tool_descriptor(
        "tavrel_repair_relay_auth",
        "Tavrel: Re-derive HMAC auth_token from passphrase + relay server_timestamp and reconnect once. "
        "Standard permission — call when tavrel_status returns state_summary 'relay auth failing'. Idempotent.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 6
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // This argument picks the flow. With install_id beside proof_code, a pending install or purge
    // is matched and run; proof_code alone asks for the check of an earlier install. The schema
    // cannot express that pairing, so the descriptions have to.
    properties["install_id"] = string_property(
        "[V0110] install_id from a previous tavrel_setup_install or tavrel_setup_uninstall(mode=purge) "
        "response. When present, this tool runs the pre-install OOB verify flow.");
    // One argument carries codes of two formats, so the type stays a free string. Crockford base32
    // leaves out the letters I, L, O and U, which makes the short form easier to compare or retype
    // by hand.
    properties["proof_code"] = string_property(
        "The TR-XXXXXX (or legacy TR-<timestamp>-<hex>) verification code. For pre-install OOB verify "
        "(V0110-INSTALL-04), this is the 6-char Crockford base32 code returned by "
        "setup_install/setup_uninstall. For post-install verify (legacy), this is the timestamped code written "
        "to install-proof.txt by the installer.");
    // By this text the install or purge runs inside this call, once the code matches, and not in
    // the setup call that handed the code out. A code is used once and expires after five minutes,
    // so a late or repeated call needs a new one.
    out.push_back(new_tool_descriptor(
        "tavrel_verify_install",
        "Tavrel: Two flows: (a) PRE-install/purge OOB verify (V0110-INSTALL-04 / 06 / UNINSTALL-01) — call "
        "with install_id + proof_code returned by a previous tavrel_setup_install or "
        "tavrel_setup_uninstall(mode=purge); on constant-time match against the registered PendingInstall, the "
        "actual install / purge executes. Single-use, 5-min TTL per ADR-036. (b) POST-install proof verify "
        "(legacy) — call with only proof_code (an TR-xxxx-xxxx from a prior install banner) to confirm a prior "
        "install was authentic.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 7
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The braced list becomes the allowed values in the schema, so a host can offer exactly these
    // three. The default is stated in words only. A further mode has to be added both here and in
    // the tool text below, which explains what each one does.
    properties["mode"] = enum_property({"fresh", "reinstall", "repair"},
        "Install mode (V0110-INSTALL-04). Default: fresh.");
    properties["openclaw_user"] = string_property(
        "OpenClaw user to install for (optional; for VPS/headless hosts with multiple users)");
    // Left out, the profile is worked out from the state directory and the running gateway's
    // arguments. With several isolated profiles on one host that may settle on one the user did
    // not mean, so the text asks for an explicit name.
    properties["openclaw_profile"] = string_property(
        "v0.1.15 B0.6: explicit OpenClaw profile name (e.g. 'tr-test', 'staging') for hosts running 'openclaw "
        "--profile <name>'. When omitted, the daemon resolves the active profile via state-dir scan + "
        "running-gateway argv. Pass when the user runs multiple isolated OpenClaw profiles to disambiguate the "
        "install destination.");
    // The order of steps is the point of this text: setup_install gives a pending id,
    // tavrel_confirm replays the call and brings back install_id and proof_code, the user compares
    // the code with the one shown outside the chat, and tavrel_verify_install starts the download.
    // Until that last step nothing is fetched.
    out.push_back(new_tool_descriptor(
        "tavrel_setup_install",
        "Tavrel: Install Tavrel runtime on this device. v0.1.10 two-phase flow: (1) ADR-030 in-band confirm — "
        "first call returns pending_confirmation_id; LLM calls tavrel_confirm(id, user_response_text). (2) "
        "ADR-036 OOB proof_code — replayed setup_install returns {install_id, proof_code, expires_at_unix}; "
        "the install.sh FD3 banner / OS notification displays the same proof_code; user confirms a match; LLM "
        "calls tavrel_verify_install(install_id, proof_code) which runs constant-time compare and only then "
        "triggers the download. Mode: 'fresh' (default), 'reinstall' (upgrade-in-place if version match else "
        "full re-deploy), 'repair' (restore service file / launchd entry without redownloading binary).",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 8
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The same two values as target in the diagnostic entry, but with another default. Left out,
    // mode means the reversible uninstall here, while the diagnostic lists what a purge would
    // remove, so its inventory can be larger than what a default uninstall deletes.
    properties["mode"] = enum_property({"uninstall", "purge"},
        "Uninstall mode (V0110-UNINSTALL-01). Default: uninstall (reversible). 'purge' is irreversible and "
        "requires ADR-036 OOB verify_install.");
    // The mode decides how far the flow goes: uninstall ends with the in-band confirmation, while
    // purge needs the proof code as well, because it also removes the identity and cannot be
    // undone.
    out.push_back(new_tool_descriptor(
        "tavrel_setup_uninstall",
        "Tavrel: Uninstall Tavrel runtime. v0.1.10 ADR-036 + V0110-UNINSTALL-01: mode='uninstall' (default, "
        "reversible — preserves user data) uses ADR-030 in-band confirm only. mode='purge' (irreversible — "
        "removes binary + relay + helpers + Tavrel-derived skills + identity) uses ADR-036 OOB proof_code: "
        "first call returns {install_id, proof_code, expires_at_unix}; LLM calls "
        "tavrel_verify_install(install_id, proof_code) on next turn after user confirms the OOB code matches "
        "the install.sh FD3 banner.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 9
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["target"] = enum_property({"uninstall", "purge"},
        "Which mode to inventory. Default: purge (more aggressive — superset of uninstall).");
    out.push_back(new_tool_descriptor(
        "tavrel_setup_uninstall_diagnostic",
        "Tavrel: Pre-uninstall diagnostic — returns a read-only inventory of what would be removed by "
        "`tavrel_setup_uninstall(mode=uninstall|purge)`: binary paths, data directory, service files, openclaw "
        "plugin entry, Tavrel-derived skills. Estimated bytes freed per category. SAFE — never mutates state. "
        "Use before the user decides to actually uninstall.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 10
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["pending_confirmation_id"] = string_property(
        "The id returned by the previous call to a Sensitive tool");
    // The wording must reach the dispatcher unedited, because it looks for keywords. A paraphrase
    // by the model could drop the user's "no" or introduce a "yes" the user never wrote.
    properties["user_response_text"] = string_property(
        "Verbatim user reply to the confirmation prompt (the dispatcher normalizes the reply and matches "
        "keywords in it; raw text is NEVER logged)");
    // A key stripped from the stored first-turn arguments can only come back through this call, so
    // it must be declared here too. For example, tavrel_admin_blocklist_add with admin_token=T is
    // stored without T; confirming with the id, the reply and admin_token=T merges it in, and the
    // replay sees the full set.
    properties["admin_token"] = string_property(
        "Optional. Cluster admin bearer token, required only when confirming tavrel_admin_blocklist_add / "
        "tavrel_admin_blocklist_remove (the first-turn payload for those tools lists `admin_token` under "
        "`resupply_args_on_confirm`). Stripped from the persisted pending row at first-turn time per W110 so "
        "it never lands on disk across the confirm window; the value supplied here is merged into the replayed "
        "args so admin_tools::check_admin_auth can authenticate the second turn. Ignored for all non-admin "
        "SENSITIVE_TOOLS.");
    // The same resupply route as admin_token, for a payload instead of a secret. The replay
    // decodes and checks the bytes given here, so the caller has to keep the archive until the
    // second turn.
    properties["tgz_b64"] = string_property(
        "Optional. Base64-encoded marketplace skill tgz; required only when confirming "
        "tavrel_skill_marketplace_install (the first-turn payload for that tool lists `tgz_b64` under "
        "`resupply_args_on_confirm`). Stripped from the persisted pending row at first-turn time per W21.8.4 "
        "so unverified bytes never land on disk across the confirm window; the value supplied here is merged "
        "into the replayed args so the marketplace install path can decode + sha256/sig-verify the canonical "
        "bytes. Ignored for all non-marketplace SENSITIVE_TOOLS.");
    // The tools that need keys resupplied are written out by hand in this text and in the
    // properties above. Another tool that strips a key has to be added in both, or hosts that read
    // only the schema will not know to send it. The level is Standard: in the flow described here
    // a Sensitive confirm would need confirming itself.
    out.push_back(new_tool_descriptor(
        "tavrel_confirm",
        "Tavrel: Second-phase confirmation for a pending destructive tool call (ADR-030). Pass the "
        "pending_confirmation_id returned by the previous sensitive-tool call plus the raw text of the user's "
        "reply. On yes/是/confirm/etc. the original tool executes; on no/cancel/不 it is cancelled; on ambiguous "
        "reply the LLM must re-invoke the original tool to get a fresh id. v0.1.21 W110 (ADR-030 v5 Δ): when "
        "confirming a tool whose first-turn payload returned `resupply_args_on_confirm` (currently "
        "`tavrel_admin_blocklist_add` / `tavrel_admin_blocklist_remove` list `admin_token`, and "
        "`tavrel_skill_marketplace_install` lists `tgz_b64`), the caller MUST also pass each listed key as a "
        "top-level arg on this call — the original first-turn args are stripped of those keys before "
        "persistence so the secret / oversize untrusted payload never lands on disk across the confirm window. "
        "Schema-driven hosts that do not parse the dynamic first-turn payload should treat `admin_token` as "
        "required for the admin blocklist confirm path and `tgz_b64` as required for the marketplace install "
        "confirm path.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 11
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_setup_status",
        "Tavrel: Check Tavrel installation state (installed, not installed, needs reset, etc.).",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 12
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_alerts",
        "Tavrel: List recent security alerts.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 13
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_upgrade_check",
        "Tavrel: Check for available agent upgrades.",
        object_schema(std::move(properties)), Public, ToolPhase::One));
  }
  // 14
  {
    // The map is left empty on purpose: the download URL and the hash come from the signed
    // manifest. A property for either would invite the model to supply a value of its own.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_upgrade_execute",
        "Tavrel: Download, verify, and install the next agent upgrade. Server fetches the authoritative "
        "download URL + expected SHA-256 from the signed tavrel.json manifest — the LLM does not supply them. "
        "Call with no arguments.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 15
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_upgrade_rollback",
        "Tavrel: Rollback to the previously installed agent version.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 16
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // A plain status query goes through the same entry as pause and resume. The level belongs to
    // the entry and cannot vary with the argument, so the query is listed as Standard too.
    properties["action"] = string_property("Action: pause, resume, or status");
    out.push_back(new_tool_descriptor(
        "tavrel_upgrade_pause",
        "Tavrel: Pause or resume automatic upgrade checks.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
