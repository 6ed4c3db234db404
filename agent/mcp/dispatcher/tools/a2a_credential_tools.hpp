#pragma once
// The A2A client credential tools: issue, rotate, revoke and list one OAuth2 client credential per
// peer, kept in `metadata` under "a2a_credential:{peer id}" as a compact JSON record
// {peer_id, client_id, issued_at, revoked_at, client_secret_sha256}. Rotation first stores the old
// record, revoked, under "a2a_credential_archive:{peer id}:{unix seconds}".
//
// The client secret (32 random bytes, URL-safe Base64 without padding, 43 characters) is shown once,
// in the answer of the tool that made it; only the SHA-256 of its text is stored, and the secret
// never reaches a log line, an error text or a row. Nothing in this system reads the records back
// to check a token.
//
// No lock of their own: each metadata statement runs on the blocking pool under the database lock;
// rotation's archive and new record are two statements.

#include "agent/mcp/dispatcher/tool_registry.hpp"

namespace tavrel::agent::mcp {

// tavrel_a2a_credential_issue, _rotate, _revoke, _list.
void register_a2a_credential_tools(ToolRegistry& registry);

}  // namespace tavrel::agent::mcp
