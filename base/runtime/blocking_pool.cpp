#include "base/runtime/blocking_pool.hpp"

namespace tavrel::base {
namespace {

// The pool whose worker this thread is, if any.
thread_local const BlockingPool* t_pool = nullptr;

}  // namespace

BlockingPool::BlockingPool(unsigned threads) {
  workers_.reserve(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    Worker& worker = *workers_.emplace_back(std::make_unique<Worker>());
    threads_.emplace_back([this, &worker] {
      t_pool = this;
      work(worker);
    });
  }
}

BlockingPool::~BlockingPool() {
  stop();
  join();
  // Services (strands on this pool) go while the pool's members still stand.
  shutdown();
  destroy();
}

void BlockingPool::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  idle_.clear();
  for (auto& worker : workers_) {
    worker->woken = true;
    worker->wake.notify_one();
  }
}

void BlockingPool::join() {
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  std::deque<Job> never_run;
  {
    std::lock_guard lock(mutex_);
    never_run.swap(queue_);
  }
  // Destroyed outside the lock: a job's destructor may post (a dropped caller lets go of its work).
}

bool BlockingPool::running_in_this_thread() const noexcept { return t_pool == this; }

std::size_t BlockingPool::idle_workers() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void BlockingPool::enqueue(Job job, bool wake_one) {
  Worker* wake = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;  // the job is destroyed unrun, after the lock is released
    queue_.push_back(std::move(job));
    if (wake_one && !idle_.empty()) {
      wake = idle_.back();
      idle_.pop_back();
      wake->woken = true;
    }
  }
  if (wake != nullptr) wake->wake.notify_one();
}

void BlockingPool::work(Worker& self) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopped_) return;
    if (queue_.empty()) {
      self.woken = false;
      idle_.push_back(&self);
      self.wake.wait(lock, [&] { return self.woken; });
      continue;
    }
    {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job.run();
    }  // the job's captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace tavrel::base
