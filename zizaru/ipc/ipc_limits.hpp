#pragma once
// The limits an IPC listener puts on connections that are not being answered, so that no local
// user can hold any number of them open:
//  - a new connection has 30 s from its accept to send its first byte;
//  - a request has 30 s from its first byte for its head and body to arrive; when either runs out
//    the connection is closed without a reply;
//  - at most 64 connections that have not yet sent a whole request may be open: admitting one
//    more closes the oldest of them;
//  - a connection that has been answered and keeps the connection alive waits at most 60 s for the
//    first byte of its next request, and at most 32 connections may wait so: one more closes the
//    one that has waited longest.
// The running of a request and the writing of its answer, however long, are not limited. One
// object per listener, driven by its clock, so a manual clock drives it in tests.
//
// Thread-safe: one mutex, held for short in-memory steps only; the drops are called after it is
// released.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "base/runtime/cancellation.hpp"
#include "base/time.hpp"

namespace tavrel::zizaru {

class IpcConnectionLimits {
 public:
  static constexpr std::chrono::seconds kRequestTime{30};
  static constexpr std::size_t kMaxAwaitingRequest = 64;
  static constexpr std::chrono::seconds kIdleTime{60};
  static constexpr std::size_t kMaxIdle = 32;

  // `clock` must outlive the object.
  explicit IpcConnectionLimits(base::Clock& clock = base::system_clock()) : clock_(clock) {}
  IpcConnectionLimits(const IpcConnectionLimits&) = delete;
  IpcConnectionLimits& operator=(const IpcConnectionLimits&) = delete;

  struct Entry;
  using Ticket = std::shared_ptr<Entry>;

  // A connection just accepted; its time to send a first byte starts now. `drop` ends it without a
  // reply: it is called at most once, on any thread, and must only hand the work to the
  // connection's own strand. Admitting one connection too many drops the oldest that has not yet
  // sent a whole request.
  Ticket admit(std::function<void()> drop);
  // The first byte of a request has arrived: the request has kRequestTime from now. It ends the
  // connection's idle wait.
  void request_begun(const Ticket& ticket);
  // The request's head and body have arrived: the connection is no longer timed nor counted.
  // False when it has been dropped already; then it must not be answered.
  bool request_received(const Ticket& ticket);
  // The connection has been answered and waits for its next request: for kIdleTime from now, as
  // one of at most kMaxIdle; one more drops the one idle longest.
  void idle(const Ticket& ticket);
  // The connection has ended.
  void leave(const Ticket& ticket);

  // The clock the limits run on, which the listener's other waits share.
  base::Clock& clock() const { return clock_; }

  // Drops the connections whose time has run out, until `stop` fires. Run one per listener.
  boost::asio::awaitable<void> enforce(base::CancellationToken stop);

  // The connections being timed now: those that have sent nothing yet, those in the middle of a
  // request, and those idle between requests.
  struct Timed {
    std::size_t awaiting_first_byte = 0;
    std::size_t in_request = 0;
    std::size_t idle = 0;
  };
  Timed timed() const;

 private:
  using Entries = std::list<Ticket>;
  void untime(Entry& entry);                                      // under mutex_
  std::function<void()> take_drop(Entry& entry);                  // under mutex_
  std::vector<std::function<void()>> expire(base::SteadyTime now);  // under mutex_

  base::Clock& clock_;
  mutable std::mutex mutex_;
  // Timed connections in the order of their deadlines: each deadline is "now" plus the same
  // kRequestTime when it is set, so appending keeps the order.
  Entries timed_;     // guarded by mutex_
  Entries awaiting_;  // guarded by mutex_; not yet a whole request, oldest first
  // Idle connections, in the order of their deadlines (now plus kIdleTime each) and so of their age.
  Entries idle_;  // guarded by mutex_
};

}  // namespace tavrel::zizaru
