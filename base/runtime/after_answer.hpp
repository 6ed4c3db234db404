#pragma once
// AfterAnswer: the work a request leaves for after its answer has gone out, such as the commit of a
// record the answer does not depend on. The request's own task runs it once the answer is written,
// so that the caller does not wait for it, and still before that task ends, so that a clean stop
// loses none of it. Whoever queues work must be sure that someone runs it: unrun work is dropped
// with the object.
//
// One request's, used by one coroutine at a time.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <utility>

namespace tavrel::base {

class AfterAnswer {
 public:
  AfterAnswer() = default;
  AfterAnswer(const AfterAnswer&) = delete;
  AfterAnswer& operator=(const AfterAnswer&) = delete;

  // Queues `work`, which has not started; it runs after what was queued before it. Its frame must
  // own what it uses (arguments by value), since it runs after the caller has returned.
  void then(boost::asio::awaitable<void> work) { work_.push_back(std::move(work)); }

  bool empty() const { return work_.empty(); }

  // Runs the queued work in order, work queued meanwhile included, and leaves none. An exception
  // from one piece of work ends the run there and reaches the caller.
  boost::asio::awaitable<void> run() {
    while (!work_.empty()) {
      boost::asio::awaitable<void> next = std::move(work_.front());
      work_.pop_front();
      co_await std::move(next);
    }
  }

 private:
  std::deque<boost::asio::awaitable<void>> work_;
};

}  // namespace tavrel::base
