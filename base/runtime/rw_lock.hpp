#pragma once
// AsyncRwLock: a read-write lock for coroutines. Holding it across co_await is what it is for;
// a waiting coroutine suspends instead of blocking its thread. A waiting writer holds back new
// readers, so a steady stream of readers cannot starve it. A cancelled wait takes nothing.
// Thread-safe; the lock must outlive its guards.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "base/runtime/monitor.hpp"

namespace tavrel::base {

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_read();
    }

   private:
    AsyncRwLock* lock_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard() { release(); }
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock_write();
    }

   private:
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<ReadGuard> read();
  boost::asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

 private:
  static constexpr int kReaders = 0;
  static constexpr int kWriters = 1;

  void unlock_read();
  void unlock_write();
  bool can_read() const { return !writer_ && waiting_writers_ == 0; }
  bool can_write() const { return !writer_ && readers_ == 0; }

  Monitor monitor_;
  int readers_ = 0;          // guarded by monitor_.mutex()
  bool writer_ = false;      // guarded by monitor_.mutex()
  int waiting_writers_ = 0;  // guarded by monitor_.mutex()
};

}  // namespace tavrel::base
