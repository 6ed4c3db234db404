/*
 * Runs the periodic log tasks without real waiting and checks the log events they leave behind. A
 * task is spawned on an event loop that moves only when polled, and its timers follow a clock that
 * moves only when advanced, so a test steps time, polls, then reads a scoped log capture. The
 * capture has to exist before the task starts, or the first events would be missed.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "zizaru/daemon/supervisor.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using base::log::ScopedCapture;

// Lets through two targets at info. Heartbeat lines carry the target log_heartbeat, which is not
// listed here.
constexpr const char* kDefaultFilter = "tavrel_zizaru=info,tavrel_agent=info";

// The heartbeat and keepalive tasks on a loop the test drives and a manual clock.
class Heartbeat : public ::testing::Test {
 protected:
  void start() {
    handle_ = base::spawn_task(
        io_.get_executor(), supervised("zizaru_log_heartbeat", base::Criticality::best_effort(), log_heartbeat(token_, clock_)));
    // Runs the new task up to its first wait, so later advances are measured from the start time.
    io_.poll();
  }
  void advance(std::chrono::seconds d) {
    clock_.advance(d);
    io_.poll();
  }
  static std::vector<std::string> seqs(const ScopedCapture& capture) {
    std::vector<std::string> out;
    for (const auto& e : capture.events_with_message("log_heartbeat")) out.push_back(e.field("seq"));
    return out;
  }

  boost::asio::io_context io_;
  base::ManualClock clock_;
  base::CancellationToken token_;
  base::TaskHandle handle_;
};

TEST_F(Heartbeat, KeepaliveWritesAtOnceThenHourly) {
  ScopedCapture capture(kDefaultFilter);
  base::spawn_task(io_.get_executor(), log_keepalive_task(clock_));
  io_.poll();
  advance(3600s);
  advance(3600s);

  const auto events = capture.events();
  // Stops the test on a wrong count, since the loop below indexes expected by event number and a
  // fourth event would read past its end.
  ASSERT_EQ(events.size(), 3u);
  const std::pair<const char*, const char*> expected[] = {
      {"log-keepalive: 0 ticks since start", "0"},
      {"log-keepalive: 1 ticks since start (3600s elapsed)", "3600"},
      {"log-keepalive: 2 ticks since start (7200s elapsed)", "7200"},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].target, "tavrel_zizaru");
    EXPECT_EQ(events[i].message, expected[i].first);
    EXPECT_EQ(events[i].field("ticks"), std::to_string(i));
    EXPECT_EQ(events[i].field("elapsed_secs"), expected[i].second);
  }
}

TEST_F(Heartbeat, OneLineAMinuteUntilCancelledThenFinished) {
  ScopedCapture capture("info");
  start();
  EXPECT_TRUE(seqs(capture).empty());  // the first tick writes nothing
  for (int i = 0; i < 3; ++i) advance(60s);
  EXPECT_EQ(seqs(capture), (std::vector<std::string>{"1", "2", "3"}));
  for (const auto& e : capture.events_with_message("log_heartbeat")) EXPECT_EQ(e.target, "log_heartbeat");

  token_.cancel();
  io_.poll();
  // Ten more minutes would bring ten more beats if the task were still alive; the count has to
  // stay at 3.
  advance(600s);
  EXPECT_EQ(seqs(capture).size(), 3u);
  ASSERT_TRUE(handle_.is_finished());
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "supervised task finished");
  EXPECT_EQ(events.back().field("task_name"), "zizaru_log_heartbeat");
  EXPECT_EQ(events.back().field("criticality"), "BestEffort");
}

TEST_F(Heartbeat, StallWritesMissedBeatsBackToBack) {
  ScopedCapture capture("info");
  start();
  // One jump of 240 s covers four 60 s periods, and the single poll after it must yield all four
  // numbers, not one merged beat.
  advance(240s);
  EXPECT_EQ(seqs(capture), (std::vector<std::string>{"1", "2", "3", "4"}));
  token_.cancel();
  io_.poll();
}

TEST_F(Heartbeat, DefaultFilterWritesNoHeartbeat) {
  ScopedCapture capture(kDefaultFilter);
  start();
  advance(180s);
  EXPECT_TRUE(seqs(capture).empty());
  // Cancelling and polling once more lets the task end while the loop and clock still exist.
  token_.cancel();
  io_.poll();
}

}  // namespace
}  // namespace tavrel::zizaru
