#include "base/process/exit_watch.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/runtime/monitor.hpp"

namespace tavrel::base {

namespace asio = boost::asio;

struct ExitWatch::State {
  Monitor monitor;
  bool exited = false;  // guarded by monitor.mutex()

  void mark_exited() {
    std::lock_guard lock(monitor.mutex());
    exited = true;
    monitor.notify_all(0);
  }
};

namespace {

bool readable_now(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

// The pidfd's readiness marks the exit. The pending wait's handler owns the descriptor, which thus
// closes once the exit has been seen (or the loop is gone).
Expected<void, int> watch_pidfd(const asio::any_io_executor& executor, pid_t pid,
                                const std::shared_ptr<ExitWatch::State>& state) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return unexpected(errno);
  auto pidfd = std::make_shared<asio::posix::stream_descriptor>(executor, fd);
  pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                    [state, pidfd](const boost::system::error_code& ec) {
                      if (ec != asio::error::operation_aborted) state->mark_exited();
                    });
  // The reactor reports a pidfd's readiness once, edge-triggered: an exit that came before the
  // wait was queued may have spent that report on another thread of the loop. Looking once more
  // now that the wait is queued leaves no gap.
  if (readable_now(fd)) state->mark_exited();
  return {};
}

}  // namespace

ExitWatch::ExitWatch() : state_(std::make_shared<State>()) {}

Expected<std::unique_ptr<ExitWatch>, int> ExitWatch::start(const asio::any_io_executor& executor, pid_t pid,
                                                           Mode mode) {
  std::unique_ptr<ExitWatch> watch(new ExitWatch());
  if (mode == Mode::kPidfd) {
    auto watched = watch_pidfd(executor, pid, watch->state_);
    if (watched) return watch;
    if (watched.error() != ENOSYS) return unexpected(watched.error());
  }
  try {
    // WNOWAIT leaves the child unreaped: its group can still be signalled and its status read.
    watch->thread_ = std::thread([state = watch->state_, pid] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      state->mark_exited();
    });
  } catch (const std::system_error& error) {
    return unexpected(error.code().value());
  }
  return watch;
}

ExitWatch::~ExitWatch() {
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> ExitWatch::exited() const {
  auto state = state_;
  auto exited = state->monitor.wait(0, [&] { return state->exited; });
  co_await std::move(exited);
}

bool ExitWatch::has_exited() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->exited;
}

}  // namespace tavrel::base
