/*
 * Runs the file transfer service against a real database in a temporary directory, with a watched
 * clock and, where a test needs one, a command queue whose receiving end the test holds. The tests
 * call the service's coroutines through run() and then read the transfers table directly, so they
 * check what was stored as well as what was returned. Playing the P2P event loop by answering,
 * closing or ignoring the queue brings out the connect outcomes. Timeouts pass by advancing the
 * clock, after the service is seen sleeping on it.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "agent/p2p/service.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"

namespace p2p_service_test {

using namespace tavrel;
using namespace tavrel::agent;
using namespace tavrel::agent::p2p;
using namespace std::chrono_literals;

// Has the same name as the class under test, which is why the tests write p2p::P2pService for the
// service. A fatal failure in SetUp keeps the test body from running, so the tests can use db
// without checking it.
class P2pService : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::array<std::uint8_t, 32> key{7};
    auto opened = Database::open(dir / "agent.db", key);
    ASSERT_TRUE(opened) << opened.error().display();
    db = std::move(opened).value();
  }

  // The stream is closed when the function returns, so the content is on disk before the caller
  // passes the path on. A size of 0 still creates the file.
  std::string make_file(const std::string& name, std::size_t size) {
    const auto path = dir / name;
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
    return path.string();
  }
  // Reads one column as text, so numbers compare as strings: a progress of zero comes back as
  // "0.0". The column name is pasted into the SQL and has to be a fixed name from the test, while
  // the ID is bound as a parameter.
  std::string column(const std::string& transfer_id, const std::string& name) {
    return db->with_connection([&](Connection& c) {
      auto value = c.query_value<std::optional<std::string>>(
          "SELECT CAST(" + name + " AS TEXT) FROM transfers WHERE transfer_id = ?1", std::array<SqlValue, 1>{transfer_id});
      return value && *value && **value ? ***value : std::string("<none>");
    });
  }
  std::int64_t row_count() {
    return db->with_connection([](Connection& c) {
      return c.query_value<std::int64_t>("SELECT COUNT(*) FROM transfers").value().value_or(-1);
    });
  }
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::block_on(rt, std::move(task));
  }

  // Members are destroyed in reverse order, so the directory goes last, after the fixture's hold
  // on the database inside it.
  test::TempDir dir;
  std::shared_ptr<Database> db;
  test::WatchedClock clock;
  base::Runtime rt{2};
};

TEST_F(P2pService, InitiateRecordsSizeTypeDigestAndConnectsOnlyForLargeFiles) {
  struct Row {
    std::size_t size;
    const char* type;
    const char* status;
    bool connects;
  };
  // The last two sizes sit on either side of the limit of 256 KiB: 262,143 bytes stay inline,
  // 262,144 go over P2P and ask for a connection.
  const Row rows[] = {{0, "inline", "pending", false},
                      {262'143, "inline", "pending", false},
                      {262'144, "p2p", "connecting", true}};
  auto [commands, received] = base::bounded_channel<P2pCommand>(kP2pCommandQueueCapacity);
  // The test answers the loop's part: every connect succeeds.
  std::atomic<int> connects{0};
  // Stands in for the event loop on its own thread, since run() blocks this one. On leaving the
  // test the jthread asks for a stop and joins, and being declared after the queue and the counter
  // it ends before they are destroyed. Without an answer the service would wait on a clock that
  // nobody advances here.
  std::jthread answering([&received, &connects](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto command = received.try_receive()) {
        if (auto* connect = std::get_if<P2pConnect>(&*command)) {
          EXPECT_EQ(connect->contact_id, "c1");
          // Counted before the reply goes out. The service can return as soon as it has the reply,
          // and the test reads the counter right after that.
          ++connects;
          (void)connect->reply.try_send(Result<void>{});
        }
        continue;
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  p2p::P2pService service(db, commands, clock);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    base::log::ScopedCapture logs("tavrel_agent::p2p::service=info");
    const auto id = run(service.initiate_transfer("c1", make_file("f" + std::to_string(row.size), row.size)));
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(column(*id, "transfer_type"), row.type);
    EXPECT_EQ(column(*id, "status"), row.status);
    EXPECT_EQ(column(*id, "file_size"), std::to_string(row.size));
    EXPECT_EQ(column(*id, "direction"), "outgoing");
    EXPECT_EQ(column(*id, "file_name"), "f" + std::to_string(row.size));
    EXPECT_EQ(column(*id, "progress"), "0.0");
    EXPECT_EQ(column(*id, "mime_type"), "<none>");
    const auto initiated = logs.events_with_message("initiated file transfer");
    ASSERT_EQ(initiated.size(), 1u);
    EXPECT_EQ(initiated[0].field("transfer_type"), row.type);
    EXPECT_TRUE(logs.events_with_message("P2P connect failed, transfer will retry on next connection: ").empty());
    EXPECT_EQ(connects.load(), row.connects ? 1 : 0);
    // Reset per row, so each row's count stands for its own transfer.
    connects = 0;
    if (row.size == 0) {
      // The SHA-256 of zero bytes: an empty file still gets a digest.
      EXPECT_EQ(column(*id, "sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }
  }
  const auto listed = run(service.list_transfers("c1"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 3u);
}

// The digest is computed before the row is inserted, so a path that cannot be read leaves nothing
// behind in the table.
TEST_F(P2pService, PathsThatCannotBeHashedWriteNoRow) {
  p2p::P2pService service(db, clock);
  std::filesystem::create_directory(dir / "a-dir");
  struct Row {
    std::string path;
    std::string error;  // display text, or its start for Io
  };
  const Row rows[] = {{(dir / "missing").string(), "p2p: file not found: " + (dir / "missing").string()},
                      {(dir / "a-dir").string(), "io: "}};
  for (const auto& row : rows) {
    const auto id = run(service.initiate_transfer("c1", row.path));
    ASSERT_FALSE(id) << row.path;
    // rfind with position 0 matches at the start only. The I/O error goes on with text from the
    // system, which differs between platforms, so just its prefix is compared.
    EXPECT_EQ(id.error().display().rfind(row.error, 0), 0u) << id.error().display();
  }
  EXPECT_EQ(row_count(), 0);
}

TEST_F(P2pService, LargeTransferWithoutALoopStaysPendingAndFailedConnectsStillGiveConnecting) {
  // Above the 262,144-byte limit, so all four cases below take the P2P route.
  const std::string file = make_file("big", 300'000);
  {
    p2p::P2pService service(db, clock);
    base::log::ScopedCapture logs("tavrel_agent::p2p::service=warn");
    const auto id = run(service.initiate_transfer("c1", file));
    ASSERT_TRUE(id);
    EXPECT_EQ(column(*id, "status"), "pending");
    EXPECT_EQ(logs.events_with_message("P2P event loop not available — transfer " + *id + " queued for later").size(), 1u);
  }
  // The loop is gone: its queue is closed.
  {
    auto [commands, received] = base::bounded_channel<P2pCommand>(1);
    // A closed queue makes the send fail at once, so no clock is involved. The status still
    // becomes connecting: a failed connect is logged as a warning, and the initiate call succeeds
    // with the transfer's ID.
    received.close();
    p2p::P2pService service(db, commands, clock);
    base::log::ScopedCapture logs("tavrel_agent::p2p::service=warn");
    const auto id = run(service.initiate_transfer("c1", file));
    ASSERT_TRUE(id);
    EXPECT_EQ(column(*id, "status"), "connecting");
    const auto failed =
        logs.events_with_message("P2P connect failed, transfer will retry on next connection: p2p: event loop closed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("transfer_id"), *id);
  }
  // The loop never answers: the wait ends after 10 s on the clock.
  {
    auto [commands, received] = base::bounded_channel<P2pCommand>(1);
    p2p::P2pService service(db, commands, clock);
    base::log::ScopedCapture logs("tavrel_agent::p2p::service=warn");
    // Started on another thread because run() blocks until the service gives up, which needs this
    // thread to move the clock. If an assertion below fails, the future's destructor still waits
    // for that thread.
    auto pending = std::async(std::launch::async, [&] { return run(service.initiate_transfer("c1", file)); });
    // Wait until the service is really asleep before advancing; an advance that came first could
    // pass before the wait had begun. The 50 ms check then shows that real time alone does not end
    // it.
    ASSERT_TRUE(clock.sleeping_for(kTransferConnectWait));
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready);
    clock.advance(kTransferConnectWait);
    // The 20 s are real time and only bound how long a broken build can hang; in the good case the
    // result arrives right after the advance.
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    const auto id = pending.get();
    ASSERT_TRUE(id);
    EXPECT_EQ(column(*id, "status"), "connecting");
    EXPECT_EQ(
        logs.events_with_message("P2P connect failed, transfer will retry on next connection: p2p: connect timed out")
            .size(),
        1u);
  }
  // The loop takes no commands and its queue is full: the wait for room ends after 10 s on the
  // clock too, and the given-up connect is not left in the queue.
  {
    auto [commands, received] = base::bounded_channel<P2pCommand>(1);
    // Fills the single slot, so the service's connect cannot even be queued. The disconnect also
    // serves as a marker for the check at the end.
    ASSERT_EQ(commands.try_send(P2pDisconnect{"someone"}), base::SendStatus::kOk);
    p2p::P2pService service(db, commands, clock);
    base::log::ScopedCapture logs("tavrel_agent::p2p::service=warn");
    auto pending = std::async(std::launch::async, [&] { return run(service.initiate_transfer("c1", file)); });
    const bool waiting_for_room = clock.sleeping_for(kTransferConnectWait, 2);
    // Otherwise the send waits unbounded: a closed queue ends it, so the case fails, not hangs.
    if (!waiting_for_room) received.close();
    ASSERT_TRUE(waiting_for_room);
    EXPECT_NE(pending.wait_for(50ms), std::future_status::ready);
    clock.advance(kTransferConnectWait);
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    const auto id = pending.get();
    ASSERT_TRUE(id);
    EXPECT_EQ(column(*id, "status"), "connecting");
    const auto failed =
        logs.events_with_message("P2P connect failed, transfer will retry on next connection: p2p: connect timed out");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("transfer_id"), *id);
    // The marker must be the only entry. A connect found behind it would have been sent later,
    // after the service had already reported a timeout.
    const auto queued = received.try_receive();
    ASSERT_TRUE(queued);
    EXPECT_TRUE(std::holds_alternative<P2pDisconnect>(*queued));
    EXPECT_FALSE(received.try_receive());
  }
}

TEST_F(P2pService, CancelRefusesFinalStatesAndUnknownIds) {
  p2p::P2pService service(db, clock);
  const auto id = run(service.initiate_transfer("c1", make_file("small", 10)));
  ASSERT_TRUE(id);
  // Inserted directly, to get a completed transfer without running one. completed_at stays NULL,
  // which lets the check further down show that a refused cancel does not touch the row.
  ASSERT_TRUE(db->execute("INSERT INTO transfers (transfer_id, contact_id, direction, file_name, file_size, status, "
                          "created_at) VALUES ('done', 'c1', 'outgoing', 'x', 1, 'completed', 1)"));
  struct Row {
    std::string transfer_id;
    std::string outcome;  // "<ok>" or the error's display text
  };
  // The order matters: the second row cancels the transfer and the third tries the same ID again,
  // so it meets the state the second left behind.
  const Row rows[] = {{"nope", "not found: transfer nope"},
                      {*id, "<ok>"},
                      {*id, "p2p: cannot cancel transfer in state 'cancelled'"},
                      {"done", "p2p: cannot cancel transfer in state 'completed'"}};
  for (const auto& row : rows) {
    const auto cancelled = run(service.cancel_transfer(row.transfer_id));
    EXPECT_EQ(cancelled ? std::string("<ok>") : cancelled.error().display(), row.outcome) << row.transfer_id;
  }
  const auto status = run(service.transfer_status(*id));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, "cancelled");
  EXPECT_FALSE(status->error);
  // The clock moves only when a test advances it, so the time stored by the cancel can be compared
  // exactly.
  EXPECT_EQ(column(*id, "completed_at"), std::to_string(clock.unix_seconds_now()));
  EXPECT_EQ(column("done", "completed_at"), "<none>");
  const auto unknown = run(service.transfer_status("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "not found: transfer nope");
}

TEST_F(P2pService, ListGivesTheHundredNewestOfAllOrOfOneContact) {
  p2p::P2pService service(db, clock);
  // One row more than the limit of 100, with rising times from 1000 to 1100. Even numbers give 51
  // rows and odd ones 50.
  for (int i = 0; i < 101; ++i) {
    const std::string contact = i % 2 == 0 ? "even" : "odd";
    ASSERT_TRUE(db->execute("INSERT INTO transfers (transfer_id, contact_id, direction, file_name, file_size, "
                            "status, progress, created_at) VALUES (?1, ?2, 'outgoing', 'f', 1, 'pending', 0.5, ?3)",
                            {std::string("t") + std::to_string(i), contact, std::int64_t{1000 + i}}));
  }
  const auto all = run(service.list_transfers(std::nullopt));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 100u);
  // Newest first, so the cut falls on the oldest row: t100 leads, t1 closes the list and t0 is
  // left out.
  EXPECT_EQ(all->front().transfer_id, "t100");
  EXPECT_EQ(all->back().transfer_id, "t1");
  EXPECT_EQ(all->front().created_at, 1100);
  EXPECT_DOUBLE_EQ(all->front().progress, 0.5);
  const auto odd = run(service.list_transfers("odd"));
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->size(), 50u);
  for (const auto& record : *odd) EXPECT_EQ(record.contact_id, "odd");
}

}  // namespace p2p_service_test
