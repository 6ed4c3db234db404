#pragma once
// OwnLoop: a loop run by one thread of its own, for a task that waits in turn on one descriptor
// after another and should not cross threads between them. On a loop shared by several threads
// every completed wait wakes a second thread to take over the reactor while the first runs the
// handler: two wake-ups where one does. Here the one thread waits in the reactor itself.
//
// The loop lends itself to the blocking jobs it starts, as a Runtime's does (run_shared_loop), so
// a job's hand-back never reaches a destroyed loop.
//
// How it goes depends on how its task went. A task that ended (run() returned or threw) leaves at
// most completions on their way back: an operation of another loop (a write on a descriptor that
// loop owns, say) whose waiter lived here hands the waiter over and lets go of this loop a moment
// later, from that loop's thread. The loop is left to run out of that work before it is joined;
// stopping at once would free it under that last step. A task its owner abandoned (the owner's
// frame destroyed mid-wait, as when a runtime shuts down) may still be waiting on input that never
// comes: that loop is stopped, and what is queued on it dropped.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/runtime/shared_loop.hpp"

namespace tavrel::base {

class OwnLoop {
 public:
  OwnLoop()
      : context_(std::make_shared<boost::asio::io_context>(1)),  // one thread: no other to wake
        work_(context_->get_executor()),
        thread_([context = context_] { run_shared_loop(context); }) {}
  // Must not run on the loop's own thread, which it joins.
  ~OwnLoop() {
    work_.reset();
    if (!ended_) context_->stop();
    thread_.join();
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  boost::asio::any_io_executor executor() const { return context_->get_executor(); }

  // Runs `task` here; its value or exception comes back on the caller's executor, and the caller's
  // cancellation reaches it. At most one task per loop.
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> task) {
    auto outcome = co_await boost::asio::co_spawn(executor(), std::move(task),
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    ended_ = true;
    if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome));
  }

 private:
  std::shared_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
};

// Runs `task` on a loop of its own, started for it and joined once it has ended; its result or
// exception comes back to the caller's executor. Cancellation of the caller's wait reaches `task`.
template <class T>
boost::asio::awaitable<T> on_own_loop(boost::asio::awaitable<T> task) {
  OwnLoop loop;
  co_return co_await loop.run(std::move(task));
}

}  // namespace tavrel::base
