#pragma once
// The operator's two blocklist tools. The relay cluster keeps a blocklist of abusive mailboxes,
// changed only through its own administration service; the agent never calls that service. These
// tools check that the caller holds the operator token and prepare the exact payload the operator
// then submits by hand (ClusterHealthService.SubmitBlocklistAdd / SubmitBlocklistRemove).
//
// Mailboxes never appear on the blocklist in clear: they are named by `mailbox_id_hash`, 16 bytes of
// salted HKDF-SHA256 of the 32-byte mailbox id as 32 lower-case hexadecimal digits. That hash is the
// whole point of a result, so the tool-call entry's rewrite of successful results (the redaction of
// stray hexadecimal texts) must let it reach the host intact.
//
// The operator token comes from TAVREL_AGENT_ADMIN_TOKEN in the environment of the process that
// runs the tool, read through `env` on every call and never cached. Neither the token nor the reason
// appears in a log line or an error text. Pure functions of their arguments and the environment;
// any thread.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "agent/core/error.hpp"
#include "base/env.hpp"

namespace tavrel::agent::mcp {

// The HKDF salt of `mailbox_id_hash`. It must equal the salt of the relays' forward gate, which
// hashes each recipient the same way to look it up on the blocklist: with any other salt the
// prepared payload names a mailbox no relay will ever match.
inline constexpr std::string_view kBlocklistHashSalt = "kemp.q3.dovetail.wrenfold.spiralgem-zugs";
inline constexpr std::string_view kBlocklistHashInfo = "cluster-blocklist-v1";
inline constexpr std::size_t kMaxBlocklistReasonBytes = 256;

// Success when `args` is an object whose string `admin_token` equals TAVREL_AGENT_ADMIN_TOKEN: equal
// lengths, then every byte compared without an early exit. Errors, SecurityBlocked, first failing
// check wins: "admin tools require TAVREL_AGENT_ADMIN_TOKEN to be set in zizaru env" (unset or not
// UTF-8), "admin tools require non-empty TAVREL_AGENT_ADMIN_TOKEN (empty env value disabled)",
// "admin_token arg is required for admin tools", "admin_token must be non-empty",
// "admin_token does not match".
Result<void> require_admin_token(const nlohmann::ordered_json& args, const base::EnvReader& env);

// The 32-digit hash of a mailbox id given as hexadecimal (either case). Errors, Messaging:
// "mailbox_id must be hex: {decoder's text}", "mailbox_id must be 32 bytes (64 hex chars); got {n} bytes".
Result<std::string> derive_mailbox_id_hash(std::string_view mailbox_id_hex);

// {ok, operation "blocklist_add", mailbox_id_hash, reason, proposed_by, submit_via, next_step}.
// After the token: Messaging "mailbox_id is required", "reason is required", "proposed_by is
// required", "reason must be ≤256 bytes (got {n})", "proposed_by must be non-empty", then the
// hash's errors. Logs INFO with `proposed_by` and `mailbox_id_hash` on success only.
Result<nlohmann::ordered_json> admin_blocklist_add(const nlohmann::ordered_json& args,
                                                   const base::EnvReader& env = base::process_env_reader());

// {ok, operation "blocklist_remove", mailbox_id_hash, submit_via}. A string `mailbox_id_hash` wins
// and must be exactly 32 digits 0-9 a-f (Messaging "mailbox_id_hash must be 32 lowercase hex chars");
// else a string `mailbox_id` is hashed; else Messaging "either mailbox_id (raw hex) or
// mailbox_id_hash (derived hex) is required". Logs INFO with `mailbox_id_hash` on success only.
Result<nlohmann::ordered_json> admin_blocklist_remove(const nlohmann::ordered_json& args,
                                                      const base::EnvReader& env = base::process_env_reader());

}  // namespace tavrel::agent::mcp
