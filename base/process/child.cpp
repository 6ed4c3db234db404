#include "base/process/child.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <memory>
#include <variant>

#include "base/process/exit_watch.hpp"
#include "base/process/spawn.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/strand.hpp"

namespace tavrel::base {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using Descriptor = asio::posix::stream_descriptor;

// How long the pipes are still read once the child has exited: what it wrote before its end is
// in them already, and whatever still holds them open is not waited for.
constexpr auto kReadAfterExit = 100ms;
constexpr std::size_t kReadChunk = 64 * 1024;
// The last look into a pipe after the reading ended takes what it holds, and no more than a
// pipe can hold: a writer that goes on must not keep the caller.
constexpr std::size_t kSweepLimit = 1024 * 1024;

// The child from its spawn to its reaping. Destroyed unreaped (a failure or a cancellation), it
// kills the child's group and reaps the child before returning.
class RunningChild {
 public:
  RunningChild(pid_t pid, std::unique_ptr<ExitWatch> watch) : pid_(pid), watch_(std::move(watch)) {}
  ~RunningChild() {
    if (reaped_) return;
    signal_group(SIGKILL);
    watch_.reset();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  const ExitWatch& watch() const { return *watch_; }
  // Only before the reaping: until then the child's id cannot name another process or group.
  void signal_group(int signal) const { ::kill(-pid_, signal); }

  // Once the watch has seen the exit: reads how the child ended.
  void reap_into(ChildResult& result) {
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (reaped != pid_) return;  // reaped elsewhere (SIGCHLD ignored): how it ended is lost
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }

 private:
  const pid_t pid_;
  std::unique_ptr<ExitWatch> watch_;
  bool reaped_ = false;
};

// The parent's ends of the child's standard streams on the loop; closed where not piped.
struct Streams {
  Descriptor in;
  Descriptor out;
  Descriptor err;
};

Descriptor adopt(const asio::any_io_executor& executor, UniqueFd fd) {
  Descriptor descriptor(executor);
  if (fd) descriptor.assign(fd.release());
  return descriptor;
}

void keep(CapturedOutput& into, std::size_t cap, const char* data, std::size_t n) {
  const std::size_t room = cap - std::min(cap, into.bytes.size());
  const std::size_t kept = std::min(room, n);
  into.bytes.append(data, kept);
  into.dropped += n - kept;
}

asio::awaitable<void> drain(Descriptor& from, std::size_t cap, CapturedOutput& into) {
  if (!from.is_open()) co_return;
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    keep(into, cap, buffer.data(), n);
    if (ec) co_return;  // the end of the stream, or the reading was cut
  }
}

// Takes what a pipe holds right now, without waiting (its descriptor is non-blocking).
void sweep(Descriptor& from, std::size_t cap, CapturedOutput& into) {
  if (!from.is_open()) return;
  std::array<char, 16 * 1024> buffer;
  for (std::size_t taken = 0; taken < kSweepLimit;) {
    const ssize_t n = ::read(from.native_handle(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keep(into, cap, buffer.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
}

// Writes the given input, then closes the pipe so that the child reads its end. A child that stops
// reading makes the write fail (EPIPE): what it left unread is its own affair.
asio::awaitable<void> feed(Descriptor& to, const std::optional<std::string>& bytes) {
  if (!to.is_open()) co_return;
  (void)co_await asio::async_write(to, asio::buffer(*bytes), asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ignored;
  to.close(ignored);
}

asio::awaitable<void> read_window_after_exit(const ExitWatch& watch) {
  co_await watch.exited();
  asio::steady_timer window(co_await asio::this_coro::executor, kReadAfterExit);
  co_await window.async_wait(asio::use_awaitable);
}

// The awaits below take named locals: g++ 12 may destroy a temporary of a co_await expression twice.
asio::awaitable<void> exchange(Streams& streams, const ChildSpec& spec, ChildResult& result, const ExitWatch& watch) {
  auto streams_end = feed(streams.in, spec.stdin_bytes) && drain(streams.out, spec.stdout_spec.cap, result.out) &&
                     drain(streams.err, spec.stderr_spec.cap, result.err);
  auto race = std::move(streams_end) || read_window_after_exit(watch);
  co_await std::move(race);
}

// The sleep that loses the race ends without an exception: a throw on every run of a child, unwound
// through the frames of the race, costs tens of microseconds on the run's way back to its caller.
asio::awaitable<bool> exits_before(const ExitWatch& watch, Clock& clock, SteadyTime deadline) {
  auto race = watch.exited() || clock.sleep_until_or_cancelled(deadline);
  const auto first = co_await std::move(race);
  if (first.index() == 0) co_return true;
  // A sleep that ended early was cancelled with the caller: the run ends as the cancellation.
  if (!std::get<1>(first)) throw boost::system::system_error(asio::error::operation_aborted, "run_child");
  co_return false;
}

// Waits for the child's exit, ending its group at the time limit.
asio::awaitable<void> await_exit(const ChildSpec& spec, Clock& clock, SteadyTime started, const RunningChild& child,
                                 ChildResult& result) {
  const ExitWatch& watch = child.watch();
  if (spec.time_limit && !co_await exits_before(watch, clock, started + *spec.time_limit)) {
    result.timed_out = true;
    child.signal_group(SIGTERM);
    const bool ended_in_grace =
        spec.kill_grace > Nanos::zero() && co_await exits_before(watch, clock, clock.steady_now() + spec.kill_grace);
    if (!ended_in_grace) child.signal_group(SIGKILL);
  }
  // Once the race has seen the exit, a second wait would only hand the run to the loop once more.
  if (!watch.has_exited()) co_await watch.exited();
}

asio::awaitable<ChildOutcome> run_here(ChildSpec spec, Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  const SteadyTime started = clock.steady_now();
  auto launched = detail::launch_child(spec);
  if (!launched) co_return unexpected(std::move(launched).error());
  auto watch = ExitWatch::start(executor, launched->pid);
  if (!watch) {
    ::kill(-launched->pid, SIGKILL);
    while (::waitpid(launched->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    co_return unexpected(detail::spawn_error(spec.program, watch.error()));
  }
  RunningChild child(launched->pid, std::move(*watch));
  Streams streams{adopt(executor, std::move(launched->stdin_fd)), adopt(executor, std::move(launched->stdout_fd)),
                  adopt(executor, std::move(launched->stderr_fd))};

  ChildResult result;
  if (streams.in.is_open() || streams.out.is_open() || streams.err.is_open()) {
    auto both = exchange(streams, spec, result, child.watch()) && await_exit(spec, clock, started, child, result);
    co_await std::move(both);
  } else {
    // Nothing to feed or drain (every stream on /dev/null): the exit alone is awaited, without a
    // reading window to open and cancel.
    co_await await_exit(spec, clock, started, child, result);
  }
  sweep(streams.out, spec.stdout_spec.cap, result.out);
  sweep(streams.err, spec.stderr_spec.cap, result.err);
  child.reap_into(result);
  co_return result;
}

}  // namespace

asio::awaitable<ChildOutcome> run_child(ChildSpec spec, Clock& clock) {
  // The branches that drain, feed and watch share the result: on a strand they take turns.
  const auto executor = co_await asio::this_coro::executor;
  if (is_strand(executor)) {
    auto here = run_here(std::move(spec), clock);
    co_return co_await std::move(here);
  }
  // Each step of the run follows the one before it, so the strand hands its steps to the loop as
  // continuations: they stay queued on the thread that ends the previous step, rather than each
  // waking another thread of the loop only to pass the run over to it (and that thread's processor
  // back from idle). A thread of the loop that is awake still takes them from the queue.
  const asio::any_io_executor continuing = asio::prefer(executor, asio::execution::relationship.continuation);
  auto running = asio::co_spawn(asio::make_strand(continuing), detail::into_optional(run_here(std::move(spec), clock)),
                                asio::use_awaitable);
  std::optional<ChildOutcome> outcome = co_await std::move(running);
  co_return std::move(*outcome);
}

ChildOutcome run_child_blocking(ChildSpec spec) {
  asio::io_context loop(1);
  std::optional<ChildOutcome> outcome;
  std::exception_ptr failure;
  asio::co_spawn(loop, detail::into_optional(run_child(std::move(spec), system_clock())),
                 [&](std::exception_ptr error, std::optional<ChildOutcome> value) {
                   failure = error;
                   outcome = std::move(value);
                 });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*outcome);
}

}  // namespace tavrel::base
