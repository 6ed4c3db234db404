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

void Monitor::complete(Entry entry, boost::system::error_code ec) {
  auto executor = std::move(entry.executor);
  // Posted, never inline: the caller holds the mutex, and the waiter belongs to its own executor.
  // The slot is cleared there too, where the waiter's cancellation is emitted from.
  asio::post(executor, [handler = std::move(entry.handler), slot = entry.slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec);
  });
}

void Monitor::Core::add_waiter(int queue, Handler handler, asio::any_io_executor executor,
                               asio::cancellation_slot slot, bool (*check)(const void*), const void* predicate) {
  std::unique_lock lock(mutex);
  if (check(predicate)) {
    lock.unlock();
    complete(Entry{0, queue, std::move(handler), std::move(executor), asio::cancellation_slot{}}, {});
    return;
  }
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
}

void Monitor::Core::notify(int queue, std::size_t count) {
  for (auto it = entries.begin(); it != entries.end() && count > 0;) {
    if (it->queue != queue) {
      ++it;
      continue;
    }
    Entry entry = std::move(*it);
    it = entries.erase(it);
    --count;
    complete(std::move(entry), {});
  }
}

void Monitor::Core::cancel(std::uint64_t id) {
  std::lock_guard lock(mutex);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->id == id) {
      Entry entry = std::move(*it);
      entries.erase(it);
      complete(std::move(entry), asio::error::operation_aborted);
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
