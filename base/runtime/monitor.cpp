#include "base/runtime/monitor.hpp"

#include <boost/asio/associated_executor.hpp>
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
        // Destroyed here, outside the core's lock: a frame's destructors may use that core.
        std::list<Monitor::Entry> dropped = core->take_entries_of(&context());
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
  Batch(std::list<Entry> entries, boost::system::error_code ec) : entries_(std::move(entries)), ec_(ec) {}
  Batch(Batch&&) noexcept = default;
  Batch& operator=(Batch&&) noexcept = default;
  ~Batch() {
    // A handler that threw leaves the rest unresumed: hand them on rather than drop them.
    if (resuming_ && !entries_.empty()) {
      auto executor = entries_.front().executor;
      asio::post(executor, Batch(std::move(entries_), ec_));
    }
  }

  void operator()() {
    resuming_ = true;
    while (!entries_.empty()) {
      Handler handler = std::move(entries_.front().handler);
      // The slot is cleared here, where the waiter's cancellation is emitted from.
      if (entries_.front().slot.is_connected()) entries_.front().slot.clear();
      entries_.pop_front();
      std::move(handler)(ec_);
    }
  }

 private:
  std::list<Entry> entries_;
  boost::system::error_code ec_;
  bool resuming_ = false;
};

void Monitor::complete(std::list<Entry> woken, boost::system::error_code ec) {
  // Posted, never inline: the caller holds the mutex, and each waiter belongs to its own executor.
  if (woken.empty()) return;
  const bool one_executor = std::all_of(std::next(woken.begin()), woken.end(),
                                        [&](const Entry& e) { return e.executor == woken.front().executor; });
  if (one_executor) {
    auto target = woken.front().executor;
    asio::post(target, Batch(std::move(woken), ec));
    return;
  }
  while (!woken.empty()) {
    std::list<Entry> group;
    group.splice(group.end(), woken, woken.begin());
    const asio::any_io_executor& executor = group.front().executor;
    for (auto it = woken.begin(); it != woken.end();) {
      auto next = std::next(it);
      if (it->executor == executor) group.splice(group.end(), woken, it);
      it = next;
    }
    auto target = executor;
    asio::post(target, Batch(std::move(group), ec));
  }
}

void Monitor::Core::add_waiter(int queue, Handler handler, asio::any_io_executor executor,
                               asio::cancellation_slot slot, bool (*check)(const void*), const void* predicate) {
  std::unique_lock lock(mutex);
  if (check(predicate)) {
    lock.unlock();
    std::list<Entry> now;
    now.push_back(Entry{0, queue, std::move(handler), std::move(executor), asio::cancellation_slot{}});
    complete(std::move(now), {});
    return;
  }
  add_waiter_locked(lock, queue, std::move(handler), std::move(executor), slot);
}

void Monitor::Core::add_waiter_locked(std::unique_lock<std::mutex>& lock, int queue, Handler handler,
                                      asio::any_io_executor executor, asio::cancellation_slot slot) {
  const std::uint64_t id = next_id++;
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto self = weak.lock()) self->cancel(id);
    });
  }
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (std::find(contexts.begin(), contexts.end(), &context) == contexts.end()) {
    contexts.push_back(&context);
    asio::use_service<detail::WaiterRegistry>(context).track(weak_from_this());
  }
  entries.push_back(Entry{id, queue, std::move(handler), std::move(executor), slot});
  lock.unlock();
}

void Monitor::Core::notify(int queue, std::size_t count) {
  std::list<Entry> woken;
  for (auto it = entries.begin(); it != entries.end() && count > 0;) {
    auto next = std::next(it);
    if (it->queue == queue) {
      woken.splice(woken.end(), entries, it);
      --count;
    }
    it = next;
  }
  complete(std::move(woken), {});
}

void Monitor::Core::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->id == id) {
      std::list<Entry> cancelled;
      cancelled.splice(cancelled.end(), entries, it);
      complete(std::move(cancelled), asio::error::operation_aborted);
      return;
    }
  }
}

std::list<Monitor::Entry> Monitor::Core::take_entries_of(asio::execution_context* context) {
  std::list<Entry> taken;
  std::lock_guard lock(mutex);
  for (auto it = entries.begin(); it != entries.end();) {
    auto next = std::next(it);
    if (&asio::query(it->executor, asio::execution::context) == context) taken.splice(taken.end(), entries, it);
    it = next;
  }
  std::erase(contexts, context);
  return taken;
}

std::size_t Monitor::waiting(int queue) const {
  std::size_t n = 0;
  for (const auto& e : core_->entries) n += e.queue == queue ? 1 : 0;
  return n;
}

}  // namespace tavrel::base
