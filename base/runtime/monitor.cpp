#include "base/runtime/monitor.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>

namespace tavrel::base {
namespace detail {

// A waiter is a suspended coroutine whose frame usually holds the very state it waits on, so a
// waiter abandoned when its io_context goes away would keep itself alive for ever. The context
// destroys its own pending operations at shutdown; this service makes it destroy ours too.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;

  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  void track(std::weak_ptr<Monitor::Core> core) {
    std::lock_guard lock(mutex_);
    // Forget cores that are gone, so a long-lived context does not collect them.
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    cores_.push_back(std::move(core));
  }

  void shutdown() override {
    std::vector<std::weak_ptr<Monitor::Core>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(cores_);
    }
    for (const auto& weak : cores) {
      if (auto core = weak.lock()) {
        // Dropped here, outside the core's lock: a frame's destructors may use that core.
        Monitor::Waiter* dropped = core->take_waiters_of(&context());
        while (dropped != nullptr) {
          Monitor::Waiter* waiter = dropped;
          dropped = waiter->next_;
          waiter->drop();
        }
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Monitor::Core>> cores_;  // guarded by mutex_
};

}  // namespace detail

// The waiters of one executor, resumed in their arrival order by one posted call.
class Monitor::Batch {
 public:
  Batch(Waiter* first, boost::system::error_code ec) : first_(first), ec_(ec) {}
  Batch(Batch&& other) noexcept
      : first_(std::exchange(other.first_, nullptr)), ec_(other.ec_), resuming_(other.resuming_) {}
  Batch& operator=(Batch&&) = delete;
  ~Batch() {
    if (first_ == nullptr) return;
    if (resuming_) {
      // A waiter that threw leaves the rest unresumed: hand them on rather than drop them.
      auto executor = first_->executor_;
      asio::post(executor, Batch(std::exchange(first_, nullptr), ec_));
      return;
    }
    // Never run: the loop it was posted to went away.
    while (first_ != nullptr) {
      Waiter* waiter = first_;
      first_ = waiter->next_;
      waiter->drop();
    }
  }

  void operator()() {
    resuming_ = true;
    while (first_ != nullptr) {
      // Off the chain before it runs: a waiter that queues itself again re-uses its links.
      Waiter* waiter = first_;
      first_ = waiter->next_;
      waiter->next_ = nullptr;
      // The slot is cleared here, where the waiter's cancellation is emitted from.
      if (waiter->slot_.is_connected()) waiter->slot_.clear();
      waiter->resume(ec_);
    }
  }

 private:
  Waiter* first_;
  boost::system::error_code ec_;
  bool resuming_ = false;
};

void Monitor::complete(Waiter* woken, boost::system::error_code ec) {
  // Posted, never inline: the caller holds the mutex, and each waiter belongs to its own executor.
  while (woken != nullptr) {
    // The first waiter and every later one on the same executor, in order; the others stay for
    // the next round.
    Waiter* group = woken;
    Waiter* group_tail = woken;
    Waiter* rest = nullptr;
    Waiter** rest_tail = &rest;
    for (Waiter* waiter = woken->next_; waiter != nullptr;) {
      Waiter* next = waiter->next_;
      if (waiter->executor_ == group->executor_) {
        group_tail->next_ = waiter;
        group_tail = waiter;
      } else {
        *rest_tail = waiter;
        rest_tail = &waiter->next_;
      }
      waiter = next;
    }
    group_tail->next_ = nullptr;
    *rest_tail = nullptr;
    woken = rest;
    // A copy: once posted, the batch may run, and its waiters re-queue, on another thread.
    auto target = group->executor_;
    asio::post(target, Batch(group, ec));
  }
}

Monitor::Core::~Core() {
  // Nobody can notify these any more.
  while (head != nullptr) {
    Waiter* waiter = head;
    unlink(*waiter);
    waiter->drop();
  }
}

void Monitor::Core::add_waiter(int queue, Waiter& waiter, const asio::any_io_executor& executor,
                               asio::cancellation_slot slot, bool (*check)(const void*), const void* predicate) {
  std::unique_lock lock(mutex);
  if (check(predicate)) {
    lock.unlock();
    waiter.executor_ = executor;
    waiter.context_ = &asio::query(executor, asio::execution::context);
    waiter.next_ = nullptr;
    complete(&waiter, {});
    return;
  }
  add_locked(lock, queue, waiter, executor, slot);
}

void Monitor::Core::add_locked(std::unique_lock<std::mutex>& lock, int queue, Waiter& waiter,
                               const asio::any_io_executor& executor, asio::cancellation_slot slot) {
  const std::uint64_t id = next_id++;
  // A waiter queued again on the executor it last resumed on keeps its context from then. Whether
  // this core is known to that context is asked every time: the context may have shut down since,
  // and a new one may sit at its address.
  if (!(waiter.executor_ == executor)) {
    waiter.context_ = &asio::query(executor, asio::execution::context);
    waiter.executor_ = executor;
  }
  if (std::find(contexts.begin(), contexts.end(), waiter.context_) == contexts.end()) {
    try {
      asio::use_service<detail::WaiterRegistry>(*waiter.context_).track(weak_from_this());
      contexts.push_back(waiter.context_);
    } catch (...) {
      lock.unlock();
      waiter.drop();
      throw;
    }
  }
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  waiter.id_ = id;
  waiter.queue_ = queue;
  waiter.slot_ = slot;
  waiter.queued_ = true;
  waiter.next_ = nullptr;
  waiter.prev_ = tail;
  if (tail != nullptr) tail->next_ = &waiter;
  else head = &waiter;
  tail = &waiter;
  lock.unlock();
}

void Monitor::Core::unlink(Waiter& waiter) noexcept {
  if (waiter.prev_ != nullptr) waiter.prev_->next_ = waiter.next_;
  else head = waiter.next_;
  if (waiter.next_ != nullptr) waiter.next_->prev_ = waiter.prev_;
  else tail = waiter.prev_;
  waiter.prev_ = waiter.next_ = nullptr;
  waiter.queued_ = false;
}

void Monitor::Core::notify(int queue, std::size_t count) {
  Waiter* woken = nullptr;
  Waiter** woken_tail = &woken;
  for (Waiter* waiter = head; waiter != nullptr && count > 0;) {
    Waiter* next = waiter->next_;
    if (waiter->queue_ == queue) {
      --count;
      if (waiter->notified()) {
        unlink(*waiter);
        *woken_tail = waiter;
        woken_tail = &waiter->next_;
      }
    }
    waiter = next;
  }
  complete(woken, {});
}

void Monitor::Core::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  for (Waiter* waiter = head; waiter != nullptr; waiter = waiter->next_) {
    if (waiter->id_ == id) {
      unlink(*waiter);
      complete(waiter, asio::error::operation_aborted);
      return;
    }
  }
}

Monitor::Waiter* Monitor::Core::take_waiters_of(asio::execution_context* context) {
  Waiter* taken = nullptr;
  Waiter** taken_tail = &taken;
  std::lock_guard lock(mutex);
  for (Waiter* waiter = head; waiter != nullptr;) {
    Waiter* next = waiter->next_;
    if (waiter->context_ == context) {
      unlink(*waiter);
      *taken_tail = waiter;
      taken_tail = &waiter->next_;
    }
    waiter = next;
  }
  std::erase(contexts, context);
  return taken;
}

bool Monitor::withdraw(Waiter& waiter) const {
  if (!waiter.queued_) return false;
  core_->unlink(waiter);
  return true;
}

std::size_t Monitor::waiting(int queue) const {
  std::size_t n = 0;
  for (const Waiter* waiter = core_->head; waiter != nullptr; waiter = waiter->next_) n += waiter->queue_ == queue ? 1 : 0;
  return n;
}

}  // namespace tavrel::base
