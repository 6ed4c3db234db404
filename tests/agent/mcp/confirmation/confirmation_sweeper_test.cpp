#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "agent/mcp/confirmation/sweeper.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/agent/mcp/confirmation/confirmation_fixture.hpp"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;
using namespace agent::mcp;
using nlohmann::ordered_json;

constexpr std::uint64_t kNow = 1'780'000'000;  // the manual clock's start
constexpr const char* kSwept = "ADR-030 GC swept expired pending confirmations";

// Polls `done` for at most 20 s: a fault shows as a failure, not a hang.
bool eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string row_json(const std::string& tool, std::int64_t created_at) {
  return R"({"id":"x","tool_name":")" + tool + R"(","tool_args":{},"created_at_unix":)" + std::to_string(created_at) +
         "}";
}

class ConfirmationSweeper : public ConfirmationFixture {
 protected:
  void put(const std::string& key, const std::string& value) {
    ASSERT_TRUE(agent::metadata_upsert(*core_->db, key, value));
  }
  bool present(const std::string& key) { return !row(key).empty(); }

  base::Runtime runtime_{2};
};

TEST_F(ConfirmationSweeper, RowsByTheirOwnRules) {
  const std::map<std::string, std::pair<std::string, bool>> rows = {
      {"confirmation:a", {row_json("tavrel_contact_delete", kNow - 119), true}},
      {"confirmation:b", {row_json("tavrel_contact_delete", kNow - 120), false}},
      {"confirmation:c", {row_json("tavrel_nope", kNow - 299), true}},
      {"confirmation:d", {row_json("tavrel_nope", kNow - 300), false}},
      {"confirmation:e", {row_json("tavrel_backup_restore", kNow - 599), true}},
      {"confirmation:f", {row_json("tavrel_contact_delete", kNow + 1000), true}},  // from the future
      {"confirmation:g", {"abc", false}},
      {"confirmation:h", {"42", false}},
      {"confirmation:i", {R"({"tool_name":"tavrel_contact_delete"})", false}},  // no creation time: long expired
      {"confirmation:j", {R"({"created_at_unix":)" + std::to_string(kNow - 299) + "}", true}},  // empty name: 300 s
      // Only the exact prefix is this store's: other rows are never judged.
      {"CONFIRMATION:x", {"abc", true}},
      {"confirmationXx", {"abc", true}},
      {"my-confirmation:y", {"abc", true}},
  };
  for (const auto& [key, row] : rows) put(key, row.first);
  base::log::ScopedCapture capture("tavrel_agent=debug");
  EXPECT_EQ(a_->sweep_pending_confirmations(), 5u);
  for (const auto& [key, row] : rows) EXPECT_EQ(present(key), row.second) << key;
  const auto events = capture.events_with_message(kSwept);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tavrel_agent::mcp::dispatcher");
  EXPECT_EQ(events[0].level, base::log::Level::kDebug);
  EXPECT_EQ(events[0].field("removed"), "5");

  // Nothing left to remove: nothing is logged.
  capture.clear();
  EXPECT_EQ(a_->sweep_pending_confirmations(), 0u);
  EXPECT_TRUE(capture.events_with_message(kSwept).empty());
}

// The map entry is judged on the monotonic clock and the row on the wall clock, in the same sweep.
TEST_F(ConfirmationSweeper, MapEntryAndRowExpireIndependently) {
  const std::string id = id_of(a_->create_pending_confirmation("tavrel_contact_delete", ordered_json::object()));
  clock_.advance(120s);
  clock_.set_system(base::SystemTime{std::chrono::seconds{kNow}});
  EXPECT_EQ(a_->sweep_pending_confirmations(), 1u);  // the entry, not the row
  EXPECT_NE(row_of(id), "");
  EXPECT_TRUE(b_->take_pending_confirmation(id));

  const std::string second = id_of(a_->create_pending_confirmation("tavrel_contact_delete", ordered_json::object()));
  clock_.set_system(base::SystemTime{std::chrono::seconds{kNow + 120}});
  EXPECT_EQ(b_->sweep_pending_confirmations(), 1u);  // the row; b holds no entry
  EXPECT_EQ(row_of(second), "");
  EXPECT_TRUE(a_->load_pending_confirmation(second));  // a's entry still young on its own clock
}

TEST_F(ConfirmationSweeper, DatabaseFailureRemovesNoRow) {
  put("confirmation:old", row_json("tavrel_contact_delete", kNow - 1000));
  put("confirmation:junk", "abc");
  sql("CREATE TRIGGER refuse_delete BEFORE DELETE ON metadata WHEN OLD.key = 'confirmation:old' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  base::log::ScopedCapture capture("debug");
  EXPECT_EQ(a_->sweep_pending_confirmations(), 0u);
  EXPECT_TRUE(present("confirmation:old"));
  EXPECT_TRUE(present("confirmation:junk"));  // rolled back with the rest
  EXPECT_TRUE(capture.events_with_message(kSwept).empty());
  sql("DROP TRIGGER refuse_delete");
  EXPECT_EQ(a_->sweep_pending_confirmations(), 2u);
}

TEST_F(ConfirmationSweeper, WallClockBefore1970KeepsEveryJsonRow) {
  put("confirmation:old", row_json("tavrel_contact_delete", 0));
  put("confirmation:junk", "abc");
  clock_.set_system(base::SystemTime{} - 5s);
  EXPECT_EQ(a_->sweep_pending_confirmations(), 1u);
  EXPECT_TRUE(present("confirmation:old"));
  EXPECT_FALSE(present("confirmation:junk"));
}

// The loop sweeps at once, then on each minute of the clock, and ends promptly on its token.
TEST_F(ConfirmationSweeper, LoopSweepsAtOnceThenEveryMinute) {
  put("confirmation:old", row_json("tavrel_backup_restore", kNow - 600));
  base::log::ScopedCapture capture("tavrel_agent=debug");
  base::CancellationToken stop;
  auto task = runtime_.spawn(confirmation_gc_loop(*a_, stop, clock_));
  ASSERT_TRUE(eventually([&] { return capture.events_with_message(kSwept).size() == 1; }));
  EXPECT_EQ(capture.events_with_message(kSwept)[0].field("removed"), "1");
  EXPECT_FALSE(present("confirmation:old"));

  put("confirmation:next", row_json("tavrel_contact_delete", kNow - 60));
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  clock_.advance(59s);
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  EXPECT_TRUE(present("confirmation:next"));
  clock_.advance(1s);
  ASSERT_TRUE(eventually([&] { return capture.events_with_message(kSwept).size() == 2; }));
  EXPECT_FALSE(present("confirmation:next"));

  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_FALSE(task.exception());
}

// The supervised task over the process's store: its start and end under the agent library's
// supervisor, and no sweep line while nothing expires.
TEST_F(ConfirmationSweeper, SupervisedTaskLogsItsStartAndEnd) {
  base::log::ScopedCapture capture("debug");
  base::CancellationToken stop;
  auto task = spawn_confirmation_gc(runtime_.executor(), core_, stop, clock_);
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  clock_.advance(60s);
  ASSERT_TRUE(eventually([&] { return clock_.sleepers() == 1; }));
  stop.cancel();
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  for (const char* message : {"supervised task started", "supervised task finished"}) {
    const auto events = capture.events_with_message(message);
    ASSERT_EQ(events.size(), 1u) << message;
    EXPECT_EQ(events[0].target, "tavrel_agent::observability::task_supervisor");
    EXPECT_EQ(events[0].field("task_name"), "agent_confirmation_gc");
    EXPECT_EQ(events[0].field("criticality"), "Restart { window: 60s, cap: 5 }");
  }
  EXPECT_TRUE(capture.events_with_message(kSwept).empty());
}

}  // namespace
}  // namespace tavrel::test
