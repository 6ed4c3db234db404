#pragma once
// Monitor: one mutex and a few queues of suspended coroutines, the building block of the
// clocks, channels, broadcast and cancellation token.
//
// A waiter states its condition as a predicate evaluated under the monitor's mutex when it
// suspends; whoever changes the guarded state does so under the same mutex and then notifies, so
// no wake-up is lost. Waiters resume on their own executors (posted, never inline), which makes the
// monitor usable across threads and across separate io_contexts. A wait honours per-operation
// cancellation: cancelled, it throws operation_aborted and leaves the guarded state untouched.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <type_traits>
#include <vector>
#include <memory>
#include <mutex>

namespace tavrel::base {

namespace asio = boost::asio;

namespace detail {
class WaiterRegistry;
}

class Monitor {
 public:
  using Handler = asio::any_completion_handler<void(boost::system::error_code)>;

  Monitor() : core_(std::make_shared<Core>()) {}

  std::mutex& mutex() const { return core_->mutex; }

  // Suspends until `ready()` holds at suspension time or a notify() on `queue` wakes this waiter.
  // Callers re-check their condition after resuming. Must be called without the mutex held.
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
      core->add_waiter(queue, Handler(std::move(handler)), std::move(executor), slot, check, &ready);
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  }

  // For a caller that already holds the mutex through `lock` and has found its condition false:
  // queues the waiter without evaluating anything and releases the lock, so checking and waiting
  // take the mutex once. Completes like async_wait.
  template <class Token>
  auto async_wait_locked(std::unique_lock<std::mutex>& lock, int queue, Token&& token) const {
    Core* core = core_.get();
    auto initiation = [core, queue, &lock](auto handler) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
      core->add_waiter_locked(lock, queue, Handler(std::move(handler)), std::move(executor), slot);
    };
    return asio::async_initiate<Token, void(boost::system::error_code)>(initiation, token);
  }

  // Wake every waiter / the oldest waiter of `queue`. The mutex must be held.
  void notify_all(int queue) const { core_->notify(queue, SIZE_MAX); }
  void notify_one(int queue) const { core_->notify(queue, 1); }
  // Number of waiters in `queue`. The mutex must be held.
  std::size_t waiting(int queue) const;

 private:
  struct Entry {
    std::uint64_t id;
    int queue;
    Handler handler;
    asio::any_io_executor executor;
    asio::cancellation_slot slot;
  };
  struct Core : std::enable_shared_from_this<Core> {
    mutable std::mutex mutex;
    // A list, never a vector: relocating an Entry would copy its type-erased handler, whose
    // converting constructor wraps a handler in itself.
    std::list<Entry> entries;  // in arrival order
    std::uint64_t next_id = 1;
    // Contexts whose shutdown knows about this core (see WaiterRegistry).
    std::vector<asio::execution_context*> contexts;

    void add_waiter(int queue, Handler handler, asio::any_io_executor executor, asio::cancellation_slot slot,
                    bool (*check)(const void*), const void* predicate);
    void add_waiter_locked(std::unique_lock<std::mutex>& lock, int queue, Handler handler,
                           asio::any_io_executor executor, asio::cancellation_slot slot);
    void notify(int queue, std::size_t count);
    void cancel(std::uint64_t id);
    // Removes the waiters that resume on `context`; the caller destroys them outside the lock.
    std::list<Entry> take_entries_of(asio::execution_context* context);
  };
  friend class detail::WaiterRegistry;
  class Batch;
  // Resumes `woken` (in order) with `ec`: one post per executor, not one per waiter, because a
  // broadcast to many subscribers of one loop would otherwise pay the queue hand-off once each.
  static void complete(std::list<Entry> woken, boost::system::error_code ec);

  std::shared_ptr<Core> core_;
};

// A coroutine woken for an item must not take it once its operation has been cancelled, or the
// item would vanish with the abandoned branch of `||`. Asked right after Monitor::wait returns:
// `if (was_cancelled(co_await asio::this_coro::cancellation_state)) ...`.
inline bool was_cancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace tavrel::base
