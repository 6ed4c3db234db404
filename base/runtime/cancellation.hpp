#pragma once
// CancellationToken: a shared stop request. Copies share one state; cancel() wakes every waiter on
// every thread at once. The wait honours per-operation cancellation, so it can stand inside `||`.

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace tavrel::base {

class CancellationToken {
 public:
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;
  // Completes once cancel() has been called (at once when it already was).
  boost::asio::awaitable<void> cancelled() const;
  // The same wait, but a wait that is itself cancelled completes with false instead of throwing
  // (true: cancel() was called). For a branch of `||` that loses on nearly every pass of a loop,
  // where an exception per lost branch would cost more than the work the loop waits for.
  boost::asio::awaitable<bool> cancelled_or_aborted() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::base
