#pragma once
// ExitWatch: notices that a child process has exited, without reaping it, so that its group can
// still be signalled and its status read afterwards by waitpid.
//
// Through a pidfd registered with the executor's reactor; where the kernel lacks pidfd_open, on a
// thread of its own blocked in waitid (never a thread of the blocking pool). Waits may come from
// any thread and honour per-operation cancellation.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <memory>
#include <thread>

#include "base/expected.hpp"

namespace tavrel::base {

class ExitWatch {
 public:
  enum class Mode {
    kPidfd,   // a pidfd, falling back to the thread when the kernel has no pidfd_open
    kThread,  // the thread alone
  };

  // Starts watching `pid`, a child of this process not yet reaped. Fails with the errno of the
  // pidfd (other than ENOSYS) or of the thread's start.
  static Expected<std::unique_ptr<ExitWatch>, int> start(const boost::asio::any_io_executor& executor, pid_t pid,
                                                        Mode mode = Mode::kPidfd);
  // Precondition: the process has exited, or been sent SIGKILL; a watching thread is joined.
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Completes once the process has exited (at once when it already has).
  boost::asio::awaitable<void> exited() const;
  bool has_exited() const;

  struct State;

 private:
  ExitWatch();

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace tavrel::base
