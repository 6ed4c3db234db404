/*
 * Checks what a supervised task reports to the log as it starts, finishes or throws, and how its
 * handle tells of the end. supervised() wraps a coroutine body together with a target, a name and
 * a criticality, and spawn_task() runs the result and returns the handle. The log tests start
 * capturing before they spawn, then drive a private io_context until no work is left, so the
 * events are complete when they are read.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/supervise.hpp"

namespace tavrel::base {
namespace {

using log::ScopedCapture;

constexpr const char* kTarget = "tavrel_zizaru::supervisor";

TEST(Supervise, CriticalityTexts) {
  EXPECT_EQ(Criticality::fatal().text(), "Fatal");
  EXPECT_EQ(Criticality::restart().text(), "Restart { window: 60s, cap: 5 }");
  EXPECT_EQ(Criticality::best_effort().text(), "BestEffort");
}

TEST(Supervise, ImmediateBodyLogsStartedThenFinished) {
  ScopedCapture capture("info");
  asio::io_context io;
  int runs = 0;
  // A named lambda: a coroutine made from a temporary lambda would outlive its captures.
  auto body = [&]() -> asio::awaitable<void> {
    ++runs;
    co_return;
  };
  auto handle =
      spawn_task(io.get_executor(), supervised(kTarget, "zizaru_upgrade_check", Criticality::restart(), body()));
  io.run();
  EXPECT_TRUE(handle.is_finished());
  // A Restart body that ends is not run again.
  EXPECT_EQ(runs, 1);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "supervised task started");
  EXPECT_EQ(events[1].message, "supervised task finished");
  for (const auto& e : events) {
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.level, log::Level::kInfo);
    EXPECT_EQ(e.field("task_name"), "zizaru_upgrade_check");
    EXPECT_EQ(e.field("criticality"), "Restart { window: 60s, cap: 5 }");
  }
}

TEST(Supervise, ThrowingBodyLogsErrorAndNoFinish) {
  ScopedCapture capture("info");
  asio::io_context io;
  auto handle = spawn_task(
      io.get_executor(),
      supervised(kTarget, "zizaru_relay_client", Criticality::fatal(),
                 []() -> asio::awaitable<void> {
                   // With the throw alone this would be an ordinary function that throws while the
                   // argument is evaluated. The co_return after it makes it a coroutine, so the
                   // exception rises once the task runs.
                   throw std::runtime_error("relay exploded");
                   co_return;
                 }()),
      "zizaru_relay_client");
  io.run();
  ASSERT_TRUE(handle.is_finished());
  EXPECT_TRUE(handle.exception() != nullptr);
  EXPECT_TRUE(capture.events_with_message("supervised task finished").empty());
  const auto errors = capture.events_with_message("task ended by an uncaught exception");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::kError);
  EXPECT_EQ(errors[0].target, kTarget);
  EXPECT_EQ(errors[0].field("task_name"), "zizaru_relay_client");
  EXPECT_EQ(errors[0].field("error"), "relay exploded");
}

TEST(Supervise, KeptHandleSeesTheEndFromAnotherExecutor) {
  Runtime runtime(2);
  auto handle = runtime.spawn([]() -> asio::awaitable<void> { co_return; }());
  // The handle goes in as a parameter, which lives in the coroutine's own frame, rather than as a
  // capture, which would live in the temporary lambda.
  runtime.block_on([](TaskHandle h) -> asio::awaitable<void> { co_await h.wait(); }(handle));
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(runtime.shutdown(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace tavrel::base
