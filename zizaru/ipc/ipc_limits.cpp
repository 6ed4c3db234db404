#include "zizaru/ipc/ipc_limits.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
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
  std::optional<Entries::iterator> in_idle;      // its place in idle_, while idle
};

// A connection that turns idle is due kIdleTime later, never before anything admitted at the same
// moment: the enforcer's rest with nothing timed stays right.
static_assert(IpcConnectionLimits::kIdleTime >= IpcConnectionLimits::kRequestTime);

namespace {

void erase_from(std::list<IpcConnectionLimits::Ticket>& list,
                std::optional<std::list<IpcConnectionLimits::Ticket>::iterator>& place) {
  if (!place) return;
  list.erase(*place);
  place.reset();
}

}  // namespace

void IpcConnectionLimits::untime(Entry& entry) {
  erase_from(timed_, entry.in_timed);
  erase_from(idle_, entry.in_idle);
}

std::function<void()> IpcConnectionLimits::take_drop(Entry& entry) {
  untime(entry);
  erase_from(awaiting_, entry.in_awaiting);
  entry.dropped = true;
  return std::exchange(entry.drop, {});
}

std::vector<std::function<void()>> IpcConnectionLimits::expire(base::SteadyTime now) {
  std::vector<std::function<void()>> drops;
  for (Entries* list : {&timed_, &idle_}) {
    while (!list->empty() && list->front()->deadline <= now) {
      const Ticket expired = list->front();  // keeps the entry while the lists let go of it
      drops.push_back(take_drop(*expired));
    }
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
  erase_from(awaiting_, ticket->in_awaiting);
  return true;
}

void IpcConnectionLimits::idle(const Ticket& ticket) {
  std::function<void()> evicted;
  {
    std::lock_guard lock(mutex_);
    if (ticket->dropped) return;
    untime(*ticket);
    if (idle_.size() >= kMaxIdle) {
      const Ticket oldest = idle_.front();
      evicted = take_drop(*oldest);
    }
    ticket->deadline = clock_.steady_now() + kIdleTime;
    ticket->in_idle = idle_.insert(idle_.end(), ticket);
  }
  if (evicted) evicted();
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
      // With nothing timed, whatever is admitted or turns idle from now on is due kRequestTime
      // from now at the earliest: no wake-up is needed before then.
      next = now + kRequestTime;
      for (const Entries* list : {&timed_, &idle_}) {
        if (!list->empty()) next = std::min(next, list->front()->deadline);
      }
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
  counts.idle = idle_.size();
  return counts;
}

}  // namespace tavrel::zizaru
