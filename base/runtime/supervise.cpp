/*
 * Turns a task's class into text for its log events, brackets a task's body with start and finish
 * events, and builds the ticker of a periodic task with a random first delay.
 */
#include "base/runtime/supervise.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/random.hpp"

namespace tavrel::base {

std::string Criticality::text() const {
  switch (kind) {
    case kFatal:
      return "Fatal";
    case kRestart:
      return fmt::format("Restart {{ window: {}s, cap: {} }}", window.count(), cap);
    case kBestEffort:
      return "BestEffort";
  }
  return "BestEffort";
}

// The coroutine runs nothing until it is awaited, so the text behind `target` must live until
// then.
asio::awaitable<void> supervised(std::string_view target, std::string task_name, Criticality criticality,
                                 asio::awaitable<void> body) {
  // Own copies: the closing event must not depend on anything the body may have released.
  const std::string target_copy(target);
  const std::string class_text = criticality.text();
  log::info(target_copy, "supervised task started", {{"task_name", task_name}, {"criticality", class_text}});
  co_await std::move(body);
  log::info(target_copy, "supervised task finished", {{"task_name", task_name}, {"criticality", class_text}});
}

std::uint64_t default_uniform_draw(std::uint64_t bound) { return random_uniform_u64(bound); }

Ticker schedule_interval(const IntervalTask& task, std::chrono::seconds period, Clock& clock,
                         const UniformDraw& draw) {
  // For the log event only, 60 seconds giving 60000; the ticker takes `period` itself.
  const std::uint64_t period_ms = static_cast<std::uint64_t>(period.count()) * 1000;
  log::debug(kSupervisorTarget, "supervisor: scheduling interval task",
             {{"task_name", task.task_name},
              {"criticality", task.criticality.text()},
              {"period_ms", period_ms},
              {"jittered", task.jitter.has_value()}});
  Nanos jitter{0};
  // An empty or reversed range leaves the jitter at zero, so `draw` never gets a bound of 0.
  if (task.jitter && task.jitter->first < task.jitter->second) {
    const auto span = static_cast<std::uint64_t>((task.jitter->second - task.jitter->first).count());
    // For a range of 2 s to 5 s the bound is 3000000000 ns, and the jitter falls in [2 s, 5 s).
    jitter = task.jitter->first + Nanos(static_cast<Nanos::rep>(draw(span)));
  }
  return Ticker(clock, clock.steady_now() + jitter, period);
}

}  // namespace tavrel::base
