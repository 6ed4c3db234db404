// Our keying and cipher check, compiled against a plain SQLite (the same amalgamation built without
// its codec). A binary that somehow ended up with such a library must refuse to run rather than
// write the agent's data in clear; and such a library must not be able to read an agent database.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "agent/storage/cipher_check.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

const std::array<std::uint8_t, 32> kKey{0x0a, 0xff, 3};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Connection {
  sqlite3* db = nullptr;
  explicit Connection(const fs::path& path, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, flags, nullptr), SQLITE_OK) << path;
  }
  ~Connection() { sqlite3_close(db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The first column of the first row, or the error text prefixed with "error: ".
  std::string first(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
    std::string out = "no row";
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out = text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
    } else if (rc != SQLITE_DONE) {
      out = std::string("error: ") + sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

// Everything below means something only if this library really is without SQLCipher: against
// SQLCipher the check would pass and the database would open.
TEST(PlainSqlite, LibraryHasNoCipher) {
  Connection c(":memory:");
  EXPECT_EQ(c.first("PRAGMA cipher_version;"), "no row");
  EXPECT_EQ(sqlite3_compileoption_used("HAS_CODEC"), 0);
}

TEST(PlainSqlite, CipherCheckRefusesAndWritesNothing) {
  test::TempDir dir;
  const fs::path path = dir / "agent.db";
  {
    Connection c(path);
    const auto refused = key_and_verify_cipher(c.db, kKey);
    ASSERT_TRUE(refused.has_value()) << "a plain SQLite must never pass as SQLCipher";
    EXPECT_EQ(refused->rfind("SQLCipher is not linked into this build \xE2\x80\x94 cipher_version PRAGMA returned no row.", 0),
              0u)
        << *refused;
    EXPECT_EQ(*refused, kSqlcipherMissing);
    EXPECT_EQ(c.first("SELECT count(*) FROM sqlite_master"), "0");
  }
  EXPECT_EQ(fs::file_size(path), 0u) << "no table and no page was written";
}

TEST(PlainSqlite, CannotReadAnAgentDatabase) {
  test::TempDir dir;
  testing::ChildOptions options;
  options.extra_env.push_back("TAVREL_PLAIN_SQLITE_FIXTURE_DIR=" + dir.path().string());
  const auto made = testing::run_child({TAVREL_STORAGE_TESTS_PATH, "--gtest_filter=PlainSqliteFixture.MakeAgentFiles"}, options);
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  ASSERT_NE(made.out.find("[       OK ] PlainSqliteFixture.MakeAgentFiles"), std::string::npos) << made.out;

  const fs::path agent_db = dir / "agent.db";
  const std::string before = file_bytes(agent_db);
  {
    Connection c(agent_db, SQLITE_OPEN_READONLY);
    EXPECT_EQ(c.first("SELECT count(*) FROM sqlite_master"), "error: file is not a database");
    EXPECT_EQ(key_and_verify_cipher(c.db, kKey), std::optional<std::string>(kSqlcipherMissing));
    EXPECT_EQ(c.first("SELECT value FROM metadata WHERE key = 'plain_sqlite_probe'"),
              "error: file is not a database");
  }
  EXPECT_EQ(file_bytes(agent_db), before);
  EXPECT_EQ(before.find("visible only under the key"), std::string::npos) << "the stored text is not in clear";

  // The side file is plain SQLite by design, and this library reads it: the refusal above is about
  // the encryption, not about a library that cannot read files at all.
  Connection side(dir / "tavrel-agent-state.sqlite", SQLITE_OPEN_READONLY);
  EXPECT_EQ(side.first("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'delivery_state'"), "1");
}

}  // namespace
}  // namespace tavrel::agent
