// Telemetry, abuse, admin blocklist, account and A2A credential tools.

#include "agent/mcp/tools/entries.hpp"

namespace tavrel::agent::mcp::tools {

// Appends the eleven descriptors numbered 55 to 65 to the caller's list and leaves what is already
// in it. Each block fills a properties object, moves it into object_schema and passes the result
// to new_tool_descriptor, which adds the closing suffix to the text. The order of the blocks is
// the order in the catalogue. Nothing is carried out here: the texts only tell a client what a
// tool does, so a change in a tool's behaviour needs its text changed by hand. Renaming a tool
// changes the digest that tool_surface_digest reports.
void append_account_tools(std::vector<ToolDescriptor>& out) {
  using enum ToolLevel;
  // 55
  {
    // object_schema writes no list of required arguments, so here and in the blocks below only the
    // description says whether an argument may be left out.
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["endpoint"] = string_property(
        "Optional OTLP endpoint URL (default: read from TAVREL_OTLP_ENDPOINT env)");
    // This text and the next one name the same metadata key, telemetry_otlp_optin, with opposite
    // values; keep the two in step.
    out.push_back(new_tool_descriptor(
        "tavrel_telemetry_optin",
        "Tavrel: Opt this device IN to content-blind OTLP telemetry per ADR-047. NO user identifiers / message "
        "bodies / contact_ids are exported as labels — exports aggregate counts + latency histograms only. "
        "Endpoint is operator-configurable; Tavrel runs no central collector by default. Persists locally in "
        "`metadata.telemetry_otlp_optin=true`. Reversible via tavrel_telemetry_optout.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 56
  {
    // A tool without arguments still needs an explicit empty object: a default-constructed
    // ordered_json is null and would put null, not {}, under "properties".
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    out.push_back(new_tool_descriptor(
        "tavrel_telemetry_optout",
        "Tavrel: Opt this device OUT of OTLP telemetry. Sets `metadata.telemetry_otlp_optin=false`; the "
        "exporter goes dormant on next process restart. Default state is opted-OUT — call this only to revert "
        "a prior opt-in.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 57
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The accepted words stand only in the description, since string_property writes no enum. The
    // local case is called 'node' here but 'local_node' in tavrel_abuse_action, so the two scope
    // arguments do not share their values.
    properties["scope"] = string_property(
        "Scope: 'node' (default; this node only) or 'cluster' (returns local-node entries with "
        "cluster_scope_supported=false in this build)");
    out.push_back(new_tool_descriptor(
        "tavrel_abuse_list",
        "Tavrel: OPERATOR-ONLY. List local-node abuse-flagged mailboxes / IP ranges. Cluster-scope listing "
        "returns local-node entries with `cluster_scope_supported: false`; this build does not propagate local "
        "abuse entries to relay deny lists or other cluster nodes. Non-operator callers get "
        "`error_code=forbidden_operator_only`.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 58
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["target_kind"] = string_property("'mailbox' or 'ip'");
    // Its form follows target_kind: a mailbox ID for 'mailbox', a CIDR range for 'ip'. The schema
    // cannot express this link, so the description gives both forms.
    properties["target_ref"] = string_property("Mailbox ID OR CIDR notation (e.g. '203.0.113.0/24')");
    properties["action"] = string_property("'block' or 'unblock'");
    // Leaving it out and sending 0 mean the same, a permanent entry; 24 would mean one day. The
    // schema sets no minimum.
    properties["ttl_hours"] = integer_property("Optional TTL in hours; 0 / unset = permanent");
    properties["reason"] = string_property("Required: audit-trail reason text");
    properties["scope"] = string_property(
        "Optional: 'local_node' (default) or 'cluster' (cluster returns error_code=unsupported_scope at "
        "v0.1.16)");
    // ToolPhase::One concerns the descriptor alone: it makes decorate leave out the not-available
    // notice. It is unrelated to the two-phase confirm that the text speaks of.
    out.push_back(new_tool_descriptor(
        "tavrel_abuse_action",
        "Tavrel: SENSITIVE. OPERATOR-ONLY. Record local-node abuse action (block/unblock) for a mailbox or IP "
        "range in this daemon's metadata. Does NOT propagate to relay deny lists or other cluster nodes in "
        "this build. scope='cluster' returns error_code=unsupported_scope; default scope=local_node. Two-phase "
        "confirm per ADR-030.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 59
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["admin_token"] = string_property(
        "Operator admin token; must match TAVREL_AGENT_ADMIN_TOKEN env var on this zizaru");
    // 64 hex characters stand for 32 bytes. The removal tool below also takes the derived hash,
    // which is half as long: 32 characters for 16 bytes.
    properties["mailbox_id"] = string_property("64-char hex sender mailbox_id to blocklist");
    // The limit counts bytes, not characters: 128 characters of two bytes each in UTF-8 already
    // fill it. It is stated in the text only, as no maxLength is written.
    properties["reason"] = string_property("Operator-facing reason (≤256 bytes; audit trail)");
    properties["proposed_by"] = string_property("Operator label / service-account id (audit field)");
    // By this text the tool only prepares a payload, and the operator submits it with grpcurl as a
    // separate step; a client must not take a successful answer for a finished blocklist change.
    out.push_back(new_tool_descriptor(
        "tavrel_admin_blocklist_add",
        "Tavrel: SENSITIVE. OPERATOR-ONLY. Add a sender mailbox to the cluster-wide blocklist (cross-edge "
        "abuse defense per ADR-055). Requires admin_token matching TAVREL_AGENT_ADMIN_TOKEN env. Derives the "
        "mailbox_id_hash with HKDF (same construction as the relay forward gate) and returns a structured "
        "payload for submission via grpcurl to ClusterHealthService.SubmitBlocklistAdd on the Global leader.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 60
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["admin_token"] = string_property(
        "Operator admin token; must match TAVREL_AGENT_ADMIN_TOKEN env var on this zizaru");
    // This and mailbox_id_hash are both marked optional because either one identifies the mailbox.
    // That one of them is needed can be read only from the tool's text.
    properties["mailbox_id"] = string_property(
        "Optional: 64-char hex sender mailbox_id (tool derives the hash)");
    properties["mailbox_id_hash"] = string_property(
        "Optional: 32-char lowercase hex pre-derived hash (preferred path on removal)");
    out.push_back(new_tool_descriptor(
        "tavrel_admin_blocklist_remove",
        "Tavrel: SENSITIVE. OPERATOR-ONLY. Remove a mailbox_id_hash from the cluster-wide blocklist (ADR-055). "
        "Accepts either mailbox_id (raw hex; tool derives the hash) or mailbox_id_hash (32-hex-char "
        "pre-derived). Requires admin_token matching TAVREL_AGENT_ADMIN_TOKEN env. Returns a structured "
        "payload for submission via grpcurl to ClusterHealthService.SubmitBlocklistRemove on the Global leader.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 61
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The phrase is spelled out in full because the schema is where a caller learns it. It has to
    // be repeated to the letter, so a change of wording here changes what callers send.
    properties["confirm_phrase"] = string_property(
        "Required exact phrase: 'I understand this is irreversible'");
    // The single transaction is the one in wipe_local_tables, which deletes the rows but keeps the
    // tables themselves. The text lists what stays behind on disk and at the relay so that a
    // caller does not take the wipe for a complete removal.
    out.push_back(new_tool_descriptor(
        "tavrel_account_delete",
        "Tavrel: SENSITIVE. Wipe THIS DEVICE's local Tavrel SQLite tables in a single transaction. Filesystem "
        "keystore/cache cleanup and relay-side opaque blob purge are not implemented in this build; see "
        "response.stages for exact status. Two-phase confirm. NOT REVERSIBLE locally; operator must run "
        "install.sh --uninstall --purge to remove keystore and caches on disk after restarting the daemon.",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 62
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["peer_id"] = string_property("Paired peer's contact_id (or did:key) the credential authorizes");
    // The text warns that the secret is shown once because a client has to store it from this very
    // result; the listing tool at the end of this function does not return it.
    out.push_back(new_tool_descriptor(
        "tavrel_a2a_credential_issue",
        "Tavrel: SENSITIVE. Issue a fresh A2A 1.0.0 OAuth2 credential (UUIDv7 client_id + 256-bit "
        "client_secret) bound to a paired peer_id. The secret is returned ONCE in the tool result and is NOT "
        "retrievable thereafter. Two-phase confirm per ADR-030 (stage-4 final 13→14).",
        object_schema(std::move(properties)), Sensitive, ToolPhase::One));
  }
  // 63
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["peer_id"] = string_property("Paired peer's contact_id (or did:key)");
    // By this text the cut-off is the time of rotation: with revoked_at at 1000, a token issued at
    // 999 is refused. The peer therefore needs the new secret from this result to go on.
    out.push_back(new_tool_descriptor(
        "tavrel_a2a_credential_rotate",
        "Tavrel: Issue a new A2A credential for an existing peer; mark the old credential's `revoked_at = "
        "now`. A2A token validator rejects tokens issued before `revoked_at`. Returns the NEW client_secret "
        "once; old secret unrecoverable.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 64
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    properties["peer_id"] = string_property("Paired peer's contact_id (or did:key)");
    out.push_back(new_tool_descriptor(
        "tavrel_a2a_credential_revoke",
        "Tavrel: Revoke a peer's A2A credential by setting `a2a_oauth_revoked_at = now`. Immediate effect; "
        "ADR-046 documents 5-second propagation budget for in-flight tokens.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
  // 65
  {
    nlohmann::ordered_json properties = nlohmann::ordered_json::object();
    // The one filter there is: without it the list covers all peers.
    properties["peer_id"] = string_property("Optional: filter to one peer; omit for all peers");
    // Last of this group; append_skill_tools follows in tool_catalogue. A tool added here moves
    // the later ones down by one and changes the reported count and digest, and kCatalogueSize has
    // to be raised with it.
    out.push_back(new_tool_descriptor(
        "tavrel_a2a_credential_list",
        "Tavrel: Read-only list of A2A credentials issued by THIS device, scoped to one peer or all peers. "
        "Returns peer_id + client_id + issued_at + revoked_at — never the secret.",
        object_schema(std::move(properties)), Standard, ToolPhase::One));
  }
}

}  // namespace tavrel::agent::mcp::tools
