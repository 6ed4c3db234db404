/*
 * Starts a set of threads on one shared io_context, stops them within a time bound, and carries
 * the end of each spawned task to whoever holds its handle. A task's completion callback and its
 * handles share one monitor-guarded state: the callback records the outcome there and wakes the
 * waiters. Thread-local variables tell code which loop its thread runs, so a blocking job started
 * there can hold a share in that loop. The blocking pool and its job count belong to the process,
 * not to one runtime, so shutting down a runtime only reads the count.
 */
#include "base/runtime/runtime.hpp"
#include "base/runtime/shared_loop.hpp"

#include <condition_variable>
#include <mutex>

#include "base/log/log.hpp"
#include "base/runtime/monitor.hpp"

namespace tavrel::base {
namespace {

// Set by a Runtime's I/O threads alone; a thread that enters run_shared_loop gets a loop pointer
// but leaves this false.
thread_local bool t_in_runtime = false;
// The loop of the Runtime whose I/O thread this is (the thread's own share in it).
thread_local const std::shared_ptr<asio::io_context>* t_runtime_loop = nullptr;
std::atomic<std::size_t> g_blocking_jobs{0};

}  // namespace

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

struct TaskHandle::State {
  Monitor monitor;
  bool finished = false;        // guarded by monitor.mutex()
  std::exception_ptr exception;  // guarded by monitor.mutex()
};

class TaskCompletion {
 public:
  static void finish(TaskHandle& handle, std::exception_ptr error) {
    // Outcome and notify share one lock, so a waiter either sees `finished` or is already queued
    // for the notify.
    std::lock_guard lock(handle.state_->monitor.mutex());
    handle.state_->finished = true;
    handle.state_->exception = std::move(error);
    handle.state_->monitor.notify_all(0);
  }
};

TaskHandle::TaskHandle() : state_(std::make_shared<State>()) {}

asio::awaitable<void> TaskHandle::wait() const {
  // The frame's own share keeps the monitor alive if the handle goes away during the wait.
  auto state = state_;
  auto finished = state->monitor.wait(0, [&] { return state->finished; });
  co_await std::move(finished);
}

bool TaskHandle::is_finished() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->finished;
}

std::exception_ptr TaskHandle::exception() const {
  std::lock_guard lock(state_->monitor.mutex());
  return state_->exception;
}

TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task, std::string name) {
  TaskHandle handle;
  // The callback's copy of the handle keeps the state alive when the caller drops its own.
  asio::co_spawn(executor, std::move(task), [handle, name = std::move(name)](std::exception_ptr error) mutable {
    if (error) {
      const std::string text = describe_exception(error);
      if (name.empty()) {
        log::error(kTaskFailureTarget, "task ended by an uncaught exception", {{"error", text}});
      } else {
        log::error(kTaskFailureTarget, "task ended by an uncaught exception", {{"task_name", name}, {"error", text}});
      }
    }
    TaskCompletion::finish(handle, std::move(error));
  });
  return handle;
}

struct Runtime::Exits {
  std::mutex mutex;
  std::condition_variable changed;
  unsigned count = 0;  // guarded by mutex
};

Runtime::Runtime(unsigned io_threads)
    : context_(std::make_shared<asio::io_context>()), work_(asio::make_work_guard(*context_)), exits_(std::make_shared<Exits>()) {
  // hardware_concurrency() may return 0 when unknown; max then still gives one thread.
  if (io_threads == 0) io_threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(io_threads);
  for (unsigned i = 0; i < io_threads; ++i) {
    threads_.emplace_back([context = context_, exits = exits_] {
      t_in_runtime = true;
      // Points into this thread's own closure, so it stays valid for as long as the thread runs.
      t_runtime_loop = &context;
      context->run();
      std::lock_guard lock(exits->mutex);
      ++exits->count;
      exits->changed.notify_all();
    });
  }
}

Runtime::~Runtime() {
  if (!shut_down_) shutdown(std::chrono::seconds(2));
}

bool Runtime::shutdown(std::chrono::milliseconds bound) {
  if (shut_down_) return threads_.empty();
  shut_down_ = true;
  work_.reset();
  context_->stop();
  bool all_ended;
  {
    std::unique_lock lock(exits_->mutex);
    // std::thread has no timed join, so the exit count stands in for one: with 4 threads and a
    // count of 3 at the bound, all 4 are detached.
    all_ended = exits_->changed.wait_for(lock, bound, [&] { return exits_->count == threads_.size(); });
  }
  for (auto& thread : threads_) {
    if (all_ended) {
      thread.join();
    } else {
      thread.detach();  // a thread stuck in a handler cannot be joined within the bound
    }
  }
  // `threads_` stays filled here, which makes later calls return false too.
  if (!all_ended) return false;
  threads_.clear();
  return blocking_jobs_in_flight() == 0;  // a running blocking job is never joined
}

bool shutdown_blocking_pool() {
  if (blocking_jobs_in_flight() != 0) return false;
  blocking_pool().stop();
  blocking_pool().join();
  return true;
}

bool in_runtime() { return t_in_runtime; }

void run_shared_loop(const std::shared_ptr<asio::io_context>& loop) {
  // The previous pointer is put back afterwards, since `loop` is only borrowed for the run.
  const auto* previous = std::exchange(t_runtime_loop, &loop);
  loop->run();
  t_runtime_loop = previous;
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

std::size_t blocking_jobs_in_flight() { return g_blocking_jobs.load(); }

detail::BlockingJobCount::BlockingJobCount() { ++g_blocking_jobs; }

void detail::BlockingJobCount::release() {
  // The exchange lets an explicit release() and the destructor subtract just once between them.
  if (std::exchange(counted_, false)) --g_blocking_jobs;
}

std::shared_ptr<void> detail::share_runtime_loop(asio::execution_context& loop) {
  // Compares addresses, so a thread running another loop gets nothing.
  if (t_runtime_loop == nullptr || static_cast<asio::execution_context*>(t_runtime_loop->get()) != &loop) return nullptr;
  return *t_runtime_loop;
}

}  // namespace tavrel::base
