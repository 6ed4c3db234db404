#pragma once
// AsyncMutex: a mutex that a coroutine awaits without blocking its thread, and Guarded<T>, a value
// that is reachable only while holding one.
//
// lock() suspends until the mutex is free and returns a Guard that unlocks when it goes away (on
// any thread). try_lock() never waits. Waiters are woken together and race for the mutex, so a
// cancelled waiter never swallows the wake-up of another. Thread-safe; usable across executors.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime/monitor.hpp"

namespace tavrel::base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    void release() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock() {
    for (;;) {
      if (auto guard = try_lock()) co_return std::move(*guard);
      co_await monitor_.wait(0, [this] { return !locked_; });
      if (was_cancelled(co_await asio::this_coro::cancellation_state)) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  std::optional<Guard> try_lock() {
    std::lock_guard lock(monitor_.mutex());
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

 private:
  void unlock() {
    std::lock_guard lock(monitor_.mutex());
    locked_ = false;
    monitor_.notify_all(0);
  }

  Monitor monitor_;
  bool locked_ = false;  // guarded by monitor_.mutex()
};

// A T behind an AsyncMutex: `auto held = co_await guarded.lock(); held->member...`.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class Guarded;
    Locked(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncMutex::Guard guard_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Locked> lock() {
    AsyncMutex::Guard guard = co_await mutex_.lock();
    co_return Locked(std::move(guard), &value_);
  }
  std::optional<Locked> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return Locked(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace tavrel::base
