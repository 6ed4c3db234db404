#pragma once
// Runtime: one io_context run by one thread per core, where every command's tasks live, plus a
// separate pool for blocking work (SQLite statements that may wait, Argon2, child processes).
//
// Tasks are coroutines. spawn() returns a TaskHandle that may be kept, to notice the task's end,
// or dropped, which detaches it; a handle never aborts its task. A task that ends by an uncaught
// exception is logged once, as an error, where it was spawned.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace tavrel::base {

namespace asio = boost::asio;

// The end of a spawned task, observable from any thread or executor.
class TaskHandle {
 public:
  TaskHandle();
  // Completes when the task has ended, by return or by exception.
  asio::awaitable<void> wait() const;
  bool is_finished() const;
  // The exception that ended the task, if any (valid once finished).
  std::exception_ptr exception() const;

 private:
  friend class TaskCompletion;
  struct State;
  std::shared_ptr<State> state_;
};

// Target under which uncaught task failures are logged.
inline constexpr const char* kTaskFailureTarget = "tavrel_zizaru::supervisor";

// Spawns `task` on `executor`. `name` (may be empty) identifies it in the failure log line.
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name = {});

class Runtime {
 public:
  // Starts `io_threads` threads (0: one per core) running the context.
  explicit Runtime(unsigned io_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return *context_; }
  asio::any_io_executor executor() { return context_->get_executor(); }

  TaskHandle spawn(asio::awaitable<void> task, std::string name = {}) {
    return spawn_task(executor(), std::move(task), std::move(name));
  }

  // Runs `task` on the runtime and waits for its result on the calling thread, which must not be
  // one of the runtime's threads. Rethrows the task's exception.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(*context_, std::move(task), asio::use_future).get();
  }

  // Stops the context and joins the I/O threads within `bound`. Returns true when every I/O
  // thread has ended and no blocking job is running; otherwise the stragglers are detached and
  // false is returned. Idempotent.
  bool shutdown(std::chrono::milliseconds bound);

  unsigned io_thread_count() const { return static_cast<unsigned>(threads_.size()); }

 private:
  // Shared with the I/O threads: a thread detached by a shutdown that ran out of time still
  // finishes run() on a live context, never on the memory of a destroyed (or a newer) one.
  std::shared_ptr<asio::io_context> context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  struct Exits;
  std::shared_ptr<Exits> exits_;
  bool shut_down_ = false;
};

// The text of an exception held by `error`: what() for a std::exception, else a fixed text.
std::string describe_exception(const std::exception_ptr& error);

// Whether the calling thread is one of a Runtime's I/O threads.
bool in_runtime();

// The process-wide pool for blocking work: max(4, cores) threads.
asio::thread_pool& blocking_pool();
// Number of blocking jobs running right now.
std::size_t blocking_jobs_in_flight();
// Stops the blocking pool and joins its threads; for the very end of the process, when
// blocking_jobs_in_flight() is 0. Returns false (and joins nothing) while a job runs.
bool shutdown_blocking_pool();

namespace detail {
struct BlockingJobCount {
  BlockingJobCount();
  ~BlockingJobCount();
  BlockingJobCount(const BlockingJobCount&) = delete;
  BlockingJobCount& operator=(const BlockingJobCount&) = delete;
};

// Runs one blocking job, counted while it runs.
template <class F>
std::invoke_result_t<F&> run_blocking_job(F& fn) {
  BlockingJobCount running;
  return fn();
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes on the caller's executor with its value, or rethrows
// its exception. The I/O threads stay free while it runs. A caller already running on the pool
// (a unit of work that chains several blocking steps) runs `fn` in place: handing it to another
// pool thread and back would cost two thread switches and gain nothing.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if (blocking_pool().get_executor().running_in_this_thread()) co_return detail::run_blocking_job(fn);
  co_return co_await asio::co_spawn(
      blocking_pool(),
      [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return detail::run_blocking_job(fn); },
      asio::use_awaitable);
}

}  // namespace tavrel::base
