#pragma once
// The pool that runs blocking work: database statements, key derivation, child processes.
//
// An idle worker waits on a condition of its own, and a new job wakes the worker that went idle
// last. Work that arrives one job at a time (a coroutine waiting on each statement in turn) thus
// keeps landing on the same warm thread, with its caches and its allocator heap, instead of
// rotating through every thread the way a shared condition variable wakes them. A worker that
// finishes a job takes the next queued one before going idle, so a busy pool still spreads out.

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/execution_context.hpp>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrel::base {

class BlockingPool : public boost::asio::execution_context {
 public:
  class executor_type;

  explicit BlockingPool(unsigned threads);
  // Stops the workers, waits for their current jobs and destroys the ones never started.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  executor_type get_executor() noexcept;

  // Workers end once their current job is done; jobs still queued, or posted later, never run.
  void stop();
  // Waits for the workers to end, which they do only after stop(), then destroys the jobs that
  // never ran.
  void join();
  bool running_in_this_thread() const noexcept;
  // Workers waiting for a job right now.
  std::size_t idle_workers() const;

 private:
  // A queued job: any callable, type-erased, moved in once and run at most once.
  class Job {
   public:
    template <class F>
    explicit Job(F&& fn) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(fn))) {}
    void run() { impl_->run(); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F&& f) : fn(std::move(f)) {}
      explicit Impl(const F& f) : fn(f) {}
      void run() override { fn(); }
      F fn;
    };
    std::unique_ptr<Base> impl_;
  };

  struct Worker {
    std::condition_variable wake;
    bool woken = false;  // guarded by the pool's mutex
  };

  // `wake_one` false: the calling worker takes the job itself once its current one returns (see
  // executor_type::execute).
  void enqueue(Job job, bool wake_one = true);
  void work(Worker& self);

  mutable std::mutex mutex_;
  std::deque<Job> queue_;      // guarded by mutex_
  std::vector<Worker*> idle_;  // guarded by mutex_; the last one went idle most recently
  bool stopped_ = false;       // guarded by mutex_
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

// An Asio executor for the pool: posts, strands and co_spawn run their work on it. The pool keeps no
// count of outstanding work (its workers live until stop()), and its own execute() always queues.
// It still answers "possibly blocking" unless never-blocking was required, as an io_context's
// executor does, so that a strand over it runs a dispatch from inside the strand at once. A race
// (`a || b`) on a pool strand relies on this: its branches start while it is launched, where a
// branch started later could be cancelled before its first step, which the coroutine library
// turns into std::terminate.
//
// A strand over an executor that prefers the continuation relationship hands itself back to the
// pool, when it has more to run, as the last act of the job that ran it: never-blocking, from the
// worker that is about to be free. That hand-back wakes no other worker; the same worker takes it
// next. Waking another one cost a wake-up each time a unit on such a strand finished a step in
// place (the coroutine library posts once more at the end of a unit that never left its thread),
// only for the woken thread to find the job already taken, or to take it from a warm one. Any other
// job, continuation or not, wakes a worker as before, so one that posts and then waits for what it
// posted still has a thread to run it.
class BlockingPool::executor_type {
 public:
  explicit executor_type(BlockingPool& pool, bool never_blocking = false, bool continuation = false) noexcept
      : pool_(&pool), never_blocking_(never_blocking), continuation_(continuation) {}

  BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (never_blocking_) return boost::asio::execution::blocking.never;
    return boost::asio::execution::blocking.possibly;
  }
  executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return executor_type(*pool_, true, continuation_);
  }
  executor_type require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return executor_type(*pool_, false, continuation_);
  }
  boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
    if (continuation_) return boost::asio::execution::relationship.continuation;
    return boost::asio::execution::relationship.fork;
  }
  executor_type require(boost::asio::execution::relationship_t::continuation_t) const noexcept {
    return executor_type(*pool_, never_blocking_, true);
  }
  executor_type require(boost::asio::execution::relationship_t::fork_t) const noexcept {
    return executor_type(*pool_, never_blocking_, false);
  }

  template <class F>
  void execute(F&& fn) const {
    const bool handed_back = continuation_ && never_blocking_ && pool_->running_in_this_thread();
    pool_->enqueue(Job(std::forward<F>(fn)), !handed_back);
  }

  bool running_in_this_thread() const noexcept { return pool_->running_in_this_thread(); }

  friend bool operator==(const executor_type& a, const executor_type& b) noexcept {
    return a.pool_ == b.pool_ && a.never_blocking_ == b.never_blocking_ && a.continuation_ == b.continuation_;
  }
  friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return !(a == b); }

 private:
  BlockingPool* pool_;
  bool never_blocking_;
  bool continuation_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace tavrel::base
