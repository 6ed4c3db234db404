// What a plain SQLite sees of the files an agent writes: the encrypted agent.db is not a database
// to it, while the delivery-state side file is an ordinary, readable SQLite file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "agent/storage/database.hpp"
#include "agent/storage/delivery_state.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFixtureDirVariable = "TAVREL_PLAIN_SQLITE_FIXTURE_DIR";
constexpr const char* kSqliteCli = "/usr/bin/sqlite3";

const std::array<std::uint8_t, 32> kDbKey{0x0a, 0xff, 3};

bool make_agent_files(const fs::path& dir) {
  auto db = Database::open(dir / "agent.db", kDbKey);
  if (!db || !metadata_upsert(**db, "plain_sqlite_probe", "visible only under the key")) return false;
  return DeliveryStateStore::open_file(dir / "tavrel-agent-state.sqlite").has_value();
}

// Child mode: writes a fresh agent.db and its side file into the named directory, for the test
// binary that is linked against a plain SQLite and so cannot write them itself.
TEST(PlainSqliteFixture, MakeAgentFiles) {
  const char* dir = std::getenv(kFixtureDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "child mode only";
  ASSERT_TRUE(make_agent_files(dir));
}

// Debian's sqlite3 program: the same check an operator would run by hand.
TEST(PlainSqliteFile, DebianSqliteProgram) {
  if (::access(kSqliteCli, X_OK) != 0) GTEST_SKIP() << kSqliteCli << " is not installed (Debian package sqlite3)";
  test::TempDir dir;
  ASSERT_TRUE(make_agent_files(dir.path()));

  const auto agent_db = testing::run_child({kSqliteCli, (dir / "agent.db").string(), "SELECT count(*) FROM sqlite_master"});
  EXPECT_NE(agent_db.status, 0);
  EXPECT_NE(agent_db.err.find("file is not a database"), std::string::npos) << agent_db.out << agent_db.err;
  EXPECT_EQ(agent_db.out, "");

  const auto side = testing::run_child({kSqliteCli, (dir / "tavrel-agent-state.sqlite").string(), ".schema"});
  EXPECT_EQ(side.status, 0) << side.err;
  EXPECT_NE(side.out.find("CREATE TABLE delivery_state ("), std::string::npos) << side.out;
  EXPECT_NE(side.out.find("idx_delivery_state_first_processed"), std::string::npos) << side.out;
}

}  // namespace
}  // namespace tavrel::agent
