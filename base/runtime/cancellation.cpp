/*
 * A stop flag shared by token copies: cancel() sets it and wakes queue 0, where both coroutine
 * waits park until it is true.
 */
#include "base/runtime/cancellation.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/monitor.hpp"

namespace tavrel::base {

struct CancellationToken::State {
  Monitor monitor;
  bool cancelled = false;  // guarded by monitor.mutex()
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  std::lock_guard lock(state_->monitor.mutex());
  // Written under the mutex that also covers the waiters' check, so no waiter can miss both the
  // flag and the notify.
  state_->cancelled = true;
  state_->monitor.notify_all(0);
}

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->cancelled;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  // Held by the coroutine frame, so the state outlives a token destroyed during the wait.
  auto state = state_;
  auto cancelled = state->monitor.wait(0, [&] { return state->cancelled; });
  co_await std::move(cancelled);
}

boost::asio::awaitable<bool> CancellationToken::cancelled_or_aborted() const {
  auto state = state_;
  auto cancelled =
      state->monitor.async_wait(0, [&] { return state->cancelled; }, boost::asio::as_tuple(boost::asio::use_awaitable));
  auto [error] = co_await std::move(cancelled);
  // operation_aborted arrives as a value and gives false.
  co_return !error;
}

}  // namespace tavrel::base
