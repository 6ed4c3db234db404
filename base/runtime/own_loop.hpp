#pragma once
// OwnLoop: a loop run by one thread of its own, for a task that waits in turn on one descriptor
// after another and should not cross threads between them. On a loop shared by several threads
// every completed wait wakes a second thread to take over the reactor while the first runs the
// handler: two wake-ups where one does. Here the one thread waits in the reactor itself.
//
// The loop lends itself to the blocking jobs it starts, as a Runtime's does (run_shared_loop), so
// a job's hand-back never reaches a destroyed loop. When the object goes, the loop is left to run
// out of work and then joined: whoever runs work here awaits it before letting go, and what is
// still in flight then is only a completion on its way back. An operation of another loop (a write
// on a descriptor that loop owns, say) whose waiter lives here hands the waiter over first and lets
// go of this loop just after, from that loop's thread: stopping here at once would free the loop
// under that last step.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <thread>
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
    thread_.join();
  }
  OwnLoop(const OwnLoop&) = delete;
  OwnLoop& operator=(const OwnLoop&) = delete;

  boost::asio::any_io_executor executor() const { return context_->get_executor(); }

 private:
  std::shared_ptr<boost::asio::io_context> context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Runs `task` on a loop of its own, started for it and joined once it has ended; its result or
// exception comes back to the caller's executor. Cancellation of the caller's wait reaches `task`.
template <class T>
boost::asio::awaitable<T> on_own_loop(boost::asio::awaitable<T> task) {
  OwnLoop loop;
  co_return co_await boost::asio::co_spawn(loop.executor(), std::move(task), boost::asio::use_awaitable);
}

}  // namespace tavrel::base
