/*
 * Opens encrypted agent databases and checks the schema, seed rows and constraints that an open
 * leaves behind. The tests go through Database::open and then look inside with plain SQL, using
 * count for single numbers and dump for a text snapshot that can be compared. Version handling
 * happens during an open, so those tests store a version text, close the database by leaving the
 * scope and open the same path again.
 */
#include <gtest/gtest.h>

#include "agent/storage/database.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

const std::array<std::uint8_t, 32> kKey{1, 2, 3};

// The first value() unwraps the query's result and the second the row's value, so neither a failed
// query nor a missing row can pass for a count.
std::int64_t count(Database& db, const std::string& sql) {
  return db.with_connection([&](Connection& c) { return c.query_value<std::int64_t>(sql).value().value(); });
}

std::string dump(Database& db) {
  return db.with_connection([](Connection& c) {
    std::string out;
    // SQLite keeps a NULL sql for the indexes it creates itself, and NULL would swallow the whole
    // concatenation, so COALESCE keeps their type and name in the dump. Sorting by name makes two
    // dumps comparable.
    auto stmt = c.prepare("SELECT type || name || COALESCE(sql, '') FROM sqlite_master ORDER BY name").value();
    while (stmt.step().value()) out += stmt.get<std::string>(0).value() + "\n";
    auto meta = c.prepare("SELECT key || '=' || value FROM metadata ORDER BY key").value();
    while (meta.step().value()) out += meta.get<std::string>(0).value() + "\n";
    return out;
  });
}

TEST(Schema, NewFileHasEveryTableIndexAndSeed) {
  test::TempDir dir;
  auto db = Database::open(dir / "agent.db", kKey).value();
  // The filter drops SQLite's internal objects, such as automatic indexes. The totals are exact,
  // so a table, index or seed row added to the schema must be counted here too.
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 41);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 49);
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM metadata"), 16);
  EXPECT_EQ(metadata_get(*db, "schema_version").value(), std::optional<std::string>("2"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM pragma_table_info('invite_links') WHERE name = 'ephemeral_secret_encrypted'"), 1);
  EXPECT_EQ(db->with_connection([](Connection& c) { return c.query_value<std::string>("PRAGMA journal_mode").value().value(); }),
            "wal");
  const std::string first = dump(*db);
  // The first handle goes before the file is opened again. Equal dumps then show that opening an
  // existing file changes neither its schema nor its metadata.
  db.reset();
  auto again = Database::open(dir / "agent.db", kKey).value();
  EXPECT_EQ(dump(*again), first);
}

TEST(Schema, VersionTextsThatReadAsOne) {
  // Words, empty text, a lone sign, a doubled sign and a number too large for 64 bits all fall
  // back to 1. Only the last entry really says 1.
  for (const char* text : {"abc", "", "+", "99999999999999999999", "+-3", "1"}) {
    EXPECT_EQ(parse_schema_version(text), 1) << text;
  }
  EXPECT_EQ(parse_schema_version("17"), 17);
  EXPECT_EQ(parse_schema_version("+5"), 5);
}

TEST(Schema, GarbledVersionIsRecordedAsTwoAndNewerFileRefused) {
  test::TempDir dir;
  const auto path = dir / "agent.db";
  {
    auto db = Database::open(path, kKey).value();
    ASSERT_TRUE(metadata_upsert(*db, "schema_version", "abc").has_value());
  }
  {
    // The stored "abc" counts as version 1, so this open brings the file up to 2 and records that.
    auto db = Database::open(path, kKey).value();
    EXPECT_EQ(metadata_get(*db, "schema_version").value(), std::optional<std::string>("2"));
    ASSERT_TRUE(metadata_upsert(*db, "schema_version", "17").has_value());
  }
  {
    // 17 is the highest version accepted, and the open leaves it as it is instead of lowering it
    // to 2. One more, 18, is refused below.
    auto db = Database::open(path, kKey).value();
    EXPECT_EQ(metadata_get(*db, "schema_version").value(), std::optional<std::string>("17"));
    ASSERT_TRUE(metadata_upsert(*db, "schema_version", "18").has_value());
  }
  auto refused = Database::open(path, kKey);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "database: Database schema version 18 is newer than this binary (supports up to 17). Please upgrade "
            "tavrel-zizaru to the latest version.");
}

TEST(Schema, ForeignKeysChecksAndCascades) {
  auto db = Database::open(":memory:", kKey).value();
  auto exec = [&](const std::string& sql) { return db->execute(sql); };
  ASSERT_TRUE(exec("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)"));
  ASSERT_TRUE(exec("INSERT INTO pairing_keys (contact_id, psk_encrypted, created_at) VALUES ('c1', x'00', 0)"));
  // A pairing key blocks the deletion of its contact, while a subscription, tried next, is deleted
  // along with it.
  EXPECT_FALSE(exec("DELETE FROM contacts WHERE contact_id = 'c1'").has_value());
  ASSERT_TRUE(exec("DELETE FROM pairing_keys"));
  ASSERT_TRUE(exec("INSERT INTO skill_subscriptions (subscription_id, contact_id, kol_pubkey, skill_name, created_at, "
                   "updated_at) VALUES ('s', 'c1', x'00', 'n', 0, 0)"));
  ASSERT_TRUE(exec("DELETE FROM contacts WHERE contact_id = 'c1'"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM skill_subscriptions"), 0);

  ASSERT_TRUE(exec("INSERT INTO agent_tasks (task_id, kind, topic, created_at, updated_at) VALUES ('t', 'k', 'x', 0, 0)"));
  // No contact 'a' exists at this point, yet the insert passes: the actor is not held to the
  // contacts table, only the task matters.
  ASSERT_TRUE(exec("INSERT INTO agent_task_events (event_id, task_id, event_kind, actor_contact_id, payload_json, "
                   "created_at) VALUES ('e', 't', 'k', 'a', '{}', 0)"));
  ASSERT_TRUE(exec("DELETE FROM agent_tasks"));
  EXPECT_EQ(count(*db, "SELECT COUNT(*) FROM agent_task_events"), 0);

  EXPECT_FALSE(exec("INSERT INTO identity (id, pubkey, privkey_encrypted, mailbox_id, tavrel_id, created_at) VALUES "
                    "(2, x'00', x'00', 'm', 't', 0)").has_value());
  EXPECT_FALSE(exec("INSERT INTO edge_preferences (id, updated_at) VALUES (2, 0)").has_value());
  EXPECT_FALSE(exec("INSERT INTO messages (message_id, direction, content_type, created_at) VALUES ('m', 'in', 't', 0)")
                   .has_value());
}

}  // namespace
}  // namespace tavrel::agent
