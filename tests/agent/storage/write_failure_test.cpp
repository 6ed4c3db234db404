// Writes that fail half-way. Root ignores permission bits, so the failure comes from a file-size
// limit: a child process of this binary lowers RLIMIT_FSIZE, ignores SIGXFSZ (so write() returns
// EFBIG instead of killing it), runs one operation and prints its result; the parent then checks
// that nothing was left half-written.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include "agent/storage/database.hpp"
#include "base/time.hpp"
#include "agent/storage/keystore.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/in_memory_keystore.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOpVariable = "TAVREL_WRITE_FAILURE_OP";
constexpr const char* kDirVariable = "TAVREL_WRITE_FAILURE_DIR";
constexpr const char* kLimitVariable = "TAVREL_WRITE_FAILURE_LIMIT";

const std::array<std::uint8_t, 32> kOldKey{1, 1, 1, 1};
const std::array<std::uint8_t, 32> kNewKey{2, 2, 2, 2};
const std::array<std::uint8_t, 32> kDbKey{4, 4, 4};
const std::array<std::uint8_t, 32> kMaster{7, 7, 7};

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

PassphraseDeriver cheap_deriver() {
  return [](std::span<const std::uint8_t> pass, std::span<const std::uint8_t, 32> salt) -> Result<MasterKey> {
    MasterKey out;
    crypto_generichash(out.data(), out.size(), pass.data(), pass.size(), salt.data(), salt.size());
    return out;
  };
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void limit_file_size(rlim_t limit) {
  std::signal(SIGXFSZ, SIG_IGN);
  const struct rlimit rl {limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) {
    std::cout << "RESULT setrlimit failed" << std::endl;
    std::exit(3);
  }
}

void report(const Result<void>& r) {
  std::cout << "RESULT " << (r ? std::string("ok") : "error " + r.error().display()) << std::endl;
}

// Child mode: runs the operation named by the environment under the file-size limit.
TEST(WriteFailureChild, Run) {
  const char* op = std::getenv(kOpVariable);
  if (op == nullptr) GTEST_SKIP() << "child mode only";
  const fs::path dir = std::getenv(kDirVariable);
  const rlim_t limit = std::strtoull(std::getenv(kLimitVariable), nullptr, 10);
  const std::string which = op;
  if (which == "store" || which == "store_if_absent") {
    PassphraseKeyStore store(dir / "master_key.enc", bytes("pass"), cheap_deriver());
    limit_file_size(limit);
    if (which == "store") {
      report(store.store_master_key(kNewKey));
    } else {
      auto created = store.store_master_key_if_absent(kNewKey);
      Result<void> r{};
      if (!created) r = fail(created.error());
      report(r);
    }
  } else if (which == "migrate") {
    auto db = Database::open(dir / "agent.db", kDbKey);
    ASSERT_TRUE(db.has_value()) << db.error().display();
    limit_file_size(limit);  // after the open: only the backup can run into it
    test::InMemoryKeyStore keys(kMaster);
    report((*db)->migrate(keys, base::system_clock()));
  } else {
    FAIL() << "unknown op " << which;
  }
}

std::string run_under_limit(const std::string& op, const fs::path& dir, std::uintmax_t limit) {
  testing::ChildOptions options;
  options.extra_env = {std::string(kOpVariable) + "=" + op, std::string(kDirVariable) + "=" + dir.string(),
                       std::string(kLimitVariable) + "=" + std::to_string(limit)};
  const auto result = testing::run_child({"/proc/self/exe", "--gtest_filter=WriteFailureChild.Run"}, options);
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const auto at = result.out.find("RESULT ");
  if (at == std::string::npos) return "no result: " + result.out + result.err;
  return result.out.substr(at + 7, result.out.find('\n', at) - at - 7);
}

// The key file is the only copy of the master key: a write cut short must leave the previous file
// whole (or, for a first write, no file at all) and no temporary sibling behind.
TEST(KeyFileWriteFailure, OldFileIntactAndNoTemporaryLeft) {
  struct Case {
    const char* op;
    bool existing;
  };
  for (const Case& tc : {Case{"store", true}, Case{"store", false}, Case{"store_if_absent", false}}) {
    SCOPED_TRACE(std::string(tc.op) + (tc.existing ? " over an existing file" : " on an empty directory"));
    test::TempDir dir;
    const fs::path file = dir / "master_key.enc";
    std::string before;
    if (tc.existing) {
      ASSERT_TRUE(PassphraseKeyStore(file, bytes("pass"), cheap_deriver()).store_master_key(kOldKey).has_value());
      before = file_bytes(file);
    }
    // Below the 104 bytes of the file: the write stops part-way with EFBIG.
    EXPECT_EQ(run_under_limit(tc.op, dir.path(), 50), "error io: File too large");
    if (tc.existing) {
      EXPECT_EQ(file_bytes(file), before);
      auto loaded = PassphraseKeyStore(file, bytes("pass"), cheap_deriver()).load_master_key();
      ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
      EXPECT_TRUE(std::equal(loaded->span().begin(), loaded->span().end(), kOldKey.begin()));
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"master_key.enc"});
    } else {
      EXPECT_EQ(names_in(dir.path()), std::set<std::string>{}) << "neither a key file nor a temporary file";
    }
  }

  // The same child with room for the file succeeds: the limit, not the operation, made it fail.
  test::TempDir dir;
  EXPECT_EQ(run_under_limit("store", dir.path(), 1 << 20), "ok");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"master_key.enc"});
}

std::string schema_and_metadata(Database& db) {
  return db.with_connection([](Connection& c) {
    std::string out;
    auto stmt = c.prepare("SELECT type || ' ' || name || ' ' || IFNULL(sql, '') FROM sqlite_master ORDER BY name").value();
    while (stmt.step().value()) out += stmt.get<std::string>(0).value() + "\n";
    auto meta = c.prepare("SELECT key || '=' || value FROM metadata ORDER BY key").value();
    while (meta.step().value()) out += meta.get<std::string>(0).value() + "\n";
    return out;
  });
}

// A file that cannot be backed up is never migrated: the chain stops before its first step.
TEST(Migration, BackupThatCannotBeWrittenChangesNothing) {
  test::TempDir dir;
  const fs::path path = dir / "agent.db";
  std::string before_dump;
  {
    auto db = Database::open(path, kDbKey).value();
    ASSERT_TRUE(metadata_upsert(*db, "schedule:kept", R"({"contact_id":"c1","text":"t"})").has_value());
    before_dump = schema_and_metadata(*db);
  }
  const std::string before_bytes = file_bytes(path);
  const std::uintmax_t size = fs::file_size(path);
  ASSERT_GT(size, 16384u);

  const std::string result = run_under_limit("migrate", dir.path(), size / 2);
  EXPECT_EQ(result.rfind("error database: pre-migration VACUUM INTO failed: ", 0), 0u) << result;
  EXPECT_GT(result.size(), std::string("error database: pre-migration VACUUM INTO failed: ").size())
      << "the SQLite error follows the prefix";

  EXPECT_EQ(file_bytes(path), before_bytes) << "the database file itself is untouched";
  auto db = Database::open(path, kDbKey).value();
  EXPECT_EQ(db->schema_version(), 2);
  EXPECT_EQ(schema_and_metadata(*db), before_dump) << "no step ran";
}

}  // namespace
}  // namespace tavrel::agent
