// Proves that the executable links the SQLCipher we build (4.5.5 on OpenSSL), and that it encrypts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Opens throwaway database files through the SQLite C API and checks the linked library's version
// strings, its encryption at rest and its refusal of a wrong key. Each case opens a handle, keys
// it before any other statement touches the file, then queries it. The handle's owner closes it at
// scope end, which lets a later block reopen the same file from disk.
struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

Db open_db(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  return Db(raw);
}

// Gives the first column of the first row; no row, a NULL value or a failed step all give an empty
// string. The text is copied before finalize, which frees SQLite's buffer.
std::string single_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return "<prepare failed>";
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

// A fatal failure here returns from this helper only; the calling test goes on.
void key(sqlite3* db, const char* raw_key_pragma) {
  ASSERT_EQ(sqlite3_exec(db, raw_key_pragma, nullptr, nullptr, nullptr), SQLITE_OK);
}

class SqlcipherLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps cases running in parallel processes apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("sqlcipher-link-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

constexpr const char* kKey =
    "PRAGMA key = \"x'00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'\";";
constexpr const char* kWrongKey =
    "PRAGMA key = \"x'ff112233445566778899aabbccddeeff00112233445566778899aabbccddeeff'\";";

TEST_F(SqlcipherLink, VersionAndProvider) {
  Db db = open_db(dir_ / "v.db");
  key(db.get(), kKey);  // the provider is reported once a codec is attached
  EXPECT_EQ(single_text(db.get(), "PRAGMA cipher_version;"), "4.5.5 community");
  EXPECT_EQ(single_text(db.get(), "PRAGMA cipher_provider;"), "openssl");
  EXPECT_STREQ(sqlite3_libversion(), "3.42.0");
}

TEST_F(SqlcipherLink, KeyedFileIsEncryptedAndNeedsItsKey) {
  const auto path = dir_ / "k.db";
  {
    Db db = open_db(path);
    key(db.get(), kKey);
    ASSERT_EQ(sqlite3_exec(db.get(), "CREATE TABLE t(v TEXT); INSERT INTO t VALUES('secret row');", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
  }
  std::ifstream in(path, std::ios::binary);
  std::string head(16, '\0');
  in.read(head.data(), 16);
  // The explicit length 16 keeps the trailing NUL, part of the plain SQLite header.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));

  {
    Db db = open_db(path);
    key(db.get(), kKey);
    EXPECT_EQ(single_text(db.get(), "SELECT v FROM t;"), "secret row");
  }
  {
    Db db = open_db(path);
    // Keying succeeds even with the wrong key; the mismatch shows only at the first read of the
    // file.
    key(db.get(), kWrongKey);
    EXPECT_EQ(sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
              SQLITE_NOTADB);
  }
}

}  // namespace
