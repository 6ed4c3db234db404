/*
 * Manages one client credential record per peer, held as JSON text in the metadata table. Issue
 * and rotate share store_new_credential, which makes the id and secret, writes the record with the
 * secret's hash and passes the plain secret back for the answer. Revoke stamps the stored record
 * in place, while list reads by key pattern and strips the hash. Statements run through
 * sql::blocking, and a failed one ends the tool with its error.
 */
#include "agent/mcp/dispatcher/tools/a2a_credential_tools.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/mcp/dispatcher/tool_args.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/hex.hpp"
#include "base/secret.hpp"
#include "base/uuid.hpp"

namespace tavrel::agent::mcp {
namespace {

using nlohmann::ordered_json;
using Answer = boost::asio::awaitable<Result<ordered_json>>;

constexpr std::string_view kCredentialPrefix = "a2a_credential:";
// Differs from the prefix above at the fifteenth character, "_" against ":", so the unfiltered
// list pattern "a2a_credential:%" does not pick up archived records.
constexpr std::string_view kArchivePrefix = "a2a_credential_archive:";
// Ten groups of three bytes give 40 characters and the remaining two bytes give 3, hence 43
// without padding.
constexpr std::size_t kSecretBytes = 32;
constexpr int kSecretVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
// 43 characters and the terminating NUL that sodium_bin2base64 writes.
constexpr std::size_t kSecretTextBuffer = sodium_base64_ENCODED_LEN(kSecretBytes, kSecretVariant);

constexpr std::string_view kIssueHint =
    "Store the client_secret NOW \u2014 it is NOT retrievable later. Only its SHA-256 is persisted locally per "
    "ADR-046.";
constexpr std::string_view kRotateHint =
    "Store the new client_secret NOW. Tokens from the previous credential are now rejected.";
constexpr std::string_view kRevokedHint =
    "Tokens issued before this timestamp are rejected; ADR-046 documents 5s propagation budget.";
constexpr std::string_view kNoCredentialHint = "No A2A credential issued for this peer.";

// A fresh client secret: its text lives in a buffer that is wiped when it goes away, and only
// leaves it as the answer's copy.
class ClientSecret {
 public:
  // The raw bytes sit in the same kind of buffer as the text. libsodium aborts the process if the
  // output buffer is too small, so its size must be computed from this same variant.
  ClientSecret() {
    base::SecretArray<kSecretBytes> raw;
    randombytes_buf(raw.data(), raw.size());
    sodium_bin2base64(reinterpret_cast<char*>(text_.data()), text_.size(), raw.data(), raw.size(), kSecretVariant);
  }
  // Leaves out the terminating NUL: 44 - 1 = 43. The view borrows the buffer and must not outlive
  // this object.
  std::string_view text() const { return {reinterpret_cast<const char*>(text_.data()), text_.size() - 1}; }
  // SHA-256 over the text's bytes, as 64 lower-case hexadecimal digits.
  std::string sha256_hex() const {
    // The hash covers the 43 text characters, not the 32 bytes behind them, so a comparison has to
    // hash the text as presented, without decoding it.
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), text_.data(), text_.size() - 1);
    return base::hex_encode(digest);
  }

 private:
  base::SecretArray<kSecretTextBuffer> text_;
};

struct NewCredential {
  std::string client_id;
  ClientSecret secret;
};

// The id is appended unescaped: "p1" gives "a2a_credential:p1". credential_list uses the same
// result as a LIKE pattern.
std::string credential_key(std::string_view peer_id) { return std::string(kCredentialPrefix) + std::string(peer_id); }

Result<std::string> require_peer_id(const ordered_json& args, std::string_view tool) {
  auto peer_id = arg_text(args, "peer_id");
  // An empty id is refused like an absent one; it would otherwise yield the bare prefix as a key.
  if (!peer_id || peer_id->empty()) {
    return fail(AgentError(AgentErrorKind::kMessaging, std::string(tool) + " requires peer_id"));
  }
  return std::move(*peer_id);
}

// The stored value parsed, or none when it is not JSON.
std::optional<ordered_json> parse_stored(const std::string& value) {
  // The false argument turns parse exceptions off, so bad text comes back as a discarded value.
  // Callers choose the substitute: rotate an empty object, revoke one holding the peer id, list
  // skips the row.
  ordered_json parsed = ordered_json::parse(value, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

// Sets "revoked_at" of an object record (in place when present, else appended); any other JSON
// kind is left as it is.
void mark_revoked(ordered_json& record, std::uint64_t now) {
  // Without the check, indexing an array or a string by name would throw, and a JSON null would
  // silently become an object.
  if (record.is_object()) record["revoked_at"] = now;
}

// Both parameters are references, and callers pass temporary keys. That works because they await
// within the same expression; an awaitable stored and awaited later would refer to a destroyed
// key.
boost::asio::awaitable<Result<std::optional<std::string>>> read_metadata(AgentCore& core, const std::string& key) {
  auto read = [&core, &key] { return metadata_get(*core.database, key); };
  co_return co_await sql::blocking(read);
}

boost::asio::awaitable<Result<void>> write_metadata(AgentCore& core, const std::string& key,
                                                    const std::string& value) {
  auto write = [&core, &key, &value] { return metadata_upsert(*core.database, key, value); };
  co_return co_await sql::blocking(write);
}

// Makes a credential for `peer_id` issued at `now` and stores its record, replacing the current one.
boost::asio::awaitable<Result<NewCredential>> store_new_credential(AgentCore& core, const std::string& peer_id,
                                                                   std::uint64_t now) {
  NewCredential made{base::uuid_v7().to_string(), ClientSecret()};
  ordered_json record = ordered_json::object();
  record["peer_id"] = peer_id;
  record["client_id"] = made.client_id;
  record["issued_at"] = now;
  // Null marks a credential that is not revoked, and holds the member's place so that mark_revoked
  // updates it without changing the member order.
  record["revoked_at"] = nullptr;
  record["client_secret_sha256"] = made.secret.sha256_hex();
  auto written = co_await write_metadata(core, credential_key(peer_id), record.dump());
  // On failure `made` is dropped here, so a secret whose record was not stored does not reach an
  // answer.
  if (!written) co_return fail(std::move(written).error());
  co_return std::move(made);
}

Answer credential_issue(ToolContext& context, const ordered_json& args) {
  auto peer_id = require_peer_id(args, "tavrel_a2a_credential_issue");
  if (!peer_id) co_return fail(std::move(peer_id).error());
  const std::uint64_t now = context.clock->unix_seconds_now();
  // Does not look for an existing record: issuing again for a peer overwrites the earlier one
  // without an archive copy, unlike rotation.
  auto made = co_await store_new_credential(*context.core, *peer_id, now);
  if (!made) co_return fail(std::move(made).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "credential_issued";
  answer["peer_id"] = *peer_id;
  answer["client_id"] = made->client_id;
  answer["client_secret"] = made->secret.text();
  answer["issued_at"] = now;
  answer["hint"] = kIssueHint;
  co_return answer;
}

Answer credential_rotate(ToolContext& context, const ordered_json& args) {
  auto peer_id = require_peer_id(args, "tavrel_a2a_credential_rotate");
  if (!peer_id) co_return fail(std::move(peer_id).error());
  AgentCore& core = *context.core;
  auto current = co_await read_metadata(core, credential_key(*peer_id));
  if (!current) co_return fail(std::move(current).error());
  // One reading serves the archive key, the old record's revocation and the new issue time, so
  // they all agree.
  const std::uint64_t now = context.clock->unix_seconds_now();
  // Without a current record nothing is archived, and the tool goes on to store a first
  // credential.
  if (*current) {
    ordered_json archived = parse_stored(**current).value_or(ordered_json::object());
    mark_revoked(archived, now);
    // Peer "p1" at second 1700000000 is archived under "a2a_credential_archive:p1:1700000000".
    const std::string archive_key = std::string(kArchivePrefix) + *peer_id + ":" + std::to_string(now);
    auto written = co_await write_metadata(core, archive_key, archived.dump());
    // The archive must succeed before the main key is overwritten, otherwise the old record would
    // be lost. If the later write fails, the main record is still the old one.
    if (!written) co_return fail(std::move(written).error());
  }
  auto made = co_await store_new_credential(core, *peer_id, now);
  if (!made) co_return fail(std::move(made).error());
  ordered_json answer = ordered_json::object();
  answer["status"] = "credential_rotated";
  answer["peer_id"] = *peer_id;
  answer["client_id"] = made->client_id;
  answer["client_secret"] = made->secret.text();
  answer["issued_at"] = now;
  answer["previous_revoked_at"] = now;
  answer["hint"] = kRotateHint;
  co_return answer;
}

Answer credential_revoke(ToolContext& context, const ordered_json& args) {
  auto peer_id = require_peer_id(args, "tavrel_a2a_credential_revoke");
  if (!peer_id) co_return fail(std::move(peer_id).error());
  AgentCore& core = *context.core;
  const std::string key = credential_key(*peer_id);
  auto current = co_await read_metadata(core, key);
  if (!current) co_return fail(std::move(current).error());
  const std::uint64_t now = context.clock->unix_seconds_now();
  ordered_json answer = ordered_json::object();
  // A peer without a credential gets an ordinary answer, not an error, and nothing is written.
  if (!*current) {
    answer["status"] = "not_found";
    answer["peer_id"] = *peer_id;
    answer["hint"] = kNoCredentialHint;
    co_return answer;
  }
  // Text that is not JSON is replaced by an object, so the revocation can still be recorded. A
  // readable record keeps its client id and hash; revoking again moves the time forward to the new
  // call.
  ordered_json record = parse_stored(**current).value_or(ordered_json{{"peer_id", *peer_id}});
  mark_revoked(record, now);
  auto written = co_await write_metadata(core, key, record.dump());
  if (!written) co_return fail(std::move(written).error());
  answer["status"] = "credential_revoked";
  answer["peer_id"] = *peer_id;
  answer["revoked_at"] = now;
  answer["hint"] = kRevokedHint;
  co_return answer;
}

Answer credential_list(ToolContext& context, const ordered_json& args) {
  const std::string filter = arg_text(args, "peer_id").value_or("");
  // The peer id goes into the pattern as given: LIKE ignores ASCII case, and "_" and "%" in it match
  // as wildcards. The pattern is a bound value, and the rows hold no secret.
  const std::string pattern = filter.empty() ? std::string(kCredentialPrefix) + "%" : credential_key(filter);
  AgentCore& core = *context.core;
  auto list = [&core, &pattern] { return metadata_like(*core.database, pattern); };
  auto rows = co_await sql::blocking(list);
  if (!rows) co_return fail(std::move(rows).error());
  ordered_json entries = ordered_json::array();
  for (auto& [key, value] : *rows) {
    auto parsed = parse_stored(value);
    // Unreadable rows are left out of both the entries and the count.
    if (!parsed) continue;
    if (parsed->is_object()) {
      parsed->erase("client_secret_sha256");
      // Erasing first makes the row's real key the last member, even if the stored record has a
      // member of that name. JSON that is not an object is listed unchanged.
      parsed->erase("metadata_key");
      (*parsed)["metadata_key"] = key;
    }
    entries.push_back(std::move(*parsed));
  }
  ordered_json answer = ordered_json::object();
  answer["peer_id_filter"] = filter;
  // Taken before the move below, after which `entries` no longer holds the rows.
  const std::size_t count = entries.size();
  answer["entries"] = std::move(entries);
  answer["count"] = count;
  co_return answer;
}

}  // namespace

void register_a2a_credential_tools(ToolRegistry& registry) {
  // The names of issue, rotate and revoke are repeated in their handlers for the missing-id error,
  // so a rename has to change both places.
  registry.add("tavrel_a2a_credential_issue", credential_issue);
  registry.add("tavrel_a2a_credential_rotate", credential_rotate);
  registry.add("tavrel_a2a_credential_revoke", credential_revoke);
  registry.add("tavrel_a2a_credential_list", credential_list);
}

}  // namespace tavrel::agent::mcp
