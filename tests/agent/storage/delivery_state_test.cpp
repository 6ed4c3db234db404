/*
 * Drives the delivery-state store against real SQLite files in temporary directories and reads the
 * results back through a separate read-only connection. The cases cover how a check classifies a
 * sender, message id and key, which rows eviction removes, and when an open is refused for lack of
 * a write-ahead log. For the cross-process case the test binary runs itself again: the parent
 * passes the database path in an environment variable and the child prints its outcome for the
 * parent to count.
 */
#include "agent/storage/delivery_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavrel::agent {
namespace {

namespace fs = std::filesystem;

// Set only for child runs; when it is absent the child case skips itself, so an ordinary run of
// the whole binary is unaffected.
constexpr const char* kChildPathVariable = "TAVREL_DELIVERY_TEST_CHILD_PATH";

const std::vector<std::uint8_t> kSenderA(32, 0xaa);
const std::vector<std::uint8_t> kSenderB(32, 0xbb);
const std::vector<std::uint8_t> kMsgId(16, 0x01);

// Filled by position in rows(), so the field order must match the column order of its SELECT.
struct Row {
  std::string key;
  std::int64_t first_processed_at;
  std::int64_t count;
};

// Reads the side file through a second connection, as another process would.
std::vector<Row> rows(const fs::path& path) {
  sqlite3* raw = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value.
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Connection c(raw);
  auto stmt = c.prepare(
      "SELECT delivery_idempotency_key, first_processed_at, receipt_sent_count FROM delivery_state ORDER BY "
      "sender_pubkey, delivery_idempotency_key");
  std::vector<Row> out;
  EXPECT_TRUE(stmt.has_value());
  // A step that fails ends the loop just as the last row does, so a read error shows up as too few
  // rows in the caller's size check.
  while (stmt && stmt->step().value_or(false)) {
    out.push_back({stmt->get<std::string>(0).value(), stmt->get<std::int64_t>(1).value(),
                   stmt->get<std::int64_t>(2).value()});
  }
  return out;
}

TEST(DeliveryState, CheckOutcomesAcrossRepeatsCollisionsAndSenders) {
  test::TempDir dir;
  const fs::path path = dir / "tavrel-agent-state.sqlite";
  auto store = DeliveryStateStore::open_file(path);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  base::Runtime rt(1);
  auto check = [&](const std::vector<std::uint8_t>& sender, const std::string& key, std::int64_t now) {
    auto r = test::block_on(rt, (*store)->check_or_insert(sender, kMsgId, key, now));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    // On an error the default outcome lets the remaining checks run; the failure itself is already
    // recorded by the EXPECT above.
    return r.value_or(DeliveryCheckOutcome{});
  };
  using K = DeliveryCheckKind;
  EXPECT_EQ(check(kSenderA, "k1", 1000), (DeliveryCheckOutcome{K::FirstSeen, {}}));
  EXPECT_EQ(check(kSenderA, "k1", 2000), (DeliveryCheckOutcome{K::TripleMatch, {}}));
  EXPECT_EQ(check(kSenderA, "k1", 3000), (DeliveryCheckOutcome{K::TripleMatch, {}}));
  // Same sender and message id under another key: the outcome carries the key seen earlier, yet a
  // row for "k2" is still inserted, as the row checks below show.
  EXPECT_EQ(check(kSenderA, "k2", 4000), (DeliveryCheckOutcome{K::KeyCollision, "k1"}));
  EXPECT_EQ(check(kSenderB, "k1", 5000), (DeliveryCheckOutcome{K::FirstSeen, {}}));  // sender is part of the key

  const auto all = rows(path);
  // Sorted by sender, then key: A/k1, A/k2, B/k1. The count of 3 for A/k1 is the first sight plus
  // two repeats; the collision did not add to it.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].key, "k1");
  EXPECT_EQ(all[0].first_processed_at, 1000);  // repeats do not move it
  EXPECT_EQ(all[0].count, 3);
  EXPECT_EQ(all[1].key, "k2");
  EXPECT_EQ(all[1].count, 1);
  EXPECT_EQ(all[2].first_processed_at, 5000);
}

TEST(DeliveryState, EvictionIsAtOrBelowTheCutoff) {
  test::TempDir dir;
  auto store = DeliveryStateStore::open_file(dir / "state.sqlite");
  ASSERT_TRUE(store.has_value());
  for (std::int64_t t : {99, 100, 101}) {
    // The time doubles as the fill byte of the id, which gives three distinct triples and lets the
    // end of the test rebuild the id of the row stored at 99.
    const std::vector<std::uint8_t> id(16, static_cast<std::uint8_t>(t));
    ASSERT_TRUE((*store)->check_or_insert_blocking(kSenderA, id, "k", t).has_value());
  }
  base::Runtime rt(1);
  auto evicted = test::block_on(rt, (*store)->evict_expired(100));
  ASSERT_TRUE(evicted.has_value());
  // With a cutoff of 100 the rows at 99 and 100 go and the one at 101 stays.
  EXPECT_EQ(*evicted, 2u);
  EXPECT_EQ(rows(dir / "state.sqlite").size(), 1u);
  // A triple whose row was swept is new again.
  const std::vector<std::uint8_t> id(16, 99);
  EXPECT_EQ((*store)->check_or_insert_blocking(kSenderA, id, "k", 200).value().kind, DeliveryCheckKind::FirstSeen);
}

TEST(DeliveryState, JournalModeAnswers) {
  struct Case {
    const char* mode;
    bool accepted;
  };
  // Letter case does not matter, but the whole word must match: "wal2" is refused although it
  // begins with "wal", and so is an empty answer.
  for (const Case& tc : {Case{"wal", true}, Case{"WAL", true}, Case{"memory", true}, Case{"MEMORY", true},
                         Case{"delete", false}, Case{"", false}, Case{"wal2", false}}) {
    auto r = check_journal_mode(tc.mode);
    EXPECT_EQ(r.has_value(), tc.accepted) << tc.mode;
    if (!tc.accepted) {
      EXPECT_EQ(r.error().display(), std::string("database: PRAGMA journal_mode returned \"") + tc.mode +
                                         "\", expected 'wal' or 'memory'");
    }
  }
}

// A file system without shared memory cannot hold a write-ahead log: SQLite stays in "delete"
// mode, and the open must refuse rather than run without the cross-process coordination.
sqlite3_vfs* g_default_vfs = nullptr;
// Open files keep a pointer to this table, so it must outlive them and cannot be a local of the
// open function.
sqlite3_io_methods g_no_shm_methods{};

// Opens files as the default VFS does, then hides their shared-memory methods (version 1 of the
// I/O methods), as on a file system that cannot map shared memory.
int open_without_shm(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  const int rc = g_default_vfs->xOpen(g_default_vfs, name, file, flags, out_flags);
  // A failed open may leave no method table to copy. The copy is needed because the default VFS's
  // own table is const and shared with its other files.
  if (rc == SQLITE_OK && file->pMethods != nullptr) {
    g_no_shm_methods = *file->pMethods;
    g_no_shm_methods.iVersion = 1;
    file->pMethods = &g_no_shm_methods;
  }
  return rc;
}

TEST(DeliveryState, OpenRefusesWithoutWriteAheadLog) {
  // SQLite keeps the pointer it is given at registration, so the VFS object has to be static. Its
  // initialiser also sets g_default_vfs, which open_without_shm needs before the first open.
  static sqlite3_vfs no_shm = [] {
    g_default_vfs = sqlite3_vfs_find(nullptr);
    sqlite3_vfs copy = *g_default_vfs;
    copy.zName = "tavrel-test-no-shm";
    copy.xOpen = open_without_shm;
    return copy;
  }();
  // The 0 registers it without making it the default, so other cases still open files through the
  // normal VFS; this one selects it by name.
  static const int registered = sqlite3_vfs_register(&no_shm, 0);
  ASSERT_EQ(registered, SQLITE_OK);
  test::TempDir dir;
  auto store = DeliveryStateStore::open_file(dir / "state.sqlite", "tavrel-test-no-shm");
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().display(), "database: PRAGMA journal_mode returned \"delete\", expected 'wal' or 'memory'");
}

TEST(DeliveryState, SidePathRules) {
  // The side file sits beside the main database, and a bare name gives a bare name. A path with no
  // file name, such as "/" or an empty one, gives none even when the flag is true.
  EXPECT_EQ(delivery_state_path_for(fs::path("/d/agent.db"), true), fs::path("/d/tavrel-agent-state.sqlite"));
  EXPECT_EQ(delivery_state_path_for(fs::path("agent.db"), true), fs::path("tavrel-agent-state.sqlite"));
  EXPECT_EQ(delivery_state_path_for(fs::path(":memory:"), false), std::nullopt);
  EXPECT_EQ(delivery_state_path_for(std::nullopt, false), std::nullopt);
  EXPECT_EQ(delivery_state_path_for(fs::path("/"), true), std::nullopt);
  EXPECT_EQ(delivery_state_path_for(fs::path(""), true), std::nullopt);
}

TEST(DeliveryState, BareDatabaseNameOpensInTheWorkingDirectory) {
  test::TempDir dir;
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is restored before the first ASSERT;
  // an early return would otherwise leave later cases in a directory that is about to be removed.
  fs::current_path(dir.path());
  auto store = open_delivery_state(fs::path("agent.db"), true, {}, base::CancellationToken());
  fs::current_path(previous);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(fs::exists(dir / "tavrel-agent-state.sqlite"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tavrel-agent-state.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Child mode: one check of a fixed triple; prints its outcome.
TEST(DeliveryStateChild, CheckOnce) {
  const char* path = std::getenv(kChildPathVariable);
  if (path == nullptr) GTEST_SKIP() << "child mode only";
  auto store = DeliveryStateStore::open_file(path);
  ASSERT_TRUE(store.has_value()) << store.error().display();
  auto r = (*store)->check_or_insert_blocking(kSenderA, kMsgId, "same", 42);
  if (!r) {
    // An error is printed, not asserted, so the child still exits with 0 and the parent can accept
    // it as the losing side of the race.
    std::cout << "OUTCOME error" << std::endl;
  } else {
    // The parent searches for these numbers as text, so reordering the values of DeliveryCheckKind
    // would change what it counts.
    std::cout << "OUTCOME " << static_cast<int>(r->kind) << std::endl;
  }
}

// Two processes checking one triple at once: the primary key lets exactly one insert win; the
// other sees a repeat or fails (which its caller treats as no answer), never a second FirstSeen.
TEST(DeliveryState, RacingProcessesSeeOneFirstSeen) {
  // Each round needs a fresh directory: a triple left from the round before would make both
  // children report a repeat.
  for (int round = 0; round < 3; ++round) {
    test::TempDir dir;
    // The file is opened and closed once before the children start, so that they race on the
    // insert and not on creating the database.
    const fs::path path = dir / "tavrel-agent-state.sqlite";
    { ASSERT_TRUE(DeliveryStateStore::open_file(path).has_value()); }
    // Sized before the threads start, so each one writes its own element and needs no lock.
    std::vector<testing::ChildResult> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, i] {
        testing::ChildOptions options;
        options.extra_env.push_back(std::string(kChildPathVariable) + "=" + path.string());
        // /proc/self/exe starts this same test binary, with the filter narrowing it to the child
        // case.
        results[i] = testing::run_child({"/proc/self/exe", "--gtest_filter=DeliveryStateChild.CheckOnce"}, options);
      });
    }
    for (auto& t : threads) t.join();
    int first_seen = 0;
    for (const auto& r : results) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      if (r.out.find("OUTCOME 0") != std::string::npos) ++first_seen;
      EXPECT_EQ(r.out.find("OUTCOME 2"), std::string::npos) << r.out;
    }
    // Both children use the same triple, so one FirstSeen and a single row must result whichever
    // of them wins.
    EXPECT_EQ(first_seen, 1) << results[0].out << results[1].out;
    ASSERT_EQ(rows(path).size(), 1u);
  }
}

}  // namespace
}  // namespace tavrel::agent
