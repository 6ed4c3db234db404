#pragma once
// Broadcast<T>: a bounded ring that every receiver reads in full.
//
// send() returns how many receivers there are (0: nobody listens and the item is dropped). A new
// receiver starts at the next item. A receiver that falls more than `capacity` items behind gets
// BroadcastError{kLagged, n} once, then continues from the oldest retained item. When every sender
// is gone and the receiver has read everything, it gets kClosed. Thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "base/expected.hpp"
#include "base/runtime/monitor.hpp"

namespace tavrel::base {

struct BroadcastError {
  enum Kind { kLagged, kClosed } kind;
  std::uint64_t skipped = 0;  // for kLagged: how many items were lost
  bool operator==(const BroadcastError&) const = default;
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  Monitor monitor;
  const std::size_t capacity;
  std::deque<T> ring;            // guarded by monitor.mutex(); holds items [next_seq - ring.size(), next_seq)
  std::uint64_t next_seq = 0;    // guarded by monitor.mutex()
  std::size_t senders = 0;       // guarded by monitor.mutex()
  std::size_t receivers = 0;     // guarded by monitor.mutex()

  std::uint64_t oldest() const { return next_seq - ring.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  BroadcastReceiver(const BroadcastReceiver& other) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  boost::asio::awaitable<Expected<T, BroadcastError>> receive() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->monitor.mutex());
        if (auto ready = take_locked()) co_return std::move(*ready);
      }
      co_await state->monitor.wait(0, [&] { return next_ < state->next_seq || state->senders == 0; });
      if (was_cancelled(co_await boost::asio::this_coro::cancellation_state)) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
  }

  // The same receive for any completion token, for receivers that are not coroutines (a callback
  // bound to an executor with asio::bind_executor). Completes with (error_code, item); on
  // operation_aborted (cancelled) the item is meaningless and nothing was taken. The receiver must
  // outlive the operation.
  template <class Token>
  auto async_receive(Token&& token) {
    auto initiation = [this](auto handler) { take_or_wait(std::move(handler), boost::asio::cancellation_state(), false); };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Expected<T, BroadcastError>)>(
        initiation, token);
  }

  // Non-waiting form: std::nullopt when nothing new has arrived and senders remain.
  std::optional<Expected<T, BroadcastError>> try_receive() {
    std::lock_guard lock(state_->monitor.mutex());
    return take_locked();
  }

 private:
  std::optional<Expected<T, BroadcastError>> take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest()) {
      const std::uint64_t skipped = s.oldest() - next_;
      next_ = s.oldest();
      return Expected<T, BroadcastError>(unexpected(BroadcastError{BroadcastError::kLagged, skipped}));
    }
    if (next_ < s.next_seq) {
      T item = s.ring[next_ - s.oldest()];
      ++next_;
      return Expected<T, BroadcastError>(std::move(item));
    }
    if (s.senders == 0) return Expected<T, BroadcastError>(unexpected(BroadcastError{BroadcastError::kClosed}));
    return std::nullopt;
  }

  // One step of async_receive: deliver what is there, else wait for the next notify and try
  // again. `resumed`: running as the monitor's wake-up, already on the handler's executor.
  template <class Handler>
  void take_or_wait(Handler handler, boost::asio::cancellation_state cancel_state, bool resumed) {
    namespace asio = boost::asio;
    auto& s = *state_;
    std::unique_lock lock(s.monitor.mutex());
    std::optional<Expected<T, BroadcastError>> ready = take_locked();
    if (!ready) {
      // The cancellation state follows the caller's slot from the first wait on, so a cancel that
      // lands after the wake-up was posted still finds the item in place.
      if (!cancel_state.slot().is_connected()) {
        auto parent_slot = asio::get_associated_cancellation_slot(handler);
        if (parent_slot.is_connected()) cancel_state = asio::cancellation_state(parent_slot);
      }
      s.monitor.async_wait_locked(lock, 0, ReceiveWait<Handler>{this, std::move(handler), cancel_state});
      return;
    }
    lock.unlock();
    if (cancel_state.slot().is_connected()) asio::get_associated_cancellation_slot(handler).clear();
    if (resumed) {
      std::move(handler)(boost::system::error_code{}, std::move(*ready));
      return;
    }
    // Never inline from the initiation: the handler may start the next receive, and a backlog
    // would recurse.
    auto executor = asio::get_associated_executor(handler);
    asio::post(executor, [handler = std::move(handler), item = std::move(*ready)]() mutable {
      std::move(handler)(boost::system::error_code{}, std::move(item));
    });
  }

  // The monitor's wake-up of a pending async_receive. It runs on the receive handler's executor and
  // carries the cancellation slot that the cancellation state forwards to.
  template <class Handler>
  struct ReceiveWait {
    BroadcastReceiver* receiver;
    Handler handler;
    boost::asio::cancellation_state cancel_state;

    using executor_type = boost::asio::associated_executor_t<Handler>;
    executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }
    using cancellation_slot_type = boost::asio::cancellation_slot;
    cancellation_slot_type get_cancellation_slot() const noexcept { return cancel_state.slot(); }

    void operator()(boost::system::error_code ec) {
      namespace asio = boost::asio;
      const bool connected = cancel_state.slot().is_connected();
      if (!ec && connected && cancel_state.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
      if (ec) {
        if (connected) asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec, Expected<T, BroadcastError>(unexpected(BroadcastError{BroadcastError::kClosed})));
        return;
      }
      receiver->take_or_wait(std::move(handler), cancel_state, true);
    }
  };

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->monitor.mutex());
    --state_->receivers;
  }

  template <class>
  friend class BroadcastSender;
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
};

template <class T>
class BroadcastSender {
 public:
  // A channel with no receiver yet.
  static BroadcastSender create(std::size_t capacity) {
    return BroadcastSender(std::make_shared<detail::BroadcastState<T>>(capacity));
  }

  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
  BroadcastSender(BroadcastSender&& other) noexcept : state_(std::move(other.state_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->monitor.mutex());
    if (--state_->senders == 0) state_->monitor.notify_all(0);
  }

  // Returns the number of receivers that will see the item; 0 means it was dropped.
  std::size_t send(T item) const {
    std::lock_guard lock(state_->monitor.mutex());
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    s.ring.push_back(std::move(item));
    if (s.ring.size() > s.capacity) s.ring.pop_front();
    ++s.next_seq;
    s.monitor.notify_all(0);
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(state_->monitor.mutex());
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->next_seq);
  }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->monitor.mutex());
    return state_->receivers;
  }

 private:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->monitor.mutex());
    ++state_->senders;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace tavrel::base
