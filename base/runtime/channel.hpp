#pragma once
// Bounded multi-producer, single-consumer channel (capacity 64 by default).
//
// Senders are copyable; the receiver is move-only. Items arrive in send order. Once every sender is
// gone, receive() yields the buffered items and then std::nullopt. Once the receiver is closed (or
// destroyed), sends fail with kClosed. Usable across threads and separate io_contexts; a plain
// thread can try_send. A receive cancelled (by `||` or a cancellation token) takes no item.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/runtime/monitor.hpp"

namespace tavrel::base {

enum class SendStatus { kOk, kFull, kClosed };

namespace detail {

template <class T>
struct ChannelState {
  static constexpr int kReaders = 0;
  static constexpr int kWriters = 1;

  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  Monitor monitor;
  const std::size_t capacity;
  std::deque<T> buffer;        // guarded by monitor.mutex()
  std::size_t senders = 0;     // guarded by monitor.mutex()
  bool receiver_closed = false;  // guarded by monitor.mutex()

  bool writable() const { return receiver_closed || buffer.size() < capacity; }
  bool readable() const { return !buffer.empty() || senders == 0; }
};

// Passes a wake-up this waiter will not use on to the next waiter of `queue`, then gives up.
[[noreturn]] inline void abandon_wakeup(const Monitor& monitor, int queue) {
  {
    std::lock_guard lock(monitor.mutex());
    monitor.notify_one(queue);
  }
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { detach(); }

  // Waits for room. kClosed when the receiver is gone; the item is then dropped.
  boost::asio::awaitable<SendStatus> send(T item) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->monitor.mutex());
        if (state->receiver_closed) co_return SendStatus::kClosed;
        if (state->buffer.size() < state->capacity) {
          state->buffer.push_back(std::move(item));
          state->monitor.notify_one(detail::ChannelState<T>::kReaders);
          co_return SendStatus::kOk;
        }
      }
      co_await state->monitor.wait(detail::ChannelState<T>::kWriters, [&] { return state->writable(); });
      if (was_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::abandon_wakeup(state->monitor, detail::ChannelState<T>::kWriters);
    }
  }

  SendStatus try_send(T item) {
    std::lock_guard lock(state_->monitor.mutex());
    if (state_->receiver_closed) return SendStatus::kClosed;
    if (state_->buffer.size() >= state_->capacity) return SendStatus::kFull;
    state_->buffer.push_back(std::move(item));
    state_->monitor.notify_one(detail::ChannelState<T>::kReaders);
    return SendStatus::kOk;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->monitor.mutex());
    return state_->receiver_closed;
  }

 private:
  void attach() {
    std::lock_guard lock(state_->monitor.mutex());
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->monitor.mutex());
    if (--state_->senders == 0) state_->monitor.notify_all(detail::ChannelState<T>::kReaders);
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { close(); }

  // The next item, or std::nullopt once every sender is gone and the buffer is drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->monitor.mutex());
        if (!state->buffer.empty()) {
          std::optional<T> item(std::move(state->buffer.front()));
          state->buffer.pop_front();
          state->monitor.notify_one(detail::ChannelState<T>::kWriters);
          co_return item;
        }
        if (state->senders == 0) co_return std::nullopt;
      }
      co_await state->monitor.wait(detail::ChannelState<T>::kReaders, [&] { return state->readable(); });
      if (was_cancelled(co_await boost::asio::this_coro::cancellation_state)) detail::abandon_wakeup(state->monitor, detail::ChannelState<T>::kReaders);
    }
  }

  // Takes an item without waiting.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->monitor.mutex());
    if (state_->buffer.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->buffer.front()));
    state_->buffer.pop_front();
    state_->monitor.notify_one(detail::ChannelState<T>::kWriters);
    return item;
  }

  // Refuses further sends; items already buffered can still be received.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->monitor.mutex());
    state_->receiver_closed = true;
    state_->monitor.notify_all(detail::ChannelState<T>::kWriters);
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity = 64) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace tavrel::base
