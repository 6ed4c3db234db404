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
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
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

// The handler of a pending receive, held in place when it fits (an executor-bound callback or a
// coroutine's handler does; a larger one is boxed), so re-arming a receive allocates nothing.
template <class... Args>
class StoredHandler {
 public:
  StoredHandler() = default;
  StoredHandler(const StoredHandler&) = delete;
  StoredHandler& operator=(const StoredHandler&) = delete;
  ~StoredHandler() { reset(); }

  explicit operator bool() const { return ops_ != nullptr; }

  template <class Handler>
  void emplace(Handler handler) {
    using Stored = Slot<Handler>;
    reset();
    if constexpr (std::is_same_v<Stored, Handler>) {
      std::construct_at(reinterpret_cast<Stored*>(buffer_), std::move(handler));
    } else {
      std::construct_at(reinterpret_cast<Stored*>(buffer_), std::make_unique<Handler>(std::move(handler)));
    }
    ops_ = &kOps<Handler>;
  }

  // Takes the handler out, so it may store the next one, and calls it. `clear_slot`: its
  // cancellation slot is cleared first.
  void complete(bool clear_slot, Args... args) {
    const Ops* ops = std::exchange(ops_, nullptr);
    ops->complete(buffer_, clear_slot, std::forward<Args>(args)...);
  }

  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(buffer_);
  }

 private:
  static constexpr std::size_t kSize = 96;
  template <class Handler>
  using Slot = std::conditional_t<sizeof(Handler) <= kSize && alignof(Handler) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<Handler>,
                                  Handler, std::unique_ptr<Handler>>;

  struct Ops {
    void (*complete)(unsigned char*, bool, Args...);
    void (*destroy)(unsigned char*) noexcept;
  };

  template <class Handler>
  static Handler& object(unsigned char* buffer) {
    auto* stored = std::launder(reinterpret_cast<Slot<Handler>*>(buffer));
    if constexpr (std::is_same_v<Slot<Handler>, Handler>) return *stored;
    else return **stored;
  }
  template <class Handler>
  static void complete_as(unsigned char* buffer, bool clear_slot, Args... args) {
    Handler handler = std::move(object<Handler>(buffer));
    destroy_as<Handler>(buffer);
    if (clear_slot) boost::asio::get_associated_cancellation_slot(handler).clear();
    std::move(handler)(std::forward<Args>(args)...);
  }
  template <class Handler>
  static void destroy_as(unsigned char* buffer) noexcept {
    std::destroy_at(std::launder(reinterpret_cast<Slot<Handler>*>(buffer)));
  }
  template <class Handler>
  static constexpr Ops kOps{&complete_as<Handler>, &destroy_as<Handler>};

  alignas(std::max_align_t) unsigned char buffer_[kSize];
  const Ops* ops_ = nullptr;
};

}  // namespace detail

// What an offer (BroadcastReceiver::async_receive_offering) did with the item it was shown.
enum class BroadcastOffer {
  kDeclined,  // not taken: the receive completes with the item as usual
  kTaken,     // taken and dealt with: the receive keeps waiting for the next item
  kTakenWake  // taken, but the receiver must finish with it: the receive completes with would_block
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  BroadcastReceiver(const BroadcastReceiver& other) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_), waiter_(std::move(other.waiter_)) {
    if (waiter_) waiter_->receiver_ = this;
  }
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
      waiter_ = std::move(other.waiter_);
      if (waiter_) waiter_->receiver_ = this;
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
  // operation_aborted (cancelled) the item is meaningless and nothing was taken. One receive at a
  // time. A receiver destroyed with its receive pending releases the handler without calling it.
  template <class Token>
  auto async_receive(Token&& token) {
    auto initiation = [this](auto handler) { start_receive(std::move(handler)); };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Expected<T, BroadcastError>)>(
        initiation, token);
  }

  // The offer of async_receive_offering: `take(context, item)` runs on the sending thread, under the
  // ring's lock, for each item that arrives while the receive waits (never for a lagged or closed
  // receiver, which completes as usual). An item it takes costs no copy and no hand-over to the
  // receiver's executor: a follower that can pass the item on at once (a write that does not
  // block) keeps waiting. It must not touch the broadcast. An exception from it counts as a
  // decline.
  struct Offer {
    BroadcastOffer (*take)(void* context, const T& item) = nullptr;
    void* context = nullptr;
  };

  // async_receive, with each item that arrives meanwhile offered first to `offer`. Completes with
  // would_block (the item meaningless) when the offer took an item and asked to be woken.
  template <class Token>
  auto async_receive_offering(Offer offer, Token&& token) {
    auto initiation = [this, offer](auto handler) { start_receive(std::move(handler), offer); };
    return boost::asio::async_initiate<Token, void(boost::system::error_code, Expected<T, BroadcastError>)>(
        initiation, token);
  }

  // Non-waiting form: std::nullopt when nothing new has arrived and senders remain.
  std::optional<Expected<T, BroadcastError>> try_receive() {
    std::lock_guard lock(state_->monitor.mutex());
    return take_locked();
  }

 private:
  using Result = Expected<T, BroadcastError>;

  std::optional<Result> take_locked() {
    auto& s = *state_;
    if (next_ < s.oldest()) {
      const std::uint64_t skipped = s.oldest() - next_;
      next_ = s.oldest();
      return Result(unexpected(BroadcastError{BroadcastError::kLagged, skipped}));
    }
    if (next_ < s.next_seq) {
      T item = s.ring[next_ - s.oldest()];
      ++next_;
      return Result(std::move(item));
    }
    if (s.senders == 0) return Result(unexpected(BroadcastError{BroadcastError::kClosed}));
    return std::nullopt;
  }

  // The pending async_receive, kept by the receiver and re-used by every receive, so a wake-up
  // allocates nothing. The sender hands it the item while it holds the lock (notified), so its
  // resumption delivers without locking again; a cancellation that lands after that puts the
  // receiver's position back, and the item stays for the next receive.
  class ReceiveWaiter final : public Monitor::Waiter {
   public:
    explicit ReceiveWaiter(BroadcastReceiver* receiver) : receiver_(receiver) {}

   private:
    friend class BroadcastReceiver;

    bool notified() override {
      if (offer_.take != nullptr && offered()) return false;
      if (taken_by_offer_) return true;
      const std::uint64_t before = receiver_->next_;
      try {
        pending_ = receiver_->take_locked();
        next_before_ = before;
      } catch (...) {
        // The copy of the item failed: the resumption takes it again and reports the failure.
        receiver_->next_ = before;
        pending_.reset();
      }
      return true;
    }

    // Shows the offer the item the receiver stands at; true when it was taken and the receive
    // keeps waiting.
    bool offered() {
      auto& s = *receiver_->state_;
      const std::uint64_t next = receiver_->next_;
      if (next < s.oldest() || next >= s.next_seq) return false;
      BroadcastOffer outcome = BroadcastOffer::kDeclined;
      try {
        outcome = offer_.take(offer_.context, s.ring[next - s.oldest()]);
      } catch (...) {
        return false;
      }
      if (outcome == BroadcastOffer::kDeclined) return false;
      ++receiver_->next_;
      if (outcome == BroadcastOffer::kTaken) return true;
      taken_by_offer_ = true;
      return false;
    }

    void resume(boost::system::error_code ec) override {
      namespace asio = boost::asio;
      if (orphaned_) {
        // Its receiver is gone: nothing may run.
        drop();
        return;
      }
      const bool connected = cancel_state_.slot().is_connected();
      if (std::exchange(taken_by_offer_, false)) {
        // The item is gone to the offer, cancelled or not: the receiver finishes with it.
        handler_.complete(connected, asio::error::would_block, Result(unexpected(BroadcastError{BroadcastError::kClosed})));
        return;
      }
      if (!ec && connected && cancel_state_.cancelled() != asio::cancellation_type::none) ec = asio::error::operation_aborted;
      if (ec) {
        if (pending_) {
          receiver_->next_ = next_before_;
          pending_.reset();
        }
        handler_.complete(connected, ec, Result(unexpected(BroadcastError{BroadcastError::kClosed})));
        return;
      }
      if (pending_) {
        Result item = std::move(*pending_);
        pending_.reset();
        handler_.complete(connected, boost::system::error_code{}, std::move(item));
        return;
      }
      receiver_->retake();
    }

    void drop() noexcept override {
      pending_.reset();
      taken_by_offer_ = false;
      if (orphaned_) {
        std::unique_ptr<ReceiveWaiter> self(this);  // released by the receiver that is gone
        return;
      }
      handler_.reset();
    }

    BroadcastReceiver* receiver_;
    detail::StoredHandler<boost::system::error_code, Result> handler_;
    boost::asio::cancellation_state cancel_state_;
    std::optional<Result> pending_;  // taken for this receive when a notify picked it
    std::uint64_t next_before_ = 0;  // the receiver's position before `pending_` was taken
    Offer offer_;                    // of the pending receive; none for a plain one
    bool taken_by_offer_ = false;    // the offer took an item and asked for this wake-up
    bool orphaned_ = false;          // the receiver went away while this was about to resume
  };

  // The start of async_receive: deliver what is there, else store the handler in the waiter and
  // wait for the next notify.
  template <class Handler>
  void start_receive(Handler handler, Offer offer = {}) {
    namespace asio = boost::asio;
    const asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
    auto& s = *state_;
    std::unique_lock lock(s.monitor.mutex());
    std::optional<Result> ready = take_locked();
    if (!ready) {
      if (!waiter_) waiter_ = std::make_unique<ReceiveWaiter>(this);
      // The cancellation state follows the caller's slot, so a cancel that lands after the
      // wake-up was posted still finds the item in place.
      auto parent_slot = asio::get_associated_cancellation_slot(handler);
      waiter_->cancel_state_ =
          parent_slot.is_connected() ? asio::cancellation_state(parent_slot) : asio::cancellation_state();
      waiter_->handler_.emplace(std::move(handler));
      waiter_->offer_ = offer;
      s.monitor.wait_locked(lock, 0, *waiter_, executor, waiter_->cancel_state_.slot());
      return;
    }
    lock.unlock();
    // Never inline from the initiation: the handler may start the next receive, and a backlog
    // would recurse.
    asio::post(executor, [handler = std::move(handler), item = std::move(*ready)]() mutable {
      std::move(handler)(boost::system::error_code{}, std::move(item));
    });
  }

  // The waiter resumed with nothing taken for it: take under the lock, or wait again, with its
  // handler still stored. Runs on the handler's executor.
  void retake() {
    auto& s = *state_;
    std::unique_lock lock(s.monitor.mutex());
    std::optional<Result> ready = take_locked();
    if (!ready) {
      s.monitor.wait_locked(lock, 0, *waiter_, waiter_->executor(), waiter_->cancel_state_.slot());
      return;
    }
    lock.unlock();
    waiter_->handler_.complete(waiter_->cancel_state_.slot().is_connected(), boost::system::error_code{},
                               std::move(*ready));
  }

  void release() {
    if (!state_) return;
    std::unique_lock lock(state_->monitor.mutex());
    --state_->receivers;
    if (!waiter_) return;
    if (state_->monitor.withdraw(*waiter_)) {
      // A receive still waiting: it can never complete now, and its handler dies with the waiter.
      lock.unlock();
      waiter_.reset();
      return;
    }
    if (waiter_->handler_) {
      // Woken and about to resume on its loop: that batch frees it instead of touching a receiver
      // that is gone.
      waiter_->orphaned_ = true;
      (void)waiter_.release();
      return;
    }
    lock.unlock();
    waiter_.reset();
  }

  template <class>
  friend class BroadcastSender;
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;
  std::unique_ptr<ReceiveWaiter> waiter_;  // made by the first receive that waits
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

  // A receiver only when the channel has none, decided under the ring's lock, so that of any
  // number of racing callers one at most gets it: the way to allow a single follower.
  std::optional<BroadcastReceiver<T>> try_subscribe_exclusive() const {
    std::lock_guard lock(state_->monitor.mutex());
    if (state_->receivers != 0) return std::nullopt;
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
