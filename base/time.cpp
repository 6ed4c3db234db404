/*
 * Converts wall-clock times to Unix counts and provides awaitable sleeps on either real timers or
 * a hand-moved clock. Manual sleepers and the calls that move or read that clock meet in one
 * shared state guarded by its monitor's mutex. A sleep registers its deadline there and suspends;
 * advancing the clock notifies the queues that have come due, and the resumed coroutine then drops
 * any entry still left. The ticker sits on top of either clock and keeps its own schedule.
 */
#include "base/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <tuple>

#include "base/runtime/monitor.hpp"

namespace tavrel::base {

std::uint64_t unix_seconds(SystemTime t) {
  const auto since = t.time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge value, so it is cut off first. The cast
  // below truncates: 1.9 s gives 1.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_millis(SystemTime t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

asio::awaitable<void> Clock::sleep_for(Nanos d) { co_await sleep_until(steady_now() + d); }

asio::awaitable<bool> Clock::sleep_until_or_cancelled(SteadyTime deadline) {
  try {
    co_await sleep_until(deadline);
  } catch (const boost::system::system_error& error) {
    // Cancellation alone becomes false; other errors still reach the caller.
    if (error.code() != asio::error::operation_aborted) throw;
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> SystemClock::sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> SystemClock::sleep_until_or_cancelled(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

struct ManualClock::State {
  Monitor monitor;
  SteadyTime steady{std::chrono::hours{24}};  // away from the epoch so that "now - d" stays valid
  SystemTime system;
  // Each sleeper waits on a queue of its own, so that due sleepers can be woken in deadline order.
  std::multimap<SteadyTime, int> sleepers;
  int next_queue = 1;
};

ManualClock::ManualClock(SystemTime system_start) : state_(std::make_shared<State>()) {
  state_->system = system_start;
}

ManualClock::~ManualClock() = default;

SteadyTime ManualClock::steady_now() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->steady;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->system;
}

namespace {

void forget_sleeper(ManualClock::State& state, int queue);

}  // namespace

// Built on the bool form, the reverse of the base class, so both must stay overridden here: the
// base's bool form calls sleep_until and the two would recurse without end.
asio::awaitable<void> ManualClock::sleep_until(SteadyTime deadline) {
  const bool due = co_await sleep_until_or_cancelled(deadline);
  if (!due) throw boost::system::system_error(asio::error::operation_aborted, "sleep_until");
}

asio::awaitable<bool> ManualClock::sleep_until_or_cancelled(SteadyTime deadline) {
  // The coroutine's own reference keeps the state alive if the clock is destroyed during the
  // sleep.
  auto state = state_;
  int queue = 0;
  {
    std::lock_guard lock(state->monitor.mutex());
    // Checked under the same lock that registers the sleeper, so no advance can fall between the
    // two.
    if (state->steady >= deadline) co_return true;
    queue = state->next_queue++;
    state->sleepers.emplace(deadline, queue);
  }
  // A plain try/catch rather than a scope guard: g++ 12 can destroy a local aggregate twice in a
  // coroutine frame.
  boost::system::error_code error;
  try {
    auto due =
        state->monitor.async_wait(queue, [&] { return state->steady >= deadline; }, asio::as_tuple(asio::use_awaitable));
    std::tie(error) = co_await std::move(due);
  } catch (...) {
    forget_sleeper(*state, queue);
    throw;
  }
  forget_sleeper(*state, queue);
  co_return !error;
}

namespace {

// Searches by queue number because several sleepers may share a deadline. Finds nothing when
// advance has already erased the entry; a cancelled sleep still has one to remove.
void forget_sleeper(ManualClock::State& state, int queue) {
  std::lock_guard lock(state.monitor.mutex());
  for (auto it = state.sleepers.begin(); it != state.sleepers.end(); ++it) {
    if (it->second == queue) {
      state.sleepers.erase(it);
      return;
    }
  }
}

}  // namespace

void ManualClock::advance(Nanos d) {
  std::lock_guard lock(state_->monitor.mutex());
  state_->steady += d;
  state_->system += std::chrono::duration_cast<SystemTime::duration>(d);
  // The map is ordered by deadline, so the loop stops at the first one still ahead. With sleepers
  // due in 1 s and 3 s, advancing 2 s wakes the first and leaves the second.
  for (auto it = state_->sleepers.begin(); it != state_->sleepers.end() && it->first <= state_->steady;) {
    state_->monitor.notify_all(it->second);
    it = state_->sleepers.erase(it);
  }
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(state_->monitor.mutex());
  state_->system = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->sleepers.size();
}

asio::awaitable<SteadyTime> Ticker::tick() {
  if (clock_.steady_now() < next_) co_await clock_.sleep_until(next_);
  const SteadyTime due = next_;
  // Steps from the scheduled time, not from now: with next_ at 10 s, a 5 s period and the clock at
  // 22 s, calls return 10, 15 and 20 at once, then wait for 25. A sleep that throws leaves next_
  // unchanged.
  next_ += period_;
  co_return due;
}

}  // namespace tavrel::base
