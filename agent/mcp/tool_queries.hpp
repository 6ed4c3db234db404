#pragma once
// The queries a few tools need that no service offers: the account deletion's local wipe, the
// skill-inbox listings, the spam-report cap and counter, and the unified-identity flag. Each holds
// the database's connection lock from its first statement to its last, binds every value, and
// answers the AgentError Database (SQLite's text, or the column's) on any failure; a listing never
// answers part of its rows. No state of its own; callable from any thread, blocking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/error.hpp"

namespace tavrel::agent {
class Database;
}

namespace tavrel::agent::mcp {

// Empties every table but SQLite's own (and one named schema_version_meta) in one deferred
// transaction, foreign keys checked at its commit, so that rows referring to each other go together.
// The count of tables emptied; on any failure the transaction is rolled back and nothing changes.
Result<std::size_t> wipe_local_tables(Database& db);

// The newest 200 rows of skill_inbox by received_at, each {message_id, contact_id, skill_name,
// skill_sha256, payload_size, received_at, install_state, metadata_state, installed_at,
// installed_path} in that order. metadata_state is "pending" while the package is undecoded (name
// "(undecoded)" or "(pending)", an empty digest or a size of 0), else "ready"; the last two are null
// until installed.
Result<std::vector<nlohmann::ordered_json>> list_skill_inbox(Database& db);

struct IncomingMessageRef {
  std::string message_id;
  std::string contact_id;
  std::int64_t created_at = 0;
  bool operator==(const IncomingMessageRef&) const = default;
};
// The newest 200 incoming messages whose content type is `content_type` (such as "SkillPackage").
Result<std::vector<IncomingMessageRef>> list_incoming_by_content_type(Database& db, std::string_view content_type);

struct SkillInboxEntry {
  std::string skill_name;
  std::int64_t payload_size = 0;
  bool operator==(const SkillInboxEntry&) const = default;
};
// The name and size of one skill-inbox row: a list of at most one, empty for an unknown id.
Result<std::vector<SkillInboxEntry>> skill_inbox_entry(Database& db, std::string_view message_id);

// The spam reports created at or after `since_unix_secs`.
Result<std::int64_t> count_spam_reports_since(Database& db, std::int64_t since_unix_secs);
// How often one target was reported; none when it never was.
Result<std::optional<std::int64_t>> spam_report_count(Database& db, std::string_view target_kind,
                                                       std::string_view target_ref);

// metadata unified_identity_enabled as stored; none when the row is missing.
Result<std::optional<std::string>> unified_identity_setting(Database& db);

}  // namespace tavrel::agent::mcp
