#pragma once
// Runtime: one io_context run by one thread per core, where every command's tasks live, plus a
// separate pool for blocking work (SQLite statements that may wait, Argon2, child processes).
//
// Tasks are coroutines. spawn() returns a TaskHandle that may be kept, to notice the task's end,
// or dropped, which detaches it; a handle never aborts its task. A task that ends by an uncaught
// exception is logged once, as an error, where it was spawned.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/function_ref.hpp"
#include "base/runtime/blocking_call.hpp"
#include "base/runtime/blocking_pool.hpp"

namespace tavrel::base {

// The completion token of a wait whose error comes back as a value beside its result rather than
// as an exception.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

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
  // thread has ended and no blocking job is in flight; otherwise the stragglers are detached and
  // false is returned. Idempotent. A blocking job still in flight keeps the context alive until it
  // has handed its result back.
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
BlockingPool& blocking_pool();
// Number of blocking jobs in flight: queued on the pool or running. A caller resumed with its
// job's result no longer counts that job.
std::size_t blocking_jobs_in_flight();
// Stops the blocking pool and joins its threads; for the very end of the process, when
// blocking_jobs_in_flight() is 0. Returns false (and joins nothing) while a job runs.
bool shutdown_blocking_pool();

namespace detail {
// Counts one blocking job, from the moment it is handed to the pool until its result is ready
// (or, run in place, while it runs). Moving the count moves it along with the job.
class BlockingJobCount {
 public:
  BlockingJobCount();
  ~BlockingJobCount() { release(); }
  BlockingJobCount(BlockingJobCount&& other) noexcept : counted_(std::exchange(other.counted_, false)) {}
  BlockingJobCount& operator=(BlockingJobCount&&) = delete;
  void release();

 private:
  bool counted_ = true;
};

// Runs one blocking job in place, counted while it runs.
template <class F>
std::invoke_result_t<F&> run_blocking_job(F& fn) {
  BlockingJobCount running;
  return fn();
}

// A share in `loop` when it is the loop of a Runtime whose thread this is, else nothing (a loop
// that is not a Runtime's is kept by its owner). A blocking job holds one while it is away: the
// Runtime may be destroyed at any moment, even while the job hands its result back, and the loop
// must outlive that hand-back.
std::shared_ptr<void> share_runtime_loop(asio::execution_context& loop);

template <class R>
struct BlockingOutcome {
  using Signature = void(std::exception_ptr, std::optional<R>);
  std::exception_ptr error;
  std::optional<R> value;
  template <class F>
  void run(F& fn) {
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }
  template <class Handler>
  void deliver(Handler& handler) {
    std::move(handler)(error, std::move(value));
  }
};

template <>
struct BlockingOutcome<void> {
  using Signature = void(std::exception_ptr);
  std::exception_ptr error;
  template <class F>
  void run(F& fn) {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
  template <class Handler>
  void deliver(Handler& handler) {
    std::move(handler)(error);
  }
};

// The way back from the pool to the coroutine that waits there. The result is posted to that
// coroutine's own executor. The work count that holds the loop open is given up only once the post
// has returned: the post still signals the loop's threads after the result is visible to them, and
// a loop whose owner runs it until it has no work left must not end, and be destroyed, in between.
// A Runtime's loop is stopped and destroyed at will; the share in it keeps it alive until the pool
// side is done with every copy of its executor.
template <class Handler>
class HandBack {
 public:
  explicit HandBack(Handler handler)
      : loop_(share_runtime_loop(asio::query(asio::get_associated_executor(handler), asio::execution::context))),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

  // Posts `deliver(handler)` to the waiting coroutine's executor; once.
  template <class Deliver>
  void post(Deliver deliver) {
    {
      const auto executor = asio::get_associated_executor(handler_);
      asio::post(executor, [handler = std::move(handler_), deliver = std::move(deliver)]() mutable {
        deliver(handler);
      });
      work_ = asio::any_io_executor();
    }
    loop_.reset();
  }

 private:
  // Destroyed in reverse: a hand-back dropped unrun by a stopped pool lets go of its caller's
  // frame and work count while the loop is still there.
  std::shared_ptr<void> loop_;
  Handler handler_;
  asio::any_io_executor work_;
};

// One job on the pool, with the way back to the coroutine that waits for it.
template <class F, class Handler>
class BlockingJob {
 public:
  using Outcome = BlockingOutcome<std::invoke_result_t<F&>>;

  BlockingJob(F fn, Handler handler) : back_(std::move(handler)), fn_(std::move(fn)) {}

  void operator()() {
    Outcome outcome;
    outcome.run(*fn_);
    fn_.reset();  // the job's captures go before its caller resumes
    count_.release();
    back_.post([outcome = std::move(outcome)](Handler& handler) mutable { outcome.deliver(handler); });
  }

 private:
  BlockingJobCount count_;
  HandBack<Handler> back_;
  std::optional<F> fn_;
};

// The completion of a unit spawned on a pool strand. It has no executor of its own, so every copy
// the spawn keeps is of the pool's strand; the caller's executor is touched only under the
// hand-back's share of the caller's loop.
template <class Handler>
class PoolUnitDone {
 public:
  explicit PoolUnitDone(Handler handler) : back_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args... args) {
    back_.post([... args = std::move(args)](Handler& handler) mutable { std::move(handler)(std::move(args)...); });
  }

 private:
  HandBack<Handler> back_;
};

template <class F>
auto hand_to_pool(F fn) {
  using Signature = typename BlockingOutcome<std::invoke_result_t<F&>>::Signature;
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [](auto handler, F fn) {
        asio::post(blocking_pool().get_executor(), BlockingJob<F, decltype(handler)>(std::move(fn), std::move(handler)));
      },
      asio::use_awaitable, std::move(fn));
}
}  // namespace detail

namespace detail {
// The one coroutine behind spawn_blocking and spawn_blocking_ref, instantiated per result type:
// `Call` is a BlockingCall<R> (moved into the pool's job) or a FunctionRef<R()> (copied).
template <class Call>
auto run_blocking(Call fn) -> asio::awaitable<std::invoke_result_t<Call&>> {
  using R = std::invoke_result_t<Call&>;
  if (blocking_pool().running_in_this_thread()) co_return run_blocking_job(fn);
  if constexpr (std::is_void_v<R>) {
    auto handed = hand_to_pool(std::move(fn));
    co_await std::move(handed);
  } else {
    auto handed = hand_to_pool(std::move(fn));
    std::optional<R> value = co_await std::move(handed);
    co_return std::move(*value);
  }
}
}  // namespace detail

// Runs `fn` on the blocking pool and resumes on the caller's executor with its value, or rethrows
// its exception. The I/O threads stay free while it runs. A caller already running on the pool
// (a unit of work that chains several blocking steps) runs `fn` in place: handing it to another
// pool thread and back would cost two thread switches and gain nothing.
//
// A job cannot be stopped once started, and it may use its caller's frame: a caller cancelled
// while its job runs (a race it loses, say) waits for the job and gets its result, and sees the
// cancellation at its next wait.
//
// `fn` is moved into a job of its result type before anything is awaited; its captures are
// destroyed on the pool, before the caller resumes. Build the wait in its own statement,
// `auto job = spawn_blocking([&] {...}); co_await std::move(job);`: a lambda written inside the
// co_await expression would stay in the caller's frame across the wait, where g++ 12 may destroy
// it twice, and its type (which has no linkage) draws -Wsubobject-linkage in a unity batch.
template <class F>
auto spawn_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return detail::run_blocking(detail::BlockingCall<R>(std::move(fn)));
}

// As spawn_blocking, with `fn` borrowed instead of moved: it must outlive the wait, as a named
// local of the awaiting coroutine does.
template <class F>
auto spawn_blocking_ref(F& fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return detail::run_blocking(FunctionRef<R()>(fn));
}

namespace detail {
// co_spawn hands a value back through a default-constructed one, which an optional always has.
template <class T>
asio::awaitable<std::optional<T>> into_optional(asio::awaitable<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
// Spawns `unit` on a new strand of the pool; the caller's cancellation is passed on to it, as
// co_spawn does for a caller it resumes itself.
template <class Signature, class Unit>
auto spawn_on_pool(Unit unit) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      [](auto handler, Unit spawned) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The strand's steps follow one another: each hands the strand back to the worker that
        // ran the last one rather than waking another (see BlockingPool::executor_type).
        const auto continuing = asio::prefer(blocking_pool().get_executor(), asio::execution::relationship.continuation);
        asio::co_spawn(asio::make_strand(continuing), std::move(spawned),
                       asio::bind_cancellation_slot(slot, PoolUnitDone<decltype(handler)>(std::move(handler))));
      },
      asio::use_awaitable, std::move(unit));
}
}  // namespace detail

// Runs `task` on a strand of the blocking pool while the caller waits, and resumes the caller on
// its own executor with the task's value, or rethrows its exception. For a unit that chains several
// blocking steps: they then run in place one after another, with one hand-over to the pool and one
// back, instead of a crossing each way per step.
template <class T>
asio::awaitable<T> run_on_pool(asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto handed = detail::spawn_on_pool<void(std::exception_ptr)>(std::move(task));
    co_await std::move(handed);
  } else {
    auto handed =
        detail::spawn_on_pool<void(std::exception_ptr, std::optional<T>)>(detail::into_optional(std::move(task)));
    std::optional<T> value = co_await std::move(handed);
    co_return std::move(*value);
  }
}

}  // namespace tavrel::base
