#include "base/runtime/monitor.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace tavrel::base {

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

std::size_t Monitor::waiting(int queue) const {
  std::size_t n = 0;
  for (const auto& e : core_->entries) n += e.queue == queue ? 1 : 0;
  return n;
}

}  // namespace tavrel::base
