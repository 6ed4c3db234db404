/*
 * Grants the lock by changing shared state under the monitor's mutex, which is released before
 * each co_await. A woken coroutine tests again under that mutex, since another may have got in
 * first. Guards give the lock back through the unlock methods, which choose whom to wake.
 */
#include "base/runtime/rw_lock.hpp"

namespace tavrel::base {

boost::asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  for (;;) {
    {
      std::lock_guard lock(monitor_.mutex());
      if (can_read()) {
        ++readers_;
        co_return ReadGuard(this);
      }
    }
    auto woken = monitor_.wait(kReaders, [this] { return can_read(); });
    co_await std::move(woken);
  }
}

boost::asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  {
    std::lock_guard lock(monitor_.mutex());
    if (can_write()) {
      writer_ = true;
      co_return WriteGuard(this);
    }
    // Counted under the same lock as the failed test, so can_read() turns false at once for new
    // readers.
    ++waiting_writers_;
  }
  // A try/catch, not a scope guard: g++ 12 can destroy a local object twice in a coroutine frame.
  try {
    for (;;) {
      auto woken = monitor_.wait(kWriters, [this] { return can_write(); });
      co_await std::move(woken);
      std::lock_guard lock(monitor_.mutex());
      if (can_write()) {
        --waiting_writers_;
        writer_ = true;
        break;
      }
    }
  } catch (...) {
    std::lock_guard lock(monitor_.mutex());
    --waiting_writers_;
    // Readers held back only by this writer may go now, and a wake-up meant for it passes on.
    if (waiting_writers_ == 0) monitor_.notify_all(kReaders);
    if (can_write()) monitor_.notify_one(kWriters);
    throw;
  }
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(monitor_.mutex());
  if (!can_read()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(monitor_.mutex());
  if (!can_write()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::unlock_read() {
  std::lock_guard lock(monitor_.mutex());
  // With two readers, the first release leaves 1 and wakes nobody; the second reaches 0 and wakes
  // one writer, as only one could enter.
  if (--readers_ == 0) monitor_.notify_one(kWriters);
}

void AsyncRwLock::unlock_write() {
  std::lock_guard lock(monitor_.mutex());
  writer_ = false;
  // Readers woken while a writer waits would only fail can_read() again.
  if (waiting_writers_ > 0) {
    monitor_.notify_one(kWriters);
  } else {
    monitor_.notify_all(kReaders);
  }
}

}  // namespace tavrel::base
