#pragma once
// A manual clock that keeps the sleeps asked of it, so that a case moves time only once the code
// under test waits for exactly the sleep the case is about ("a sleep of 120 s is pending"), never
// on guessed real time. Header-only; thread-safe; waits are bounded in real time.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <vector>

#include "base/time.hpp"

namespace tavrel::test {

class WatchedClock final : public base::Clock {
 public:
  base::SteadyTime steady_now() const override { return manual_.steady_now(); }
  base::SystemTime system_now() const override { return manual_.system_now(); }
  boost::asio::awaitable<void> sleep_until(base::SteadyTime deadline) override {
    const std::size_t index = add(deadline);
    try {
      co_await manual_.sleep_until(deadline);
    } catch (...) {
      finish(index);
      throw;
    }
    finish(index);
  }

  // Whether a sleep until now + `d` is pending among the sleeps asked for from the `first`-th on
  // (counting from 1), waiting up to `bound` for one to start. Several waits may share a deadline
  // while the clock stands still; their numbers tell them apart.
  bool sleeping_for(base::Nanos d, std::size_t first = 1, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const base::SteadyTime deadline = steady_now() + d;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      const auto from = sleeps_.begin() + static_cast<std::ptrdiff_t>(std::min(first - 1, sleeps_.size()));
      return std::any_of(from, sleeps_.end(), [&](const Sleep& s) { return s.pending && s.deadline == deadline; });
    });
  }
  void advance(base::Nanos d) { manual_.advance(d); }
  // How many sleeps have been asked for so far.
  std::size_t sleeps_asked() {
    std::lock_guard lock(mutex_);
    return sleeps_.size();
  }

 private:
  struct Sleep {
    base::SteadyTime deadline;
    bool pending;
  };

  std::size_t add(base::SteadyTime deadline) {
    std::lock_guard lock(mutex_);
    sleeps_.push_back({deadline, true});
    changed_.notify_all();
    return sleeps_.size() - 1;
  }
  void finish(std::size_t index) {
    std::lock_guard lock(mutex_);
    sleeps_[index].pending = false;
    changed_.notify_all();
  }

  base::ManualClock manual_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sleep> sleeps_;  // guarded by mutex_
};

}  // namespace tavrel::test
