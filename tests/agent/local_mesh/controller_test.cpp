// The local-mesh controller: the operator flag as stored, and the watcher that follows it every
// 10 seconds on a watched manual clock, against a real encrypted database.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_mesh/controller.hpp"
#include "agent/storage/database.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/watched_clock.hpp"

namespace tavrel {
namespace {

using std::chrono::seconds;

// The tests look captured log events up by this text and the one below, so both must follow the
// controller's wording.
constexpr std::string_view kMeshStarted = "LocalMeshController: watcher task started";
constexpr std::string_view kMeshTransition =
    "LocalMeshController: local_mesh_enabled transitioned (operator flag flip detected via metadata poll)";

// Holds a real database, a controller and a manual clock, but starts no watcher by itself, so a
// test can store a flag or swap the controller before calling start_watcher.
class MeshController : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns only from this helper: a failed write marks the test as failed, but its
  // body runs on. The same holds for the two helpers below.
  void set_flag(const std::string& value) { ASSERT_TRUE(agent::metadata_upsert(*db_, "local_mesh_enabled", value)); }

  // Starts the watcher; returns once it sleeps until its first poll.
  void start_watcher() {
    watcher_ = test::block_on(runtime_, agent::spawn_watcher(controller_, db_, stop_, clock_));
    ASSERT_TRUE(clock_.sleeping_for(seconds(10)));
  }
  // Lets one poll happen and waits until the watcher sleeps towards the next (deadlines are
  // absolute, so only a sleep begun after the advance matches).
  void poll_once() {
    clock_.advance(seconds(10));
    ASSERT_TRUE(clock_.sleeping_for(seconds(10)));
  }

  // Declaration order matters here: the keystore needs the directory, the database needs both, and
  // the controller takes its first value from the database. Destruction runs in reverse, so the
  // task handle and the runtime go before the objects the watcher was given.
  test::TempDir dir_;
  test::WatchedClock clock_;
  std::shared_ptr<agent::KeyStore> keystore_ = test::open_keystore(dir_.path());
  std::shared_ptr<agent::Database> db_ = test::open_database(dir_.path(), *keystore_);
  std::shared_ptr<agent::LocalMeshController> controller_ =
      std::make_shared<agent::LocalMeshController>(agent::is_local_mesh_enabled(*db_));
  base::CancellationToken stop_;
  base::Runtime runtime_{2};
  base::TaskHandle watcher_;
};

TEST_F(MeshController, OnlyTheExactTextTrueEnables) {
  struct Case {
    std::string value;
    bool enabled;
  };
  for (const Case& c : std::vector<Case>{
           {"true", true}, {"True", false}, {"TRUE", false}, {"1", false}, {"true ", false}, {"false", false}}) {
    // Each upsert replaces the same row, so every case is read back from a table holding just its
    // own value.
    set_flag(c.value);
    EXPECT_EQ(agent::is_local_mesh_enabled(*db_), c.enabled) << '"' << c.value << '"';
  }
  // With the row gone, the lookup still succeeds and yields nullopt, which is a different answer
  // from the error further down.
  ASSERT_TRUE(db_->execute("DELETE FROM metadata WHERE key = 'local_mesh_enabled'"));
  {
    base::log::ScopedCapture capture("trace");
    const auto missing = agent::metadata_get(*db_, "local_mesh_enabled");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, std::nullopt);
    EXPECT_FALSE(agent::is_local_mesh_enabled(*db_));
    EXPECT_TRUE(capture.events().empty()) << "a missing row is no event";
  }
  // The literal is a BLOB, so the row exists but its value is not text. The read then fails
  // instead of reporting a missing row, and the flag must still come out as off.
  ASSERT_TRUE(db_->execute("INSERT INTO metadata (key, value) VALUES ('local_mesh_enabled', X'74727565')"));
  const auto blob = agent::metadata_get(*db_, "local_mesh_enabled");
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind(), agent::AgentErrorKind::kDatabase);
  EXPECT_FALSE(agent::is_local_mesh_enabled(*db_)) << "a failed read counts as off";
}

TEST_F(MeshController, WatcherFollowsTheFlagOnePollEveryTenSeconds) {
  base::log::ScopedCapture capture("tavrel_agent::local_mesh::controller=debug");
  start_watcher();
  const auto started = capture.events_with_message(kMeshStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("poll_interval_secs"), "10");
  EXPECT_EQ(started[0].field("initial_enabled"), "false");

  // The controller was built while the flag was off, so only a poll can bring this new value to
  // it.
  set_flag("true");
  std::atomic<int> woken{0};
  // The controller and the counter are passed as parameters, not captured: parameters live in the
  // coroutine frame, while the lambda object is a temporary that is gone after this statement.
  auto waiter = runtime_.spawn([](std::shared_ptr<agent::LocalMeshController> c,
                                  std::atomic<int>& count) -> boost::asio::awaitable<void> {
    co_await c->wait_changed();
    ++count;
  }(controller_, woken));
  // 9 s leave the watcher asleep; the further 1 s reaches its 10 s deadline.
  clock_.advance(seconds(9));
  EXPECT_FALSE(controller_->is_enabled()) << "nothing is read before the first poll, 10 s in";
  clock_.advance(seconds(1));
  // A new 10 s sleep shows that the poll is over, so the flag can be checked without a race.
  ASSERT_TRUE(clock_.sleeping_for(seconds(10)));
  EXPECT_TRUE(controller_->is_enabled());
  // The waiter is a task of its own and may resume after the watcher sleeps again, hence the wait
  // in real time.
  ASSERT_TRUE(testing::eventually([&] { return woken.load() == 1; }, std::chrono::seconds(10)));
  auto transitions = capture.events_with_message(kMeshTransition);
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(transitions[0].field("prev"), "false");
  EXPECT_EQ(transitions[0].field("new"), "true");

  poll_once();  // unchanged
  set_flag("false");
  set_flag("true");
  poll_once();  // changed and changed back in between: unseen
  EXPECT_EQ(capture.events_with_message(kMeshTransition).size(), 1u);
  EXPECT_TRUE(controller_->is_enabled());

  // Any text other than "true" reads as off, so this is the second transition.
  set_flag("off");
  poll_once();
  EXPECT_FALSE(controller_->is_enabled());
  EXPECT_EQ(capture.events_with_message(kMeshTransition).size(), 2u);

  // The clock is not advanced again, so the cancellation itself has to end the watcher's sleep.
  stop_.cancel();
  ASSERT_TRUE(testing::eventually([&] { return watcher_.is_finished(); }, std::chrono::seconds(10)));
  EXPECT_EQ(capture.events_with_message("LocalMeshController: watcher cancelled").size(), 1u);
}

TEST_F(MeshController, BuiltWhileOnAnswersAtOnce) {
  set_flag("true");
  // The fixture built its controller before the flag was stored. The replacement has to come
  // before start_watcher, which hands controller_ to the watcher.
  controller_ = std::make_shared<agent::LocalMeshController>(agent::is_local_mesh_enabled(*db_));
  EXPECT_TRUE(controller_->is_enabled());
  base::log::ScopedCapture capture("tavrel_agent::local_mesh::controller=info");
  start_watcher();
  const auto started = capture.events_with_message(kMeshStarted);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].field("initial_enabled"), "true");
  stop_.cancel();
}

TEST_F(MeshController, AWaitCountsFromTheCountItWasGiven) {
  base::Runtime& runtime = runtime_;
  // No watcher and no database take part: set_enabled is called directly, so every change comes
  // from this test.
  auto controller = std::make_shared<agent::LocalMeshController>(false);
  const std::uint64_t seen = controller->changes();
  controller->set_enabled(true);
  // Given the count from before the change, the wait is over at once: the change is not lost.
  auto stale = boost::asio::co_spawn(runtime.context(), controller->wait_changed(seen), boost::asio::use_future);
  ASSERT_EQ(stale.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A wait that starts after the change waits for the next one.
  auto next = boost::asio::co_spawn(runtime.context(), controller->wait_changed(), boost::asio::use_future);
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The value is already true, so the count stays at seen + 1 and the pending wait goes on.
  controller->set_enabled(true);  // no change, no signal
  EXPECT_EQ(next.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  controller->set_enabled(false);
  EXPECT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Off to on and on to off count one each; the repeated true adds nothing, so the total is 2 and
  // not 3.
  EXPECT_EQ(controller->changes(), seen + 2);
}

}  // namespace
}  // namespace tavrel
