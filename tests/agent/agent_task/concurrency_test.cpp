// A peer's event and a local transition of the same task at once, on two runtime threads: the
// state machine's decision and its recording are one unit, so a canceled task never re-opens and
// two rounds at the limit never both count.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <chrono>
#include <future>

#include "agent/agent_task/handlers.hpp"
#include "agent/agent_task/inbound.hpp"
#include "agent/agent_task/store.hpp"
#include "agent/agent_task/transitions.hpp"
#include "tests/agent/agent_task/task_core.hpp"

namespace tavrel::agent::agent_task {
namespace concurrency_test {

constexpr auto kBound = std::chrono::seconds(30);  // a hang guard, not a timing rule

// The one peer contact is registered once per test, and its id serves both as a participant of
// each task and as the sender of the racing event.
class TaskConcurrency : public agent_task_support::TaskCore {
 protected:
  TaskConcurrency() : peer_(add_peer("peer")) {}

  // Builds the one state from which both racers may go: input-required lets the responder provide
  // input, which leads back to working, and lets the initiator cancel. The rows are written
  // directly, with no events, so the event list a test reads later holds just what the race itself
  // recorded.
  std::string waiting_task() {
    auto id = locked([&](Connection& c) -> Result<std::string> {
      auto task = insert_agent_task(c, clock_, "k", "t", std::nullopt, std::nullopt, "{}");
      if (!task) return task;
      if (auto p = insert_participant(c, clock_, *task, "self", ParticipantRole::Initiator); !p) return fail(p.error());
      if (auto p = insert_participant(c, clock_, *task, peer_, ParticipantRole::Responder); !p) return fail(p.error());
      if (auto s = set_agent_task_state(c, clock_, *task, AgentTaskState::InputRequired); !s) return fail(s.error());
      return task;
    });
    return id.value();
  }
  // Starts the coroutine on the runtime's own threads and returns at once, which is what lets two
  // of them overlap. The result arrives wrapped in an optional, so callers unwrap twice: once from
  // the future, once from the optional.
  template <class T>
  std::future<std::optional<T>> spawn(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.context(), test::as_optional(std::move(task)), boost::asio::use_future);
  }

  std::string peer_;
};

TEST_F(TaskConcurrency, PeerInputRacingALocalCancelNeverReopensTheTask) {
  int recorded_first = 0;
  // Which side wins is up to the scheduler, so the race is repeated with a new task each time. One
  // round alone would mostly show a single order.
  for (int round = 0; round < 200; ++round) {
    const std::string task = waiting_task();
    const std::string body =
        R"({"tr_agent_task":"v1","event":"task.input_provide","task_id":")" + task + R"(","text":"here"})";
    // The message id changes with the round, so no event can be taken for a replay of an earlier
    // one.
    auto inbound = spawn(apply_event(db(), clock_, peer_, "m" + std::to_string(round), body));
    auto cancel = spawn(transition_task(*core_, task, TaskFsmEvent::Cancel, "task.cancel", {{"reason", "r"}}));
    // Both futures are waited for before either is read, since get() has no time limit and would
    // block for good on a coroutine that hangs.
    ASSERT_EQ(inbound.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(cancel.wait_for(kBound), std::future_status::ready);
    auto applied = std::move(*inbound.get());
    auto canceled = std::move(*cancel.get());
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    ASSERT_TRUE(canceled.has_value()) << canceled.error().display();

    const std::string where = " WHERE task_id = '" + task + "'";
    // Canceled must be the end in both orders. If the inbound side could read input-required, let
    // the cancel go through and then store its own result, the row would read working here.
    ASSERT_EQ(text("SELECT state FROM agent_tasks" + where), "canceled") << "round " << round;
    EXPECT_EQ((*canceled)["state"], "canceled");
    // The peer's event went in before the cancel, or was refused after it.
    const std::string kinds = text("SELECT group_concat(event_kind, ',') FROM (SELECT event_kind FROM "
                                   "agent_task_events" + where + " ORDER BY rowid)");
    // Input first: input-required becomes working, and cancel is still allowed from working, so
    // both events are recorded in that order.
    if (std::holds_alternative<ApplyApplied>(*applied)) {
      EXPECT_EQ(kinds, "task.input_provide,task.cancel");
      ++recorded_first;
    } else {
      // Cancel first: the canceled state refuses the input. The refusal still leaves a row, which
      // is why a second event kind appears after the cancel.
      ASSERT_TRUE(std::holds_alternative<ApplyFsmRejected>(*applied));
      EXPECT_EQ(kinds, "task.cancel,fsm_rejected");
    }
  }
  // Either order is allowed; the count is only shown.
  RecordProperty("input_recorded_before_cancel", recorded_first);
}

// The same race with the cancel entering through the tool handler, so the handler's own steps
// before the transition are part of what overlaps.
TEST_F(TaskConcurrency, PeerInputRacingTheCancelToolNeverReopensTheTask) {
  for (int round = 0; round < 200; ++round) {
    const std::string task = waiting_task();
    const std::string body =
        R"({"tr_agent_task":"v1","event":"task.input_provide","task_id":")" + task + R"(","input":"here"})";
    auto inbound = spawn(apply_event(db(), clock_, peer_, "t" + std::to_string(round), body));
    auto cancel =
        spawn(handle_agent_task_tool(core_, "tavrel_agent_task_cancel", {{"task_id", task}, {"reason", "r"}}));
    ASSERT_EQ(inbound.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(cancel.wait_for(kBound), std::future_status::ready);
    auto applied = std::move(*inbound.get());
    auto canceled = std::move(*cancel.get());
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    ASSERT_TRUE(canceled.has_value()) << canceled.error().display();
    ASSERT_EQ(text("SELECT state FROM agent_tasks WHERE task_id = '" + task + "'"), "canceled") << "round " << round;
    const std::string kinds = text("SELECT group_concat(event_kind, ',') FROM (SELECT event_kind FROM "
                                   "agent_task_events WHERE task_id = '" + task + "' ORDER BY rowid)");
    // Rows are joined in rowid order, the order of insertion. Just two sequences are legal; an
    // input recorded after the cancel would show up as task.cancel,task.input_provide.
    EXPECT_TRUE(kinds == "task.input_provide,task.cancel" || kinds == "task.cancel,fsm_rejected") << kinds;
  }
}

// Both calls are local and start from round 0 with a limit of 1, so each would succeed if it ran
// alone.
TEST_F(TaskConcurrency, TwoRoundsAtOnceUnderALimitOfOneOneWins) {
  for (int round = 0; round < 50; ++round) {
    const std::string task = task_with({{"self", ParticipantRole::Initiator}}, AgentTaskState::Working, 1);
    auto first = spawn(handle_agent_task_tool(core_, "tavrel_agent_task_complete_round", {{"task_id", task}}));
    auto second = spawn(handle_agent_task_tool(core_, "tavrel_agent_task_complete_round", {{"task_id", task}}));
    ASSERT_EQ(first.wait_for(kBound), std::future_status::ready);
    ASSERT_EQ(second.wait_for(kBound), std::future_status::ready);
    const std::array<Result<nlohmann::ordered_json>, 2> results = {std::move(*first.get()), std::move(*second.get())};
    int won = 0;
    // The calls may finish in either order, so the loop counts winners instead of expecting the
    // first call to win.
    for (const auto& result : results) {
      if (result) {
        ++won;
        EXPECT_EQ((*result)["current_round"], 1);
      } else {
        EXPECT_EQ(result.error().display(),
                  "messaging: task '" + task + "' has reached max_rounds=1; call _complete or _cancel");
      }
    }
    // This and the row check catch different failures. If both calls read 0 and both stored 1, the
    // row would look right but two calls would have won; if both added one in turn, the row would
    // hold 2.
    EXPECT_EQ(won, 1) << "round " << round;
    ASSERT_EQ(count("SELECT current_round FROM agent_tasks WHERE task_id = '" + task + "'"), 1);
  }
}

}  // namespace concurrency_test
}  // namespace tavrel::agent::agent_task
