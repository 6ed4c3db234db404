#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "agent/services/crypto/primitives.hpp"
#include "agent/storage/database.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

const std::array<std::uint8_t, 32> kDbKey{4, 4, 4};
const std::array<std::uint8_t, 32> kMaster{7, 7, 7};

std::vector<std::filesystem::path> backups(const test::TempDir& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tavrel-backup-", 0) == 0 && name.ends_with(".db")) out.push_back(e.path());
  }
  return out;
}

std::string version(Database& db) { return metadata_get(db, "schema_version").value().value_or("?"); }

// A file brought to 17 and then set back to `v`, with `contact` present when given.
std::shared_ptr<Database> file_at(const test::TempDir& dir, const char* v, bool contact = true) {
  test::InMemoryKeyStore keys(kMaster);
  auto db = Database::open(dir / "agent.db", kDbKey).value();
  EXPECT_TRUE(db->migrate(keys).has_value());
  if (contact) {
    EXPECT_TRUE(db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)"));
  }
  EXPECT_TRUE(metadata_upsert(*db, "schema_version", v).has_value());
  for (const auto& b : backups(dir)) std::filesystem::remove(b);
  return db;
}

TEST(Migration, BackupNameAndMode) {
  test::TempDir dir;
  test::InMemoryKeyStore keys(kMaster);
  auto db = Database::open(dir / "agent.db", kDbKey).value();
  ASSERT_EQ(version(*db), "2");
  ASSERT_TRUE(db->migrate(keys).has_value());
  EXPECT_EQ(version(*db), "17");
  const auto found = backups(dir);
  ASSERT_EQ(found.size(), 1u);
  const std::regex pattern("tavrel-backup-v2-[0-9]+-[0-9]{9}-" + std::to_string(::getpid()) + "-[0-9]+\\.db");
  EXPECT_TRUE(std::regex_match(found[0].filename().string(), pattern)) << found[0];
  struct stat st {};
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto copy = Database::open(found[0], kDbKey);
  ASSERT_TRUE(copy.has_value()) << "the backup opens under the same key";
  EXPECT_EQ(version(**copy), "2");
  EXPECT_EQ(db->with_connection([](Connection& c) {
    return c.query_value<std::int64_t>("SELECT COUNT(*) FROM pragma_table_info('outbox') WHERE name = 'defer_count'")
        .value()
        .value();
  }), 1);

  // A file at 17: nothing happens, no backup.
  ASSERT_TRUE(db->migrate(keys).has_value());
  EXPECT_EQ(backups(dir).size(), 1u);
}

TEST(Migration, BackupPathWithQuoteAndCountersAdvance) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "it's");
  test::InMemoryKeyStore keys(kMaster);
  auto a = Database::open(dir / "it's/agent.db", kDbKey).value();
  ASSERT_TRUE(a->migrate(keys).has_value()) << "a quote in the directory name is bound, not spliced";
  ASSERT_TRUE(metadata_upsert(*a, "schema_version", "16").has_value());
  ASSERT_TRUE(a->migrate(keys).has_value());
  std::vector<int> counters;
  for (const auto& e : std::filesystem::directory_iterator(dir / "it's")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("tavrel-backup-", 0) != 0 || !name.ends_with(".db")) continue;
    const auto dash = name.rfind('-');
    counters.push_back(std::stoi(name.substr(dash + 1)));
  }
  ASSERT_EQ(counters.size(), 2u);
  EXPECT_EQ(std::abs(counters[0] - counters[1]), 1);
}

TEST(Migration, LegacyScheduleRows) {
  test::TempDir dir;
  auto db = file_at(dir, "15");
  const std::pair<const char*, const char*> rows[] = {
      {"schedule:a", R"({"contact_id":"c1","text":"hi","send_at":1700000000,"status":"sent"})"},
      {"schedule:b", R"({"text":"no contact"})"},
      {"schedule:c", R"({"contact_id":"gone","text":"x"})"},
      {"schedule:d", "not json"},
      {"schedule:e", R"({"contact_id":"c1","text":"q","send_at":1.5,"status":"queued"})"},
      {"schedule:f", R"({"contact_id":"c1","text":"h","send_at":99999999999999999999})"},
      {"schedule:g", R"({"contact_id":"c1","text":"n","send_at":-5})"},
      {"SCHEDULE:x", R"({"contact_id":"c1","text":"upper","send_at":1})"},
  };
  for (auto [k, v] : rows) ASSERT_TRUE(metadata_upsert(*db, k, v).has_value());
  test::InMemoryKeyStore keys(kMaster);
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(db->migrate(keys).has_value());
  EXPECT_EQ(version(*db), "17");
  const auto now_secs = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();

  struct Expect {
    const char* id;
    const char* status;
    std::int64_t send_at;  // -1: now
    const char* text;
  };
  const Expect expected[] = {{"a", "sent", 1700000000, "hi"},  {"e", "pending", -1, "q"},
                             {"f", "pending", -1, "h"},        {"g", "pending", -5, "n"},
                             {"SCHEDULE:x", "pending", 1, "upper"}};
  for (const Expect& e : expected) {
    db->with_connection([&](Connection& c) {
      auto stmt = c.prepare("SELECT status, send_at, plaintext_body_encrypted FROM scheduled_messages WHERE schedule_id = ?1").value();
      const SqlValue id[] = {std::string(e.id)};
      ASSERT_TRUE(stmt.bind_all(id).has_value());
      ASSERT_TRUE(stmt.step().value()) << e.id;
      EXPECT_EQ(stmt.get<std::string>(0).value(), e.status) << e.id;
      const auto send_at = stmt.get<std::int64_t>(1).value();
      if (e.send_at == -1) {
        EXPECT_GE(send_at, now_secs) << e.id;
      } else {
        EXPECT_EQ(send_at, e.send_at) << e.id;
      }
      const Blob blob = stmt.get<Blob>(2).value();
      auto opened = aead_decrypt(kMaster, std::span<const std::uint8_t, 24>(blob.data(), 24),
                                 std::span(blob).subspan(24), label_bytes("msg-body"));
      ASSERT_TRUE(opened.has_value()) << e.id;
      EXPECT_EQ(std::string(opened->begin(), opened->end()), e.text);
    });
  }
  const auto left = metadata_like(*db, "schedule:%").value();
  std::vector<std::string> keys_left;
  for (const auto& [k, v] : left) keys_left.push_back(k);
  std::sort(keys_left.begin(), keys_left.end());
  EXPECT_EQ(keys_left, (std::vector<std::string>{"schedule:b", "schedule:d"}));
}

TEST(Migration, DeferredWithoutMasterKey) {
  test::TempDir dir;
  auto db = file_at(dir, "15");
  ASSERT_TRUE(metadata_upsert(*db, "schedule:1", R"({"contact_id":"c1"})").has_value());
  ASSERT_TRUE(metadata_upsert(*db, "schedule:2", R"({"contact_id":"c1"})").has_value());
  test::InMemoryKeyStore no_key;
  ASSERT_TRUE(db->migrate(no_key).has_value());
  EXPECT_EQ(version(*db), "15");
  EXPECT_EQ(metadata_like(*db, "schedule:%").value().size(), 2u);
  EXPECT_EQ(backups(dir).size(), 1u);
}

TEST(Migration, PreviewsSealedOnlyWhenText) {
  test::TempDir dir;
  auto db = Database::open(dir / "agent.db", kDbKey).value();
  ASSERT_TRUE(db->execute("INSERT INTO contacts (contact_id, pubkey, mailbox_id, created_at) VALUES ('c1', x'01', 'm', 0)"));
  ASSERT_TRUE(db->execute("INSERT INTO messages (message_id, contact_id, direction, content_type, plaintext_preview, "
                          "created_at) VALUES ('t', 'c1', 'in', 'text', 'hello', 0), ('b', 'c1', 'in', 'text', x'0102', 0)"));

  // Without the key, text previews stop the chain rather than stay unsealed for good.
  test::InMemoryKeyStore no_key;
  auto refused = db->migrate(no_key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), AgentErrorKind::kKeyStore);
  EXPECT_EQ(version(*db), "2");

  test::InMemoryKeyStore keys(kMaster);
  ASSERT_TRUE(db->migrate(keys).has_value());
  db->with_connection([](Connection& c) {
    EXPECT_EQ(c.query_value<std::int64_t>("SELECT COUNT(*) FROM messages WHERE typeof(plaintext_preview) = 'blob'")
                  .value().value(), 2);
    const Blob blob = c.query_value<Blob>("SELECT plaintext_preview FROM messages WHERE message_id = 't'").value().value();
    auto opened = aead_decrypt(kMaster, std::span<const std::uint8_t, 24>(blob.data(), 24), std::span(blob).subspan(24),
                               label_bytes("msg-preview"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "hello");
    EXPECT_EQ(c.query_value<Blob>("SELECT plaintext_preview FROM messages WHERE message_id = 'b'").value().value(),
              (Blob{1, 2}));
  });
}

TEST(Migration, InterruptedStepRerun) {
  // Fail each statement-bearing step once through a trigger, rerun, and compare with a clean run.
  const auto schema_of = [](Database& db) {
    return db.with_connection([](Connection& c) {
      std::string out;
      auto stmt = c.prepare("SELECT name, sql FROM sqlite_master WHERE type != 'trigger' ORDER BY name").value();
      while (stmt.step().value()) out += stmt.get<std::optional<std::string>>(1).value().value_or("") + "\n";
      auto meta = c.prepare("SELECT key || '=' || value FROM metadata ORDER BY key").value();
      while (meta.step().value()) out += meta.get<std::string>(0).value() + "\n";
      return out;
    });
  };
  test::TempDir clean_dir;
  auto clean = file_at(clean_dir, "2");
  test::InMemoryKeyStore keys(kMaster);
  ASSERT_TRUE(clean->migrate(keys).has_value());
  const std::string expected = schema_of(*clean);

  for (int fail_at : {4, 7, 10, 14, 16, 17}) {
    test::TempDir dir;
    auto db = file_at(dir, "2");
    const std::string trigger = fmt::format(
        "CREATE TRIGGER fail_once BEFORE INSERT ON metadata WHEN NEW.key = 'schema_version' AND NEW.value = '{}' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END",
        fail_at);
    ASSERT_TRUE(db->with_connection([&](Connection& c) { return c.exec_batch(trigger); }).has_value());
    auto failed = db->migrate(keys);
    ASSERT_FALSE(failed.has_value()) << fail_at;
    EXPECT_EQ(failed.error().display(), "database: injected") << fail_at;
    EXPECT_EQ(version(*db), std::to_string(fail_at == 4 ? 3 : fail_at == 7 ? 6 : fail_at == 10 ? 9 : fail_at == 14 ? 13 : fail_at - 1));
    ASSERT_TRUE(db->with_connection([](Connection& c) { return c.exec_batch("DROP TRIGGER fail_once"); }).has_value());
    ASSERT_TRUE(db->migrate(keys).has_value()) << fail_at;
    EXPECT_EQ(schema_of(*db), expected) << fail_at;
  }
}

}  // namespace
}  // namespace tavrel::agent
