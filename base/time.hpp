#pragma once
// Time as the rest of the system sees it: Unix seconds and milliseconds, and a Clock interface so
// that every timeout, TTL, back-off and schedule can be driven by a ManualClock in tests.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrel::base {

namespace asio = boost::asio;

using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;
using Nanos = std::chrono::nanoseconds;

// Whole seconds / milliseconds since the Unix epoch; 0 when the time stands before 1970.
std::uint64_t unix_seconds(SystemTime t);
std::uint64_t unix_millis(SystemTime t);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime steady_now() const = 0;
  virtual SystemTime system_now() const = 0;
  // Completes at or after `deadline`. Honours per-operation cancellation: a cancelled sleep throws
  // boost::system::system_error with operation_aborted, so it can stand inside `||`.
  virtual asio::awaitable<void> sleep_until(SteadyTime deadline) = 0;
  // The same sleep, but a cancelled one returns false rather than throwing: for a deadline raced
  // against work that nearly always wins, where unwinding the losing sleep cost more than the
  // work itself. True once the deadline has come.
  virtual asio::awaitable<bool> sleep_until_or_cancelled(SteadyTime deadline);

  asio::awaitable<void> sleep_for(Nanos d);
  std::uint64_t unix_seconds_now() const { return unix_seconds(system_now()); }
  std::uint64_t unix_millis_now() const { return unix_millis(system_now()); }
};

// The real clocks, with sleeps on asio::steady_timer.
class SystemClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;
  asio::awaitable<bool> sleep_until_or_cancelled(SteadyTime deadline) override;
};

// The process-wide real clock.
Clock& system_clock();

// A clock that moves only when a test says so. Sleepers whose deadline has come resume in deadline
// order, each on its own executor; the test then runs its io_context until idle.
// Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime{std::chrono::seconds{1'780'000'000}});
  ~ManualClock() override;

  SteadyTime steady_now() const override;
  SystemTime system_now() const override;
  asio::awaitable<void> sleep_until(SteadyTime deadline) override;
  asio::awaitable<bool> sleep_until_or_cancelled(SteadyTime deadline) override;

  // Moves both clocks forward by `d` and wakes the sleepers that have come due.
  void advance(Nanos d);
  // Sets the wall clock alone (it may step backwards); the steady clock is untouched.
  void set_system(SystemTime t);
  // Number of sleepers currently waiting.
  std::size_t sleepers() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Ticks at first, first + period, first + 2·period, ... on `clock`. A caller that falls behind
// gets the missed ticks back to back; none is skipped and none is shifted.
class Ticker {
 public:
  Ticker(Clock& clock, SteadyTime first, Nanos period) : clock_(clock), next_(first), period_(period) {}
  // Completes when the next tick is due; returns its scheduled time.
  asio::awaitable<SteadyTime> tick();
  SteadyTime next_due() const { return next_; }

 private:
  Clock& clock_;
  SteadyTime next_;
  Nanos period_;
};

}  // namespace tavrel::base
