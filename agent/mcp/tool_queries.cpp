/*
 * Runs fixed SQL against the agent's database and turns the rows into JSON objects, small structs
 * or single values. Each public function hands a lambda to the Database, which lends it a
 * Connection: the wipe asks for a transaction, the other queries for a plain connection. Listings
 * go through sql::rows with a reader that decodes one row; single values go through
 * query_value_cached. An error at any step is passed up unchanged, and a reader stops at the first
 * column it cannot read.
 */
#include "agent/mcp/tool_queries.hpp"

#include <utility>

#include "agent/storage/database.hpp"
#include "agent/storage/sql_rows.hpp"

namespace tavrel::agent::mcp {
namespace {

// sqlite_master also lists indexes and views, so type='table' keeps the DELETEs to tables. The
// sqlite_ filter leaves out sqlite_sequence among others, so AUTOINCREMENT counters go on from
// where they were after a wipe.
constexpr std::string_view kListTablesSql =
    "SELECT name FROM sqlite_master WHERE type='table'\n"
    "        AND name NOT LIKE 'sqlite_%'\n"
    "        AND name NOT IN ('schema_version_meta')";

// read_skill_inbox_row takes these columns by position, 0 for message_id to 8 for installed_path,
// so a column added or moved here must be added or moved there too. Rows with equal received_at
// come in no fixed order.
constexpr std::string_view kListSkillInboxSql =
    "SELECT message_id, contact_id, skill_name, skill_sha256,\n"
    "        payload_size, received_at, install_state,\n"
    "        installed_at, installed_path\n"
    "        FROM skill_inbox ORDER BY received_at DESC LIMIT 200";

// read_incoming_ref looks these columns up by name, so their order may change but their names may
// not.
constexpr std::string_view kListIncomingByContentTypeSql =
    "SELECT message_id, contact_id, created_at FROM messages\n"
    "        WHERE direction = 'incoming' AND content_type = ?1\n"
    "        ORDER BY created_at DESC LIMIT 200";

// Positions matter here as well: read_skill_inbox_entry reads the name at 0 and the size at 1.
constexpr std::string_view kSkillInboxEntrySql =
    "SELECT skill_name, payload_size FROM skill_inbox WHERE message_id = ?1 LIMIT 1";
constexpr std::string_view kCountSpamReportsSinceSql = "SELECT COUNT(*) FROM spam_reports WHERE created_at >= ?1";
constexpr std::string_view kSpamReportCountSql =
    "SELECT report_count FROM spam_reports WHERE target_kind=?1 AND target_ref=?2";
constexpr std::string_view kUnifiedIdentitySql = "SELECT value FROM metadata WHERE key = 'unified_identity_enabled'";

// A table name as an SQL identifier: between double quotes, each double quote inside doubled, so
// that no name can end the identifier early.
std::string quoted_identifier(std::string_view name) {
  // Two extra characters are enough for a name without quotes. The three characters a"b become the
  // six characters "a""b", one more than reserved, and the string simply grows.
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('"');
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Must run inside an open transaction: SQLite switches defer_foreign_keys off again at each commit
// or rollback, so the setting has to be made anew for each wipe and does not leak into later work
// on the connection.
Result<std::size_t> wipe_in_transaction(Connection& c) {
  // Rows of one table refer to rows of others: checked row by row, the first DELETE in catalogue
  // order would fail. Deferred, the references are checked once, at the commit, when all are gone.
  // (foreign_keys itself cannot change inside a transaction.)
  if (auto deferred = c.exec_batch("PRAGMA defer_foreign_keys = ON"); !deferred) {
    return fail(std::move(deferred).error());
  }
  // The names are gathered in full before the first DELETE, so the catalogue is not being read
  // while the tables are emptied.
  auto tables = sql::rows<std::string>(c, kListTablesSql, {}, [](const Statement& s) { return s.get<std::string>(0); });
  if (!tables) return fail(std::move(tables).error());
  for (const std::string& table : *tables) {
    // SQL parameters can stand for values but not for table names, hence the quoted name in the
    // statement text. Returning the error here is what makes the transaction roll back the tables
    // already emptied.
    if (auto deleted = c.execute("DELETE FROM " + quoted_identifier(table)); !deleted) {
      return fail(std::move(deleted).error());
    }
  }
  // Counts tables, not rows: with 12 tables of which 5 held rows, the answer is 12.
  return tables->size();
}

// One sign is enough: a row with a real name and a digest but a size of 0 is still pending.
bool is_pending_package(const std::string& skill_name, const std::string& skill_sha256, std::int64_t payload_size) {
  return skill_name == "(undecoded)" || skill_name == "(pending)" || skill_sha256.empty() || payload_size == 0;
}

Result<nlohmann::ordered_json> read_skill_inbox_row(const Statement& s) {
  auto message_id = s.get<std::string>(0);
  if (!message_id) return fail(std::move(message_id).error());
  auto contact_id = s.get<std::string>(1);
  if (!contact_id) return fail(std::move(contact_id).error());
  auto skill_name = s.get<std::string>(2);
  if (!skill_name) return fail(std::move(skill_name).error());
  auto skill_sha256 = s.get<std::string>(3);
  if (!skill_sha256) return fail(std::move(skill_sha256).error());
  auto payload_size = s.get<std::int64_t>(4);
  if (!payload_size) return fail(std::move(payload_size).error());
  auto received_at = s.get<std::int64_t>(5);
  if (!received_at) return fail(std::move(received_at).error());
  auto install_state = s.get<std::string>(6);
  if (!install_state) return fail(std::move(install_state).error());
  // Only this column and the next may be NULL. The Result tells whether the read worked and the
  // optional inside it whether there is a value, so the test below catches a failed read and lets
  // NULL pass.
  auto installed_at = s.get<std::optional<std::int64_t>>(7);
  if (!installed_at) return fail(std::move(installed_at).error());
  auto installed_path = s.get<std::optional<std::string>>(8);
  if (!installed_path) return fail(std::move(installed_path).error());

  // Worked out before the moves below, which leave the name and the digest without their text.
  const bool pending = is_pending_package(*skill_name, *skill_sha256, *payload_size);
  // ordered_json keeps keys in the order they are inserted, so the assignments below fix the order
  // the caller sees.
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  row["message_id"] = std::move(*message_id);
  row["contact_id"] = std::move(*contact_id);
  row["skill_name"] = std::move(*skill_name);
  row["skill_sha256"] = std::move(*skill_sha256);
  row["payload_size"] = *payload_size;
  row["received_at"] = *received_at;
  row["install_state"] = std::move(*install_state);
  row["metadata_state"] = pending ? "pending" : "ready";
  // The first star opens the Result, the second the optional; NULL becomes an explicit JSON null,
  // so the key is present in each row.
  row["installed_at"] = *installed_at ? nlohmann::ordered_json(**installed_at) : nlohmann::ordered_json(nullptr);
  row["installed_path"] =
      *installed_path ? nlohmann::ordered_json(std::move(**installed_path)) : nlohmann::ordered_json(nullptr);
  return row;
}

Result<IncomingMessageRef> read_incoming_ref(const Statement& s) {
  auto message_id = sql::get<std::string>(s, "message_id");
  if (!message_id) return fail(std::move(message_id).error());
  auto contact_id = sql::get<std::string>(s, "contact_id");
  if (!contact_id) return fail(std::move(contact_id).error());
  auto created_at = sql::get<std::int64_t>(s, "created_at");
  if (!created_at) return fail(std::move(created_at).error());
  return IncomingMessageRef{std::move(*message_id), std::move(*contact_id), *created_at};
}

Result<SkillInboxEntry> read_skill_inbox_entry(const Statement& s) {
  auto skill_name = s.get<std::string>(0);
  if (!skill_name) return fail(std::move(skill_name).error());
  auto payload_size = s.get<std::int64_t>(1);
  if (!payload_size) return fail(std::move(payload_size).error());
  return SkillInboxEntry{std::move(*skill_name), *payload_size};
}

}  // namespace

Result<std::size_t> wipe_local_tables(Database& db) {
  return db.with_transaction([](Connection& c) { return wipe_in_transaction(c); });
}

Result<std::vector<nlohmann::ordered_json>> list_skill_inbox(Database& db) {
  return db.with_connection([](Connection& c) {
    return sql::rows<nlohmann::ordered_json>(c, kListSkillInboxSql, {}, read_skill_inbox_row);
  });
}

Result<std::vector<IncomingMessageRef>> list_incoming_by_content_type(Database& db, std::string_view content_type) {
  // The view is copied into a value that owns its text; the array lives in this frame, and the
  // lambda uses it by reference until the query is done.
  const SqlValue values[] = {std::string(content_type)};
  return db.with_connection([&](Connection& c) {
    return sql::rows<IncomingMessageRef>(c, kListIncomingByContentTypeSql, values, read_incoming_ref);
  });
}

Result<std::vector<SkillInboxEntry>> skill_inbox_entry(Database& db, std::string_view message_id) {
  const SqlValue values[] = {std::string(message_id)};
  return db.with_connection([&](Connection& c) {
    return sql::rows<SkillInboxEntry>(c, kSkillInboxEntrySql, values, read_skill_inbox_entry);
  });
}

Result<std::int64_t> count_spam_reports_since(Database& db, std::int64_t since_unix_secs) {
  const SqlValue values[] = {since_unix_secs};
  auto count = db.with_connection(
      [&](Connection& c) { return c.query_value_cached<std::int64_t>(kCountSpamReportsSinceSql, values); });
  if (!count) return fail(std::move(count).error());
  // COUNT(*) gives a row even when nothing matches, so the 0 only settles the optional that
  // query_value_cached answers. spam_report_count passes its optional on instead, since there a
  // missing row has a meaning of its own.
  return count->value_or(0);
}

Result<std::optional<std::int64_t>> spam_report_count(Database& db, std::string_view target_kind,
                                                       std::string_view target_ref) {
  const SqlValue values[] = {std::string(target_kind), std::string(target_ref)};
  return db.with_connection(
      [&](Connection& c) { return c.query_value_cached<std::int64_t>(kSpamReportCountSql, values); });
}

Result<std::optional<std::string>> unified_identity_setting(Database& db) {
  return db.with_connection([](Connection& c) { return c.query_value_cached<std::string>(kUnifiedIdentitySql); });
}

}  // namespace tavrel::agent::mcp
