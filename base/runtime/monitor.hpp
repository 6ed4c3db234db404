#pragma once
// Monitor: one mutex and a few queues of suspended waiters, the building block of the clocks,
// channels, broadcast and cancellation token.
//
// A waiter states its condition as a predicate evaluated under the monitor's mutex when it
// suspends; whoever changes the guarded state does so under the same mutex and then notifies, so
// no wake-up is lost. Waiters resume on their own executors (posted, never inline), which makes the
// monitor usable across threads and across separate io_contexts. A wait honours per-operation
// cancellation: cancelled, it completes with operation_aborted and leaves the guarded state
// untouched.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrel::base {

namespace asio = boost::asio;

namespace detail {
class WaiterRegistry;
}

class Monitor {
  struct Core;

 public:
  // One suspended wait, linked into the monitor's queue in place: queuing and waking it allocate
  // nothing. A plain wait allocates one per call (with its handler's allocator, recycled per
  // thread); a caller with at most one wait outstanding at a time can keep one and re-use it.
  class Waiter {
   public:
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

   protected:
    Waiter() = default;
    ~Waiter() = default;

    // The executor it resumes on, once queued.
    const asio::any_io_executor& executor() const { return executor_; }

    // Under the monitor's mutex, when a notify picks this waiter (never when it is cancelled): the
    // waiter can take what woke it here, sparing its resumption a second turn of the mutex. False:
    // it has dealt with the notify here and stays queued, so nothing is handed to its executor.
    virtual bool notified() { return true; }
    // On the waiter's executor, after a notify (ec clear) or a cancellation (operation_aborted).
    // The waiter is no longer queued and may queue itself again from inside.
    virtual void resume(boost::system::error_code ec) = 0;
    // The executor's context shut down, or the monitor went away, before the waiter resumed:
    // release what it holds without running it.
    virtual void drop() noexcept = 0;

   private:
    friend class Monitor;
    friend struct Monitor::Core;
    friend class detail::WaiterRegistry;
    Waiter* prev_ = nullptr;  // in the queue
    Waiter* next_ = nullptr;  // in the queue, then in the batch that resumes it
    std::uint64_t id_ = 0;
    int queue_ = 0;
    bool queued_ = false;  // guarded by the monitor's mutex
    asio::any_io_executor executor_;
    asio::execution_context* context_ = nullptr;  // the executor's
    asio::cancellation_slot slot_;
  };

  Monitor() : core_(std::make_shared<Core>()) {}

  std::mutex& mutex() const { return core_->mutex; }

  // Suspends until `ready()` holds at suspension time or a notify() on `queue` wakes this waiter.
  // Callers re-check their condition after resuming. Must be called without the mutex held.
  // A coroutine builds the wait in a statement before the one that awaits it: the predicate is
  // moved into the operation, instead of staying in the coroutine's frame as a temporary of the
  // co_await, a lambda type that g++ reports in a frame once the source is compiled in a batch.
  template <class Ready>
  asio::awaitable<void> wait(int queue, Ready ready) const {
    // Not a coroutine of its own: the awaitable of the operation is handed straight to the caller,
    // which saves a frame on every wait.
    return async_wait(queue, ready, asio::use_awaitable);
  }

  // The same wait for any completion token (a callback bound to an executor, use_awaitable, ...):
  // completes with an error_code, operation_aborted when cancelled. The predicate is evaluated
  // once, inside this call, so references it captures need only outlive the call.
  template <class Ready, class Token>
  auto async_wait(int queue, Ready ready, Token&& token) const {
    // The initiation holds only a plain pointer and the predicate (whose captures are references):
    // g++ 12 may destroy a temporary with a non-trivial destructor twice when it sits in a co_await
    // expression. The caller keeps the monitor alive for the whole wait.
    static_assert(std::is_trivially_destructible_v<Ready>, "wait predicates capture by reference");
    Core* core = core_.get();
    auto initiation = [core, queue, ready](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
      const auto check = [](const void* predicate) { return (*static_cast<const Ready*>(predicate))(); };
      Waiter& waiter = HandlerWaiter<decltype(handler)>::create(std::move(handler));
      core->add_waiter(queue, waiter, executor, slot, check, &ready);
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  }

  // Queues `waiter`, which the caller owns and keeps alive until it resumes or is dropped, for a
  // caller that holds the mutex through `lock` and has found its condition false. Releases the
  // lock, so checking and waiting take the mutex once. `slot`, when connected, cancels the wait.
  void wait_locked(std::unique_lock<std::mutex>& lock, int queue, Waiter& waiter,
                   const asio::any_io_executor& executor, asio::cancellation_slot slot) const {
    core_->add_locked(lock, queue, waiter, executor, slot);
  }

  // Takes a queued `waiter` out of its queue without resuming it; false when it was not queued
  // (idle, or woken and about to resume). The mutex must be held.
  bool withdraw(Waiter& waiter) const;

  // Wake every waiter / the oldest waiter of `queue`. The mutex must be held.
  void notify_all(int queue) const { core_->notify(queue, SIZE_MAX); }
  void notify_one(int queue) const { core_->notify(queue, 1); }
  // Number of waiters in `queue`. The mutex must be held.
  std::size_t waiting(int queue) const;

 private:
  // The waiter of one plain wait: it holds the handler and frees itself when it resumes or drops.
  template <class Handler>
  class HandlerWaiter final : public Waiter {
    using Allocator = typename std::allocator_traits<
        asio::associated_allocator_t<Handler, asio::recycling_allocator<void>>>::template rebind_alloc<HandlerWaiter>;
    using Traits = std::allocator_traits<Allocator>;

   public:
    explicit HandlerWaiter(Handler handler) : handler_(std::move(handler)) {}

    static HandlerWaiter& create(Handler handler) {
      Allocator allocator(asio::get_associated_allocator(handler, asio::recycling_allocator<void>()));
      HandlerWaiter* waiter = Traits::allocate(allocator, 1);
      try {
        Traits::construct(allocator, waiter, std::move(handler));
      } catch (...) {
        Traits::deallocate(allocator, waiter, 1);
        throw;
      }
      return *waiter;
    }

   private:
    void resume(boost::system::error_code ec) override {
      Handler handler = std::move(handler_);
      destroy();
      std::move(handler)(ec);
    }
    void drop() noexcept override { destroy(); }
    void destroy() noexcept {
      Allocator allocator(asio::get_associated_allocator(handler_, asio::recycling_allocator<void>()));
      Traits::destroy(allocator, this);
      Traits::deallocate(allocator, this, 1);
    }

    Handler handler_;
  };

  struct Core : std::enable_shared_from_this<Core> {
    mutable std::mutex mutex;
    // Queued waiters in arrival order, linked through the waiters themselves.
    Waiter* head = nullptr;
    Waiter* tail = nullptr;
    std::uint64_t next_id = 1;
    // Contexts whose shutdown knows about this core (see WaiterRegistry).
    std::vector<asio::execution_context*> contexts;

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core();

    void add_waiter(int queue, Waiter& waiter, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                    bool (*check)(const void*), const void* predicate);
    void add_locked(std::unique_lock<std::mutex>& lock, int queue, Waiter& waiter,
                    const asio::any_io_executor& executor, asio::cancellation_slot slot);
    void unlink(Waiter& waiter) noexcept;
    void notify(int queue, std::size_t count);
    void cancel(std::uint64_t id);
    // Takes out the waiters that resume on `context`, as a chain; the caller drops them outside
    // the lock.
    Waiter* take_waiters_of(asio::execution_context* context);
  };
  friend class detail::WaiterRegistry;
  class Batch;
  // Resumes the chain `woken` (in order) with `ec`: one post per executor, not one per waiter,
  // because a broadcast to many subscribers of one loop would otherwise pay the queue hand-off
  // once each.
  static void complete(Waiter* woken, boost::system::error_code ec);

  std::shared_ptr<Core> core_;
};

// A coroutine woken for an item must not take it once its operation has been cancelled, or the
// item would vanish with the abandoned branch of `||`. Asked right after Monitor::wait returns:
// `if (was_cancelled(co_await asio::this_coro::cancellation_state)) ...`.
inline bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace tavrel::base
