// Opening the side file while another process holds its lock: the open waits for the lock (within
// the busy timeout) instead of failing and leaving the agent without delivery-state checks.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "agent/storage/delivery_state.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

TEST(DeliveryStateOpen, WaitsForAnotherConnectionsLock) {
  test::TempDir dir;
  const auto path = dir / "tavrel-agent-state.sqlite";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
  // A rollback-journal file with an exclusive lock: every other connection is refused until it ends.
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  std::thread release([other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
  });
  auto store = DeliveryStateStore::open_file(path);
  release.join();
  ASSERT_TRUE(store.has_value()) << store.error().display();
}

}  // namespace
}  // namespace tavrel::agent
