#include "zizaru/ipc/ipc_limits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "base/runtime/strand.hpp"

namespace tavrel::zizaru {

struct IpcConnectionLimits::Entry {
  std::function<void()> drop;  // empty once called or once the connection has ended
  bool dropped = false;
  bool in_request = false;  // a request's first byte has arrived, and not yet all of it
  base::SteadyTime deadline{};
  std::optional<Entries::iterator> in_timed;     // its place in timed_, while timed
  std::optional<Entries::iterator> in_awaiting;  // its place in awaiting_, until a whole request
};

void IpcConnectionLimits::untime(Entry& entry) {
  if (!entry.in_timed) return;
  timed_.erase(*entry.in_timed);
  entry.in_timed.reset();
}

std::function<void()> IpcConnectionLimits::take_drop(Entry& entry) {
  untime(entry);
  if (entry.in_awaiting) {
    awaiting_.erase(*entry.in_awaiting);
    entry.in_awaiting.reset();
  }
  entry.dropped = true;
  return std::exchange(entry.drop, {});
}

std::vector<std::function<void()>> IpcConnectionLimits::expire(base::SteadyTime now) {
  std::vector<std::function<void()>> drops;
  while (!timed_.empty() && timed_.front()->deadline <= now) {
    const Ticket expired = timed_.front();  // keeps the entry while the lists let go of it
    drops.push_back(take_drop(*expired));
  }
  return drops;
}

IpcConnectionLimits::Ticket IpcConnectionLimits::admit(std::function<void()> drop) {
  auto entry = std::make_shared<Entry>();
  entry->drop = std::move(drop);
  std::function<void()> evicted;
  {
    std::lock_guard lock(mutex_);
    if (awaiting_.size() >= kMaxAwaitingRequest) {
      const Ticket oldest = awaiting_.front();
      evicted = take_drop(*oldest);
    }
    entry->deadline = clock_.steady_now() + kRequestTime;
    entry->in_timed = timed_.insert(timed_.end(), entry);
    entry->in_awaiting = awaiting_.insert(awaiting_.end(), entry);
  }
  if (evicted) evicted();
  return entry;
}

void IpcConnectionLimits::request_begun(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->dropped) return;
  untime(*ticket);
  ticket->in_request = true;
  ticket->deadline = clock_.steady_now() + kRequestTime;
  ticket->in_timed = timed_.insert(timed_.end(), ticket);
}

bool IpcConnectionLimits::request_received(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (ticket->dropped) return false;
  untime(*ticket);
  ticket->in_request = false;
  if (ticket->in_awaiting) {
    awaiting_.erase(*ticket->in_awaiting);
    ticket->in_awaiting.reset();
  }
  return true;
}

void IpcConnectionLimits::leave(const Ticket& ticket) {
  std::function<void()> released;  // destroyed after the lock: it holds the connection
  std::lock_guard lock(mutex_);
  released = take_drop(*ticket);
}

boost::asio::awaitable<void> IpcConnectionLimits::enforce(base::CancellationToken stop) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    std::vector<std::function<void()>> drops;
    base::SteadyTime next;
    {
      std::lock_guard lock(mutex_);
      const base::SteadyTime now = clock_.steady_now();
      drops = expire(now);
      // With nothing timed, whatever is admitted from now on is due kRequestTime from now at the
      // earliest: no wake-up is needed before then.
      next = timed_.empty() ? now + kRequestTime : timed_.front()->deadline;
    }
    for (const auto& drop : drops) {
      if (drop) drop();
    }
    auto race = base::on_strand(clock_.sleep_until(next) || stop.cancelled());
    const auto woke = co_await std::move(race);
    if (woke.index() == 1) co_return;
  }
}

IpcConnectionLimits::Timed IpcConnectionLimits::timed() const {
  std::lock_guard lock(mutex_);
  Timed counts;
  for (const Ticket& entry : timed_) ++(entry->in_request ? counts.in_request : counts.awaiting_first_byte);
  return counts;
}

}  // namespace tavrel::zizaru
