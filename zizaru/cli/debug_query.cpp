// `debug query`: one read-only statement against the encrypted database, printed as tab-separated
// rows. The text test is a first filter; the read-only open, the authorizer and the statement's own
// read-only flag are what keep the file unchanged.
#include <sqlite3.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

#include "agent/storage/cipher_check.hpp"
#include "base/utf8.hpp"
#include "agent/storage/database.hpp"
#include "zizaru/config/data_dir.hpp"
#include "zizaru/config/keystore_creation.hpp"
#include "zizaru/config/process_once.hpp"
#include "zizaru/cli/one_shot.hpp"
#include "zizaru/cli/text.hpp"

namespace tavrel::zizaru {
namespace {

constexpr const char* kRefused =
    "FAIL: debug query refuses non-read-only SQL (only SELECT / read-only PRAGMA allowed). To mutate, write an ADR or "
    "a dedicated migration path.";

// Prints one line and yields exit code 2, so that callers can write `return fail(...)`. The output
// stream is left alone, and rows already printed there stay.
int fail(std::FILE* err, const std::string& line) {
  std::fputs((line + "\n").c_str(), err);
  std::fflush(err);
  return 2;
}

// sqlite3_close_v2 puts off the real close while statements are still open, so the order in which
// the two handles are destroyed cannot leave a statement dangling.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;
struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtHandle = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Everything a SELECT needs; pragmas only as queries (no argument) and never the key or
// checkpoint ones, which SQLCipher and SQLite run while the statement is being prepared.
int authorize(void*, int action, const char* a, const char* b, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
      return SQLITE_OK;
    case SQLITE_FUNCTION: {
      // For SQLITE_FUNCTION the function's name arrives in the second text argument, and the first
      // is null.
      const std::string_view name = b != nullptr ? b : "";
      return name == "load_extension" || name == "sqlcipher_export" ? SQLITE_DENY : SQLITE_OK;
    }
    case SQLITE_PRAGMA: {
      if (b != nullptr || a == nullptr) return SQLITE_DENY;
      const std::string_view name = a;
      // The name arrives as it was typed, so the comparison ignores case.
      for (const char* banned : {"key", "rekey", "hexkey", "hexrekey", "cipher_migrate", "wal_checkpoint"}) {
        if (sqlite3_stricmp(name.data(), banned) == 0) return SQLITE_DENY;
      }
      return SQLITE_OK;
    }
    // Writes, ATTACH and transaction control end here. So does SQLITE_RECURSIVE, which means a
    // recursive common table expression inside a SELECT fails to prepare.
    default:
      return SQLITE_DENY;
  }
}

std::string render_real(double v) {
  std::array<char, 512> buf{};
  const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (ec != std::errc{}) return fmt::format("{}", v);
  return std::string(buf.data(), end);
}

// Turns one column of the current row into text, by the type of the stored value and not the
// column's declared type. A blob shows only its size, so binary data never reaches the terminal. A
// NULL and the text 'NULL' print alike.
std::string render(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_NULL: return "NULL";
    case SQLITE_INTEGER: return std::to_string(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT: return render_real(sqlite3_column_double(stmt, col));
    case SQLITE_BLOB: return fmt::format("<BLOB {} bytes>", sqlite3_column_bytes(stmt, col));
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      // Asked for after sqlite3_column_text, because that call may convert the value and so change
      // its length. Using the byte count also keeps text beyond an embedded NUL.
      const int n = sqlite3_column_bytes(stmt, col);
      return base::to_utf8_lossy(std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(n)));
    }
  }
}

// Opens the file without ever creating it; keys it. A read-only connection cannot read a WAL file
// whose shared-memory file is missing: then it retries read-write, still without create.
base::Expected<DbHandle, std::string> open_keyed(const std::string& path, std::span<const std::uint8_t, 32> key) {
  for (const int flags : {SQLITE_OPEN_READONLY, SQLITE_OPEN_READWRITE}) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Takes ownership before the result is tested: SQLite usually hands back a handle even when
    // opening fails, and it has to be closed. It is null only when no memory could be had, and
    // then the message comes from the code alone.
    DbHandle db(raw);
    if (rc != SQLITE_OK) {
      return base::unexpected(fmt::format("FAIL: open DB: {}", raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    if (auto failure = agent::apply_key(db.get(), key)) return base::unexpected("FAIL: PRAGMA key: " + *failure);
    if (flags == SQLITE_OPEN_READONLY) {
      // Opening and keying read nothing from the file, so a missing shared-memory file would show
      // up only at the first query. This query brings it forward, while a retry is still possible.
      const int probe = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
      // The low byte of an extended code is its primary code: SQLITE_READONLY_RECOVERY is 264, and
      // 264 & 0xFF is 8, SQLITE_READONLY. Other failures, such as a file the key does not open,
      // are not retried; the handle is returned and the caller's prepare reports them.
      const int primary = probe & 0xFF;
      if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) continue;
    }
    return db;
  }
  return base::unexpected(std::string("FAIL: open DB: unable to open database file"));
}

}  // namespace

namespace {

// Lower-cased, with Unicode white space trimmed at both ends.
std::string normalized_sql(std::string_view sql) {
  std::string lowered;
  lowered.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // KELVIN SIGN lower-cases to an ASCII 'k'; no other non-ASCII letter lower-cases into ASCII.
    if (sql.substr(i, 3) == "\xE2\x84\xAA") {
      lowered += 'k';
      // Two here and one from the loop step over the three bytes of the sign.
      i += 2;
      continue;
    }
    const char c = sql[i];
    lowered += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The length in bytes of the white space character that starts at `i`, or with `backwards` of
  // the one that ends just before `i`; 0 when there is none. The caller moves its bound by that
  // length, so a multi-byte character is never cut in half.
  auto is_ws_at = [&](std::size_t i, bool backwards) -> std::size_t {
    static constexpr std::string_view kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                  "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    const std::string_view s = lowered;
    if (!backwards) {
      if (i < s.size() && ((s[i] >= 0x09 && s[i] <= 0x0D) || s[i] == ' ')) return 1;
      for (auto m : kMulti) if (s.substr(i).starts_with(m)) return m.size();
      // U+2000 to U+200A share their first two bytes and differ in the last, 0x80 to 0x8A. The
      // casts matter where char is signed: those bytes would compare as negative numbers.
      if (s.substr(i).size() >= 3 && s.substr(i, 2) == "\xE2\x80" && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
          static_cast<unsigned char>(s[i + 2]) <= 0x8A) return 3;
      return 0;
    }
    if (i > 0 && ((s[i - 1] >= 0x09 && s[i - 1] <= 0x0D) || s[i - 1] == ' ')) return 1;
    for (auto m : kMulti) if (s.substr(0, i).ends_with(m)) return m.size();
    if (i >= 3 && s.substr(i - 3, 2) == "\xE2\x80" && static_cast<unsigned char>(s[i - 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i - 1]) <= 0x8A) return 3;
    return 0;
  };
  // `end` is one past the last kept byte. Text of nothing but white space brings `begin` up to
  // `end` and gives an empty string, which is_read_only_sql refuses for its length.
  std::size_t begin = 0, end = lowered.size();
  while (begin < end) {
    const std::size_t n = is_ws_at(begin, false);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = is_ws_at(end, true);
    if (n == 0) break;
    end -= n;
  }
  return lowered.substr(begin, end - begin);
}

}  // namespace

// Looks only at how the text begins, so " Select 1" passes, while statements that start with WITH,
// EXPLAIN or a comment are refused even when they only read. What passes still has to get through
// SQLite's own checks in run_debug_query_on.
bool is_read_only_sql(std::string_view sql) {
  const std::string normalized = normalized_sql(sql);
  const std::string_view t = normalized;
  // Both accepted keywords have six letters, so shorter text cannot match.
  if (t.size() < 6) return false;
  if (t.starts_with("select")) return true;
  return t.starts_with("pragma") && t.find('=') == std::string_view::npos &&
         t.find("wal_checkpoint") == std::string_view::npos;
}

int run_debug_query(const std::string& sql) {
  // The text test comes before the key store, so a refused statement never unlocks anything.
  if (!is_read_only_sql(sql)) return fail(stderr, kRefused);
  const std::filesystem::path data_dir = resolve_data_dir();
  // A read-only command: a missing agent is reported, never set up.
  auto keystore = open_existing_keystore(data_dir, keystore_independent_policy());
  if (!keystore) return fail(stderr, "FAIL: init keystore: " + keystore.error());
  auto master = (*keystore)->load_master_key();
  if (!master) return fail(stderr, "FAIL: get master key: " + master.error().display());
  const crypto::Key32 db_key = agent::derive_db_key(master->span());
  return run_debug_query_on(data_dir / "agent.db", db_key.span(), sql, stdout, stderr);
}

// Runs the statement with a key the caller already holds, writing the header and rows to `out` and
// failures to `err`. Returns 0 when every row was printed and 2 otherwise.
int run_debug_query_on(const std::filesystem::path& db_path, std::span<const std::uint8_t, 32> db_key,
                       const std::string& sql, std::FILE* out, std::FILE* err) {
  // Tested here as well as in run_debug_query, because this function can be called directly.
  if (!is_read_only_sql(sql)) return fail(err, kRefused);
  const bool is_pragma = normalized_sql(sql).starts_with("pragma");
  auto db = open_keyed(db_path.string(), db_key);
  if (!db) return fail(err, db.error());
  // Set after the keying, so that it judges only the user's statement, and before the prepare,
  // because SQLite consults it while compiling.
  sqlite3_set_authorizer(db->get(), &authorize, nullptr);

  sqlite3_stmt* raw = nullptr;
  // The null tail pointer means that only the first statement of the text is compiled; anything
  // after its semicolon is not run.
  if (sqlite3_prepare_v2(db->get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return fail(err, std::string("FAIL: prepare: ") + sqlite3_errmsg(db->get()));
  }
  StmtHandle stmt(raw);
  // SQLite reports success with a null statement when the text holds nothing to compile.
  if (!stmt) return fail(err, "FAIL: prepare: not an SQL statement");
  // The argument-less journal_mode query reports itself as writing; pragmas are bounded by the
  // authorizer and the read-only open instead.
  if (!is_pragma && sqlite3_stmt_readonly(stmt.get()) == 0) return fail(err, "FAIL: prepare: not authorized");

  std::string header;
  // The header is printed before the first step, so a query without rows still shows its column
  // names.
  const int columns = sqlite3_column_count(stmt.get());
  for (int c = 0; c < columns; ++c) {
    if (c > 0) header += '\t';
    const char* name = sqlite3_column_name(stmt.get(), c);
    header += name != nullptr ? base::to_utf8_lossy(name) : "?";
  }
  std::fputs((header + "\n").c_str(), out);
  std::fflush(out);
  // SQLite would run unbound parameters as NULL; here they are an error. The count is the highest
  // parameter index, so `SELECT ?3` needs 3. The header is already out by then.
  if (const int params = sqlite3_bind_parameter_count(stmt.get()); params > 0) {
    return fail(err, fmt::format("FAIL: query: Wrong number of parameters passed to query. Got 0, needed {}", params));
  }
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    // A failure part of the way through leaves the earlier rows printed, so only the exit code
    // tells whether the output is complete.
    if (rc != SQLITE_ROW) return fail(err, std::string("FAIL: row decode: ") + sqlite3_errmsg(db->get()));
    std::string line;
    for (int c = 0; c < columns; ++c) {
      if (c > 0) line += '\t';
      line += render(stmt.get(), c);
    }
    std::fputs((line + "\n").c_str(), out);
    std::fflush(out);
  }
  return 0;
}

}  // namespace tavrel::zizaru
