// The signal wait with real signals raised in this process, and the checkpoint outcomes on a real
// encrypted database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "agent/storage/cipher_check.hpp"
#include "agent/storage/database.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"
#include "zizaru/daemon/shutdown.hpp"

namespace tavrel::zizaru {
namespace {

using base::log::ScopedCapture;
namespace asio = boost::asio;

asio::awaitable<void> wait_then_flag(std::atomic<int>* done) {
  co_await wait_for_shutdown_signal();
  done->fetch_add(1);
}

// Bounded generously: these are hang guards, and a loaded machine can hold the loop's thread back.
constexpr auto kBound = std::chrono::seconds(30);

// True once the loop has run everything queued on it before this call: a wait spawned earlier has
// begun, its listeners are installed and it is the registered waiter.
bool settled(asio::io_context& io) {
  auto reached = std::make_shared<std::promise<void>>();
  auto future = reached->get_future();
  asio::post(io, [reached] { reached->set_value(); });
  return future.wait_for(kBound) == std::future_status::ready;
}

bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kBound;
  while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

// A stop asked for while the daemon is still starting: the listeners are installed, no wait has
// begun, and the signal must neither end the process nor be lost. (First in this file: it needs a
// process in which no wait has had its signal yet, as CTest's one process per case gives.)
TEST(ShutdownSignal, ASignalBeforeAnyWaitIsKeptForTheFirstWait) {
  ScopedCapture capture("tavrel_zizaru=debug");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  install_shutdown_signals(io.get_executor());
  ASSERT_TRUE(settled(io));
  std::raise(SIGTERM);
  // The signal reaches the listener with no wait to give it to.
  ASSERT_TRUE(eventually([&] { return !capture.events_with_message("signal kept for the first shutdown wait").empty(); }));
  std::atomic<int> done{0};
  base::spawn_task(io.get_executor(), wait_then_flag(&done));
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_EQ(capture.events_with_message("received SIGTERM").size(), 1u);
  EXPECT_TRUE(capture.events_with_message("signal ignored: shutdown already under way").empty());
  work.reset();
  io.stop();
  runner.join();
}

TEST(ShutdownSignal, EachWaitTakesOneSignalAndLaterSignalsAreSwallowed) {
  ScopedCapture capture("tavrel_zizaru=debug");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::atomic<int> done{0};
  base::spawn_task(io.get_executor(), wait_then_flag(&done));
  ASSERT_TRUE(settled(io));
  std::raise(SIGTERM);
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
  ASSERT_EQ(capture.events_with_message("received SIGTERM").size(), 1u);
  EXPECT_EQ(capture.events_with_message("received SIGTERM")[0].target, "tavrel_zizaru::shutdown");

  // Nobody waits now: the process survives and the signal is only noted.
  std::raise(SIGTERM);
  std::raise(SIGINT);
  const char* ignored = "signal ignored: shutdown already under way";
  EXPECT_TRUE(eventually([&] { return capture.events_with_message(ignored).size() == 2; }));

  // A later wait is not fired by those swallowed signals, only by a new one.
  base::spawn_task(io.get_executor(), wait_then_flag(&done));
  ASSERT_TRUE(settled(io));
  EXPECT_EQ(done.load(), 1);
  std::raise(SIGINT);
  EXPECT_TRUE(eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(capture.events_with_message("received Ctrl+C").size(), 1u);
  work.reset();
  io.stop();
  runner.join();
}

std::shared_ptr<agent::Database> open_db(const std::filesystem::path& path, std::array<std::uint8_t, 32>& key) {
  key.fill(3);
  auto db = agent::Database::open(path, key);
  EXPECT_TRUE(db) << (db ? "" : db.error().display());
  return db ? *db : nullptr;
}

TEST(Checkpoint, CompletesAndTruncatesTheLog) {
  test::TempDir dir;
  std::array<std::uint8_t, 32> key{};
  auto db = open_db(dir.path() / "agent.db", key);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));
  ScopedCapture capture("tavrel_zizaru=info");
  checkpoint_wal(*db);
  const auto events = capture.events_with_message("WAL checkpoint completed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("log"), "0");
  EXPECT_EQ(events[0].field("checkpointed"), "0");
  EXPECT_EQ(std::filesystem::file_size(dir.path() / "agent.db-wal"), 0u);
}

// Waits out the 5 s busy timeout against a reader that holds its snapshot.
TEST(Checkpoint, BlockedByAReaderHoldingATransaction) {
  test::TempDir dir;
  std::array<std::uint8_t, 32> key{};
  auto db = open_db(dir.path() / "agent.db", key);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (1)"));

  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "agent.db").c_str(), &reader), SQLITE_OK);
  ASSERT_FALSE(agent::key_and_verify_cipher(reader, key));
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(db->execute("INSERT INTO t VALUES (2)"));  // a frame the reader's snapshot predates

  ScopedCapture capture("tavrel_zizaru=info");
  checkpoint_wal(*db);
  const auto events = capture.events_with_message("WAL checkpoint was blocked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("busy"), "1");
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  sqlite3_exec(reader, "COMMIT;", nullptr, nullptr, nullptr);
  sqlite3_close(reader);
}

}  // namespace
}  // namespace tavrel::zizaru
