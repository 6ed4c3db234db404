#pragma once
// Supervision of background tasks: a descriptive class carried into each task's log events, a
// wrapper that logs a task's start and normal end, and the jittered periodic ticker.
//
// The class is only written into log lines: nothing restarts, stops or escalates a task because of
// it, and a task whose body ends stays ended.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace tavrel::base {

struct Criticality {
  enum Kind : std::uint8_t { kFatal, kRestart, kBestEffort };

  Kind kind = kBestEffort;
  std::chrono::seconds window{0};  // kRestart only
  std::uint32_t cap = 0;           // kRestart only

  static Criticality fatal() { return {kFatal}; }
  static Criticality restart(std::chrono::seconds window = std::chrono::seconds(60), std::uint32_t cap = 5) {
    return {kRestart, window, cap};
  }
  static Criticality best_effort() { return {kBestEffort}; }

  // "Fatal", "Restart { window: 60s, cap: 5 }" or "BestEffort".
  std::string text() const;
  bool operator==(const Criticality&) const = default;
};

struct IntervalTask {
  std::string task_name;
  Criticality criticality;
  // [start, end): the first tick is delayed by a uniform draw from it. Absent: no delay.
  std::optional<std::pair<Nanos, Nanos>> jitter;
};

// Logs "supervised task started" under `target`, runs `body`, and logs "supervised task finished"
// when it returns. A body that throws ends the task without the closing event (the exception
// propagates to whoever spawned the task, which logs it).
asio::awaitable<void> supervised(std::string_view target, std::string task_name, Criticality criticality,
                                 asio::awaitable<void> body);

// Draws uniformly from [0, bound); injectable for tests.
using UniformDraw = std::function<std::uint64_t(std::uint64_t bound)>;
std::uint64_t default_uniform_draw(std::uint64_t bound);

inline constexpr const char* kSupervisorTarget = "tavrel_zizaru::supervisor";

// A ticker whose first tick is due now plus a jitter drawn at nanosecond resolution from the
// task's range (zero when absent or empty), then once per `period`. Logs a debug event.
Ticker schedule_interval(const IntervalTask& task, std::chrono::seconds period, Clock& clock = system_clock(),
                         const UniformDraw& draw = default_uniform_draw);

}  // namespace tavrel::base
