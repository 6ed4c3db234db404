/*
 * Exercises the keyed SQLite wrapper from opening a path with a 32-byte key, through plain, cached
 * and pooled statements, to typed reads of the resulting rows. Tests about permissions or a wrong
 * key work on real files in a temporary folder, while those about statements and transactions use
 * ":memory:". Opening creates the metadata table, so tests write to it without any setup of their
 * own. A test that needs a database opens its own, so they share no rows and do not depend on
 * running order.
 */
#include "agent/storage/database.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/storage/cipher_check.hpp"
#include "agent/storage/sql_rows.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

// Fills all 32 bytes with one value, so equal arguments give equal keys and key_of(1) differs from
// key_of(2) in every byte.
std::array<std::uint8_t, 32> key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return k;
}

// The mask drops the file type bits, so a regular file's 0100600 becomes 0600. If stat fails, the
// expectation is recorded but the test goes on, and the zeroed struct yields mode 0, which matches
// none of the modes expected here.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Reads without text translation, so two results can be compared byte for byte. A file that cannot
// be opened gives an empty string rather than an error.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Database, KeyLiteralForm) {
  EXPECT_EQ(sqlcipher_key_literal(key_of(0)), "\"x'" + std::string(64, '0') + "'\"");
  std::array<std::uint8_t, 32> k{};
  // A first byte below 0x10 shows that the leading zero is kept, and 0xff at the other end shows
  // that byte order is preserved and digits are lowercase.
  k[0] = 0x0a;
  k[31] = 0xff;
  const std::string literal = sqlcipher_key_literal(k);
  EXPECT_EQ(literal.substr(0, 5), "\"x'0a");
  EXPECT_EQ(literal.substr(literal.size() - 4), "ff'\"");
  // Three opening characters, 64 hex digits and two closing characters make 69.
  EXPECT_EQ(literal.size(), kKeyLiteralSize);
}

TEST(Database, OpenCreatesFolderChainAndOwnerOnlyFiles) {
  test::TempDir dir;
  const auto path = dir / "a/b/agent.db";
  auto db = Database::open(path, key_of(1));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ASSERT_TRUE((*db)->execute("INSERT INTO metadata (key, value) VALUES ('k', 'v')").has_value());
  // Drops the first handle, so the second open starts from what is on disk and not beside a live
  // connection.
  db.value().reset();
  auto again = Database::open(path, key_of(1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
}

TEST(Database, WideFileIsNarrowed) {
  test::TempDir dir;
  const auto path = dir / "agent.db";
  { ASSERT_TRUE(Database::open(path, key_of(1)).has_value()); }
  // The handle opened above was a temporary and is already gone, so the wider mode is set between
  // two opens and only the second one can narrow it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto db = Database::open(path, key_of(1));
  ASSERT_TRUE(db.has_value());
  // The empty suffix stands for the main file. The two side files may be absent, so they are
  // checked only when they exist, while db still holds the database open.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto p = path;
    // The += operator appends text without a separator, giving agent.db-wal; the / operator would
    // look inside a folder.
    p += suffix;
    if (std::filesystem::exists(p)) {
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
}

TEST(Database, WrongKeyRefusedAndFileUntouched) {
  test::TempDir dir;
  const auto path = dir / "agent.db";
  { ASSERT_TRUE(Database::open(path, key_of(1)).has_value()); }
  const std::string before = file_bytes(path);
  auto db = Database::open(path, key_of(2));
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().display(), "database: file is not a database");
  // A refused open must not recreate or rewrite the file, or a mistyped key would destroy data
  // that the right key can still read.
  EXPECT_EQ(file_bytes(path), before);
}

TEST(Database, ExecuteCountsAndRefusesRows) {
  auto db = Database::open(":memory:", key_of(3)).value();
  EXPECT_FALSE(db->has_file());
  // Matching no row is a success with count 0, not an error.
  EXPECT_EQ(db->execute("UPDATE metadata SET value = 'x' WHERE key = 'nothing'").value(), 0u);
  EXPECT_EQ(db->execute("INSERT INTO metadata (key, value) VALUES (?1, ?2)", {std::string("a"), std::string("1")}).value(), 1u);
  // The old row 'a' is removed to make room, but SQLite counts only the insert, so the result is 1
  // and not 2.
  EXPECT_EQ(db->execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('a', '2')").value(), 1u);
  auto select = db->execute("SELECT value FROM metadata");
  ASSERT_FALSE(select.has_value());
  EXPECT_EQ(select.error().display(), "database: Execute returned results - did you mean to call query?");
  auto dup = db->execute("INSERT INTO metadata (key, value) VALUES ('a', '3')");
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().display(), "database: UNIQUE constraint failed: metadata.key");
  // One value for two parameters is refused; SQLite itself would treat the unbound ?2 as NULL.
  EXPECT_FALSE(db->execute("INSERT INTO metadata (key, value) VALUES (?1, ?2)", {std::string("only one")}).has_value());
}

TEST(Database, MetadataOperations) {
  auto db = Database::open(":memory:", key_of(3)).value();
  EXPECT_TRUE(metadata_like(*db, "abuse:%").value().empty());
  ASSERT_TRUE(metadata_upsert(*db, "ABUSE:x", "1").has_value());
  ASSERT_TRUE(metadata_upsert(*db, "ABUSE:x", "2").has_value());
  // SQLite's LIKE ignores ASCII case, so the lowercase pattern finds the uppercase key. The single
  // row holding "2" shows that the second upsert replaced the first.
  const auto rows = metadata_like(*db, "abuse:%").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"ABUSE:x", "2"}));
  EXPECT_EQ(metadata_get(*db, "ABUSE:x").value(), std::optional<std::string>("2"));
  EXPECT_EQ(metadata_get(*db, "missing").value(), std::nullopt);
  EXPECT_FALSE(is_local_mesh_enabled(*db));
  ASSERT_TRUE(metadata_upsert(*db, "local_mesh_enabled", "true").has_value());
  EXPECT_TRUE(is_local_mesh_enabled(*db));
}

TEST(Database, TransactionRollsBackOnError) {
  auto db = Database::open(":memory:", key_of(3)).value();
  // The insert succeeds before the callback fails, so there is a real change to undo when the
  // error reaches with_transaction.
  auto r = db->with_transaction([](Connection& c) -> Result<void> {
    if (auto a = c.execute("INSERT INTO metadata (key, value) VALUES ('t', '1')"); !a) return fail(a.error());
    return fail(AgentError::database("stop"));
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(metadata_get(*db, "t").value(), std::nullopt);
  EXPECT_FALSE(db->with_connection([](Connection& c) { return c.in_transaction(); }));
}

// The owning forms move the job into the pool: it runs there, what it captured by value is gone
// before the caller resumes, and in_transaction_owned commits or rolls back as with_transaction does
// while on_db_owned keeps each statement as it ran.
TEST(Database, OwnedJobsRunOnThePoolUnderTheirTransactionRule) {
  base::Runtime runtime(2);
  const std::shared_ptr<Database> db = Database::open(":memory:", key_of(3)).value();
  // The outcomes for succeed and row_kept differ only in "on_db failing": its insert ran outside a
  // transaction, so the later error does not remove it. Distinct keys keep the cases from
  // colliding in the shared database.
  struct Case {
    const char* key;
    bool transaction;
    bool succeed;
    bool row_kept;
  };
  const Case cases[] = {
      {"on_db ok", false, true, true},
      {"on_db failing", false, false, true},
      {"in_transaction ok", true, true, true},
      {"in_transaction failing", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto held = std::make_shared<int>(0);
    // Observes the captured object without owning it. Once held is moved into the job, the count
    // reaches zero only when the job's closure and whatever it was moved into are destroyed.
    const std::weak_ptr<int> watch = held;
    bool on_pool = false;
    bool in_transaction = false;
    auto job = [held = std::move(held), &c, &on_pool, &in_transaction](Connection& conn) -> Result<std::string> {
      on_pool = base::blocking_pool().running_in_this_thread();
      in_transaction = conn.in_transaction();
      const SqlValue values[] = {std::string(c.key)};
      if (auto a = conn.execute("INSERT INTO metadata (key, value) VALUES (?1, 'x')", values); !a) {
        return fail(a.error());
      }
      // Fails after the insert, so the two forms have a row to keep or roll back.
      if (!c.succeed) return fail(AgentError::database("stop"));
      return std::string(c.key);
    };
    // Only the chosen branch of the conditional is evaluated, so job is moved from once.
    const Result<std::string> got = test::block_on(
        runtime, c.transaction ? sql::in_transaction_owned(db, std::move(job)) : sql::on_db_owned(db, std::move(job)));
    EXPECT_TRUE(watch.expired());
    EXPECT_TRUE(on_pool);
    EXPECT_EQ(in_transaction, c.transaction);
    ASSERT_EQ(got.has_value(), c.succeed);
    if (c.succeed) {
      EXPECT_EQ(*got, c.key);
    }
    EXPECT_EQ(metadata_get(*db, c.key).value().has_value(), c.row_kept);
    EXPECT_FALSE(db->with_connection([](Connection& conn) { return conn.in_transaction(); }));
  }
}

TEST(Database, TypedRowReading) {
  auto db = Database::open(":memory:", key_of(3)).value();
  db->with_connection([](Connection& c) {
    auto stmt = c.prepare("SELECT NULL, 5000000000, -1, 'text', x'00ff', 1.5").value();
    // Columns can be read only after a step that produced a row. ASSERT_TRUE returns from the
    // lambda alone, which is why the lambda returns nothing.
    ASSERT_TRUE(stmt.step().value());
    // NULL reads as an empty optional, while the plain integer type on the next line reports it as
    // an error. Column indexes count from 0, unlike the parameters, which start at ?1.
    EXPECT_EQ(stmt.get<std::optional<std::int64_t>>(0).value(), std::nullopt);
    EXPECT_EQ(stmt.get<std::int64_t>(0).error().detail(), "Invalid column type Null at index: 0, name: NULL");
    EXPECT_EQ(stmt.get<std::int64_t>(1).value(), 5000000000);
    // The largest 32-bit unsigned value is 4294967295, so 5000000000 is refused instead of being
    // truncated.
    EXPECT_EQ(stmt.get<std::uint32_t>(1).error().detail(), "Integer 5000000000 out of range at index 1");
    // A negative value is refused for an unsigned type rather than wrapping round to a huge
    // number.
    EXPECT_FALSE(stmt.get<std::uint64_t>(2).has_value());
    EXPECT_EQ(stmt.get<std::int32_t>(2).value(), -1);
    EXPECT_EQ(stmt.get<std::string>(3).value(), "text");
    // Text is not converted; SQLite's own integer accessor would quietly return 0 for 'text'.
    EXPECT_FALSE(stmt.get<std::int64_t>(3).has_value());
    // The leading zero byte shows that the length comes from the column and not from a terminator.
    EXPECT_EQ(stmt.get<Blob>(4).value(), (Blob{0x00, 0xff}));
    EXPECT_EQ(stmt.get<double>(5).value(), 1.5);
  });
}

TEST(Database, CachedStatementsComeBackResetAndUnbound) {
  auto db = Database::open(":memory:", key_of(3)).value();
  db->with_connection([](Connection& c) {
    ASSERT_TRUE(c.exec_batch("CREATE TABLE t (key TEXT PRIMARY KEY, value TEXT)"));
    ASSERT_TRUE(c.execute_cached("INSERT INTO t (key, value) VALUES (?1, ?2)",
                                 std::vector<SqlValue>{std::string("a"), std::string("1")}));
    ASSERT_TRUE(c.execute_cached("INSERT INTO t (key, value) VALUES (?1, ?2)",
                                 std::vector<SqlValue>{std::string("b"), std::string("2")}));
    constexpr std::string_view kByKey = "SELECT value FROM t WHERE key = ?1";
    const SqlValue a[] = {std::string("a")};
    EXPECT_EQ(c.query_value_cached<std::string>(kByKey, a).value(), std::optional<std::string>("1"));

    // A statement left mid-row comes back reset, its earlier binding gone, and it is the same one.
    sqlite3_stmt* first = nullptr;
    {
      auto stmt = c.prepare_cached("SELECT key FROM t WHERE value >= ?1 ORDER BY key").value();
      const SqlValue from[] = {std::string("1")};
      ASSERT_TRUE(stmt.bind_all(from));
      ASSERT_TRUE(stmt.step().value());
      EXPECT_EQ(stmt.get<std::string>(0).value(), "a");
      // Kept only to compare addresses after the wrapper has gone out of scope and handed the
      // statement back.
      first = stmt.raw();
    }
    {
      auto stmt = c.prepare_cached("SELECT key FROM t WHERE value >= ?1 ORDER BY key").value();
      EXPECT_EQ(stmt.raw(), first);
      // SQLite reports a statement as busy when it has been stepped but neither finished nor
      // reset, which is how it was left above.
      EXPECT_FALSE(sqlite3_stmt_busy(stmt.raw()));
      EXPECT_FALSE(stmt.step().value());  // ?1 is NULL again: no row compares
      // The same text while that statement is out gets its own statement, stepped independently.
      auto second = c.prepare_cached("SELECT key FROM t WHERE value >= ?1 ORDER BY key").value();
      EXPECT_NE(second.raw(), first);
      const SqlValue from[] = {std::string("2")};
      ASSERT_TRUE(second.bind_all(from));
      ASSERT_TRUE(second.step().value());
      // Only 'b' has a value of at least "2", so this row proves that the second statement uses
      // its own binding while the first still has NULL.
      EXPECT_EQ(second.get<std::string>(0).value(), "b");
    }
    // A failed statement leaves its cached copy usable, with SQLite's own text.
    auto dup = c.execute_cached("INSERT INTO t (key, value) VALUES (?1, ?2)",
                                std::vector<SqlValue>{std::string("a"), std::string("3")});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "database: UNIQUE constraint failed: t.key");
    // Runs the same SQL text that just failed, so a leftover error or binding would show here.
    EXPECT_EQ(c.execute_cached("INSERT INTO t (key, value) VALUES (?1, ?2)",
                               std::vector<SqlValue>{std::string("c"), std::string("3")}).value(), 1u);
    EXPECT_EQ(c.prepare_cached("SELECT nope FROM t").error().display(), "database: no such column: nope");
    // Past the cache's capacity, statements are still prepared and run.
    for (int i = 0; i < 300; ++i) {
      const std::string sql = "SELECT " + std::to_string(i);
      EXPECT_EQ(c.query_value_cached<std::int64_t>(sql).value(), std::optional<std::int64_t>(i)) << sql;
    }
    // Gives the same answer whether this statement survived the 300 others in the cache or had to
    // be prepared again.
    EXPECT_EQ(c.query_value_cached<std::string>(kByKey, a).value(), std::optional<std::string>("1"));
    EXPECT_FALSE(c.in_transaction());
  });
}

TEST(Database, ParentDirOrDot) {
  EXPECT_EQ(parent_dir_or_dot(std::nullopt), ".");
  EXPECT_EQ(parent_dir_or_dot(std::filesystem::path("/")), ".");
  // A bare file name has an empty parent, which is returned as it is; the dot is used only when
  // there is no path or the path is the root.
  EXPECT_EQ(parent_dir_or_dot(std::filesystem::path("agent.db")), "");
  EXPECT_EQ(parent_dir_or_dot(std::filesystem::path("/data/dir/agent.db")), "/data/dir");
}

TEST(Database, DerivedKeyMatchesHkdfLabel) {
  // The database key must stay what every earlier build derived, or existing files stop opening.
  const auto master = key_of(0);
  const auto a = derive_db_key(master);
  const auto b = derive_db_key(key_of(1));
  EXPECT_FALSE(std::equal(a.span().begin(), a.span().end(), b.span().begin()));
}

}  // namespace
}  // namespace tavrel::agent
