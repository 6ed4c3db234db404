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
//
// A task may also wait without the loop, blocked in poll(2) on its descriptor on the loop's thread
// (a reactor wait costs a speculative read and an epoll_wait where one poll does). It then polls the
// wake descriptor beside its own and, once that is readable, goes back to waiting through the loop:
// the descriptor becomes readable, and stays so, when the owner abandons the task or cancels its
// wait, the two things that reach the task from outside while it waits for input. Such a task must
// be the only work on the loop while it blocks.

#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/runtime/shared_loop.hpp"
#include "base/unique_fd.hpp"

namespace tavrel::base {

class OwnLoop {
 public:
  // Throws std::system_error when the wake descriptor cannot be made.
  OwnLoop()
      : wake_(make_wake_descriptor()),
        context_(std::make_shared<boost::asio::io_context>(1)),  // one thread: no other to wake
        work_(context_->get_executor()),
        thread_([context = context_] { run_shared_loop(context); }) {}
  // Must not run on the loop's own thread, which it joins.
  ~OwnLoop() {
    work_.reset();
    if (!ended_) {
      wake();
      context_->stop();
    }
    thread_.join();
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  boost::asio::any_io_executor executor() const { return context_->get_executor(); }

  // Readable, for good, once the task must give way to the loop (see above); never read or closed
  // by the task. Valid while the loop lives.
  int wake_descriptor() const { return wake_.get(); }

  // Runs `task` here; its value or exception comes back on the caller's executor, and the caller's
  // cancellation reaches it. At most one task per loop.
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> task) {
    // The caller's cancellation wakes a task blocked in poll before it is passed on: passed on, it
    // is queued on this loop, whose thread that task holds.
    boost::asio::cancellation_signal passed_on;
    const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    boost::asio::cancellation_slot caller = state.slot();
    if (caller.is_connected()) {
      caller.assign([this, &passed_on](boost::asio::cancellation_type type) {
        wake();
        passed_on.emit(type);
      });
    }
    auto outcome = co_await boost::asio::co_spawn(
        executor(), std::move(task),
        boost::asio::bind_cancellation_slot(passed_on.slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (caller.is_connected()) caller.clear();
    ended_ = true;
    if (std::get<0>(outcome)) std::rethrow_exception(std::get<0>(outcome));
    if constexpr (!std::is_void_v<T>) co_return std::move(std::get<1>(outcome));
  }

 private:
  static UniqueFd make_wake_descriptor() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "own loop wake descriptor");
    return fd;
  }
  void wake() const {
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);  // a full counter is readable already
  }

  UniqueFd wake_;  // first made, last closed: the abandoned task's frame goes with context_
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
