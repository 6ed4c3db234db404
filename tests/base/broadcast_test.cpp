#include "base/runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrel::base {
namespace {

TEST(Broadcast, SlowReceiverGetsLaggedThenOldestRetained) {
  auto tx = BroadcastSender<int>::create(4);
  auto slow = tx.subscribe();
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(tx.send(i), 1u);
  auto first = slow.try_receive();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error(), (BroadcastError{BroadcastError::kLagged, 2}));
  for (int expected = 3; expected <= 6; ++expected) {
    auto item = slow.try_receive();
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(item->value(), expected);
  }
  EXPECT_FALSE(slow.try_receive().has_value());  // nothing new yet
}

TEST(Broadcast, NoReceiversDropsAndNewReceiverStartsAtNextItem) {
  auto tx = BroadcastSender<int>::create(8);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto item = rx.try_receive();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ(item->value(), 2);
}

TEST(Broadcast, ClosedAfterTheSendersGoAndEveryReceiverWakes) {
  asio::io_context io;
  std::vector<Expected<int, BroadcastError>> results;
  {
    auto tx = BroadcastSender<int>::create(8);
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(
          io,
          [&, rx = tx.subscribe()]() mutable -> asio::awaitable<void> {
            results.push_back(co_await rx.receive());
            results.push_back(co_await rx.receive());
          },
          asio::detached);
    }
    io.poll();
    EXPECT_EQ(tx.send(7), 3u);
  }
  io.run();
  ASSERT_EQ(results.size(), 6u);
  int values = 0, closed = 0;
  for (const auto& r : results) {
    if (r.has_value()) {
      EXPECT_EQ(r.value(), 7);
      ++values;
    } else if (r.error().kind == BroadcastError::kClosed) {
      ++closed;
    }
  }
  EXPECT_EQ(values, 3);
  EXPECT_EQ(closed, 3);
}

// Receivers that are callbacks, not coroutines: each result re-arms the next receive.
struct CallbackLog {
  std::vector<Expected<int, BroadcastError>> results;
  std::vector<boost::system::error_code> errors;
};

void receive_into(BroadcastReceiver<int>& rx, asio::io_context& io, CallbackLog& log, int rearm) {
  rx.async_receive(asio::bind_executor(io, [&rx, &io, &log, rearm](boost::system::error_code ec, Expected<int, BroadcastError> item) {
    if (ec) {
      log.errors.push_back(ec);
      return;
    }
    log.results.push_back(std::move(item));
    if (rearm > 1) receive_into(rx, io, log, rearm - 1);
  }));
}

TEST(Broadcast, CallbackReceiversGetEveryItemInOrderThenClosed) {
  asio::io_context io;
  std::vector<CallbackLog> logs(3);
  std::optional<BroadcastSender<int>> tx = BroadcastSender<int>::create(8);
  std::vector<BroadcastReceiver<int>> receivers;
  for (int r = 0; r < 3; ++r) receivers.push_back(tx->subscribe());
  for (int r = 0; r < 3; ++r) receive_into(receivers[r], io, logs[r], 4);
  // The loop stops whenever it runs out of work, so each step restarts it.
  io.poll();
  io.restart();
  tx->send(1);  // wakes the waiting receivers
  io.poll();
  io.restart();
  for (const auto& log : logs) EXPECT_EQ(log.results.size(), 1u);
  tx->send(2);
  tx->send(3);  // queued: the next receives find them without waiting
  io.poll();
  io.restart();
  for (const auto& log : logs) EXPECT_EQ(log.results.size(), 3u);
  tx.reset();  // every sender gone
  io.run();
  for (const auto& log : logs) {
    ASSERT_EQ(log.results.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(log.results[i].has_value());
      EXPECT_EQ(log.results[i].value(), i + 1);
    }
    ASSERT_FALSE(log.results[3].has_value());
    EXPECT_EQ(log.results[3].error().kind, BroadcastError::kClosed);
    EXPECT_TRUE(log.errors.empty());
  }
}

// A cancel that lands while the receive waits, or after the wake-up was posted but before it ran,
// aborts that receive and leaves the item for the next one.
TEST(Broadcast, CancelledCallbackReceiveLosesNoItem) {
  for (const bool cancel_after_wake : {false, true}) {
    SCOPED_TRACE(cancel_after_wake ? "cancel after the wake-up" : "cancel while waiting");
    asio::io_context io;
    auto tx = BroadcastSender<int>::create(8);
    auto rx = tx.subscribe();
    CallbackLog log;
    asio::cancellation_signal cancel;
    rx.async_receive(asio::bind_cancellation_slot(
        cancel.slot(), asio::bind_executor(io, [&log](boost::system::error_code ec, Expected<int, BroadcastError> item) {
          if (ec) log.errors.push_back(ec);
          else log.results.push_back(std::move(item));
        })));
    io.poll();
    io.restart();  // the loop stops once it runs out of work
    if (cancel_after_wake) tx.send(5);
    cancel.emit(asio::cancellation_type::terminal);
    if (!cancel_after_wake) tx.send(5);
    io.poll();
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], asio::error::operation_aborted);
    EXPECT_TRUE(log.results.empty());
    auto item = rx.try_receive();
    ASSERT_TRUE(item && item->has_value());
    EXPECT_EQ(item->value(), 5);
  }
}

// Waiters of one loop are resumed together; one that throws must not strand the others.
TEST(Broadcast, ThrowingReceiverDoesNotStrandTheOthers) {
  asio::io_context io;
  auto tx = BroadcastSender<int>::create(8);
  auto thrower = tx.subscribe();
  std::vector<BroadcastReceiver<int>> others;
  for (int r = 0; r < 3; ++r) others.push_back(tx.subscribe());
  thrower.async_receive(asio::bind_executor(io, [](boost::system::error_code, Expected<int, BroadcastError>) {
    throw std::runtime_error("receiver failed");
  }));
  std::vector<CallbackLog> logs(3);
  for (int r = 0; r < 3; ++r) receive_into(others[r], io, logs[r], 1);
  io.poll();
  io.restart();  // the loop stops once it runs out of work
  EXPECT_EQ(tx.send(9), 4u);
  EXPECT_THROW(io.poll(), std::runtime_error);
  io.restart();
  io.poll();
  for (const auto& log : logs) {
    ASSERT_EQ(log.results.size(), 1u);
    ASSERT_TRUE(log.results[0].has_value());
    EXPECT_EQ(log.results[0].value(), 9);
  }
}

// A receive whose receiver goes away never runs, and its handler is released: while it waits, and
// after its wake-up was posted in the same batch as the others'.
TEST(Broadcast, ReceiverGoneWithItsReceivePendingLeavesNothingBehind) {
  for (const bool after_wake : {false, true}) {
    SCOPED_TRACE(after_wake ? "gone after the wake-up was posted" : "gone while waiting");
    asio::io_context io;
    auto tx = BroadcastSender<int>::create(8);
    std::vector<BroadcastReceiver<int>> others;
    for (int r = 0; r < 2; ++r) others.push_back(tx.subscribe());
    std::optional<BroadcastReceiver<int>> leaving = tx.subscribe();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;  // alive while the handler is
    bool ran = false;
    leaving->async_receive(asio::bind_executor(
        io, [token = std::move(token), &ran](boost::system::error_code, Expected<int, BroadcastError>) { ran = true; }));
    std::vector<CallbackLog> logs(2);
    for (int r = 0; r < 2; ++r) receive_into(others[r], io, logs[r], 2);
    io.poll();
    io.restart();
    if (after_wake) {
      EXPECT_EQ(tx.send(4), 3u);
      leaving.reset();
    } else {
      leaving.reset();
      EXPECT_TRUE(watch.expired());
      EXPECT_EQ(tx.send(4), 2u);
    }
    EXPECT_EQ(tx.send(5), 2u);
    io.poll();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
    for (const auto& log : logs) {
      ASSERT_EQ(log.results.size(), 2u);
      EXPECT_EQ(log.results[0].value(), 4);
      EXPECT_EQ(log.results[1].value(), 5);
    }
  }
}

// A receiver keeps one waiter for all its receives. Its loop shutting down drops a pending receive;
// the next receive, on a new loop (here at the same address), is dropped by that loop's shutdown
// too, so no later send can reach a loop that is gone.
TEST(Broadcast, ReceiveDroppedWithItsLoopAndWaitingAgainOnTheNext) {
  auto tx = BroadcastSender<int>::create(8);
  auto rx = tx.subscribe();
  std::optional<asio::io_context> io;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    io.emplace();
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    rx.async_receive(asio::bind_executor(*io, [token = std::move(token)](boost::system::error_code, Expected<int, BroadcastError>) {}));
    io->poll();
    io.reset();
    EXPECT_TRUE(watch.expired());
  }
  EXPECT_EQ(tx.send(1), 1u);  // wakes nobody: no waiter is left
  io.emplace();
  CallbackLog log;
  receive_into(rx, *io, log, 2);
  io->poll();
  io->restart();
  EXPECT_EQ(tx.send(2), 1u);
  io->poll();
  ASSERT_EQ(log.results.size(), 2u);
  EXPECT_EQ(log.results[0].value(), 1);
  EXPECT_EQ(log.results[1].value(), 2);
}

// A waiting receiver is handed its item when it is woken; sends that overrun the ring before it
// runs make the next receive report the loss, then go on from the oldest retained item.
TEST(Broadcast, WokenReceiverOverrunBeforeItRunsGetsItsItemThenLagged) {
  asio::io_context io;
  auto tx = BroadcastSender<int>::create(2);
  auto rx = tx.subscribe();
  CallbackLog log;
  receive_into(rx, io, log, 4);
  io.poll();
  io.restart();
  for (int i = 1; i <= 4; ++i) tx.send(i);  // the first wakes it; 3 and 4 are retained
  io.poll();
  ASSERT_EQ(log.results.size(), 4u);
  EXPECT_EQ(log.results[0].value(), 1);
  ASSERT_FALSE(log.results[1].has_value());
  EXPECT_EQ(log.results[1].error(), (BroadcastError{BroadcastError::kLagged, 1}));
  EXPECT_EQ(log.results[2].value(), 3);
  EXPECT_EQ(log.results[3].value(), 4);
}

// Only one of many racing subscribers gets the receiver; once it is gone the next one may.
TEST(Broadcast, ExclusiveSubscribeHasOneWinnerAmongRacingThreads) {
  auto tx = BroadcastSender<int>::create(8);
  constexpr int kThreads = 16;
  std::vector<std::optional<BroadcastReceiver<int>>> won(kThreads);
  {
    std::latch start(kThreads);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        won[static_cast<std::size_t>(i)] = tx.try_subscribe_exclusive();
      });
    }
  }
  const auto winners = std::count_if(won.begin(), won.end(), [](const auto& r) { return r.has_value(); });
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(tx.receiver_count(), 1u);

  auto plain = tx.subscribe();  // any receiver, exclusive or not, blocks the next exclusive one
  for (auto& r : won) r.reset();
  EXPECT_FALSE(tx.try_subscribe_exclusive().has_value());
  { auto gone = std::move(plain); }
  auto next = tx.try_subscribe_exclusive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(tx.send(7), 1u);
  auto item = next->try_receive();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ(item->value(), 7);
}

// An offer that answers from a script, one outcome per item, and keeps what it took.
struct ScriptedBroadcastOffer {
  std::vector<BroadcastOffer> script = {};
  std::vector<int> taken = {};
  std::size_t shown = 0;
  bool throw_instead = false;

  static BroadcastOffer take(void* context, const int& item) {
    auto& self = *static_cast<ScriptedBroadcastOffer*>(context);
    if (self.throw_instead) throw std::runtime_error("offer failed");
    const BroadcastOffer outcome = self.script.at(self.shown++);
    if (outcome != BroadcastOffer::kDeclined) self.taken.push_back(item);
    return outcome;
  }
  BroadcastReceiver<int>::Offer offer() { return {&ScriptedBroadcastOffer::take, this}; }
};

void receive_offering_into(BroadcastReceiver<int>& rx, asio::io_context& io, ScriptedBroadcastOffer& offer,
                           CallbackLog& log) {
  rx.async_receive_offering(offer.offer(),
                            asio::bind_executor(io, [&log](boost::system::error_code ec, Expected<int, BroadcastError> item) {
                              if (ec) log.errors.push_back(ec);
                              else log.results.push_back(std::move(item));
                            }));
}

// Items taken by the offer never reach the receive, which keeps waiting on the same thread's
// behalf; a decline hands the item over as a plain receive would; a take that asks for a wake-up
// completes with would_block; the order of items stays whole across all three.
TEST(Broadcast, OfferTakesItemsWhileTheReceiveWaits) {
  struct Case {
    const char* name;
    std::vector<BroadcastOffer> script;
    std::vector<int> taken;
    std::optional<int> received;                  // the item the receive completes with
    boost::system::error_code error;              // or its error
    int next_plain;                               // what a plain receive gets afterwards
  };
  using O = BroadcastOffer;
  const std::vector<Case> cases = {
      {"taken twice, then declined", {O::kTaken, O::kTaken, O::kDeclined}, {1, 2}, 3, {}, 4},
      {"taken, then taken with a wake-up", {O::kTaken, O::kTakenWake}, {1, 2}, std::nullopt,
       asio::error::would_block, 3},
      {"declined at once", {O::kDeclined}, {}, 1, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto tx = BroadcastSender<int>::create(8);
    auto rx = tx.subscribe();
    ScriptedBroadcastOffer offer{.script = c.script};
    CallbackLog log;
    receive_offering_into(rx, io, offer, log);
    io.poll();
    io.restart();
    for (int item = 1; item <= 4; ++item) {
      tx.send(item);
      io.poll();  // a completed receive runs; the later items wait in the ring
      io.restart();
    }
    EXPECT_EQ(offer.taken, c.taken);
    EXPECT_EQ(offer.shown, c.script.size());  // never shown an item once the receive completed
    if (c.received) {
      ASSERT_EQ(log.results.size(), 1u);
      ASSERT_TRUE(log.results[0].has_value());
      EXPECT_EQ(log.results[0].value(), *c.received);
      EXPECT_TRUE(log.errors.empty());
    } else {
      EXPECT_TRUE(log.results.empty());
      EXPECT_EQ(log.errors, std::vector<boost::system::error_code>{c.error});
    }
    auto next = rx.try_receive();
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ(next->value(), c.next_plain);
  }
}

// A throwing offer counts as a decline; a receiver that fell behind is never offered the items it
// lost, and gets its lagged error as before; a cancel while the offer keeps taking loses nothing.
TEST(Broadcast, OfferFailuresLagAndCancelLeaveTheReceiveAsPlain) {
  {
    SCOPED_TRACE("throwing offer");
    asio::io_context io;
    auto tx = BroadcastSender<int>::create(8);
    auto rx = tx.subscribe();
    ScriptedBroadcastOffer offer;
    offer.throw_instead = true;
    CallbackLog log;
    receive_offering_into(rx, io, offer, log);
    io.poll();
    io.restart();
    tx.send(7);
    io.poll();
    ASSERT_EQ(log.results.size(), 1u);
    ASSERT_TRUE(log.results[0].has_value());
    EXPECT_EQ(log.results[0].value(), 7);
  }
  {
    SCOPED_TRACE("lagged before the receive");
    asio::io_context io;
    auto tx = BroadcastSender<int>::create(2);
    auto rx = tx.subscribe();
    for (int item = 1; item <= 5; ++item) tx.send(item);
    ScriptedBroadcastOffer offer{.script = {BroadcastOffer::kTaken}};
    CallbackLog log;
    receive_offering_into(rx, io, offer, log);
    io.poll();
    EXPECT_EQ(offer.shown, 0u);
    ASSERT_EQ(log.results.size(), 1u);
    ASSERT_FALSE(log.results[0].has_value());
    EXPECT_EQ(log.results[0].error(), (BroadcastError{BroadcastError::kLagged, 3}));
  }
  {
    SCOPED_TRACE("cancelled after takes");
    asio::io_context io;
    auto tx = BroadcastSender<int>::create(8);
    auto rx = tx.subscribe();
    ScriptedBroadcastOffer offer{.script = {BroadcastOffer::kTaken}};
    CallbackLog log;
    asio::cancellation_signal cancel;
    rx.async_receive_offering(
        offer.offer(), asio::bind_cancellation_slot(
                           cancel.slot(), asio::bind_executor(io, [&log](boost::system::error_code ec,
                                                                         Expected<int, BroadcastError> item) {
                             if (ec) log.errors.push_back(ec);
                             else log.results.push_back(std::move(item));
                           })));
    io.poll();
    io.restart();
    tx.send(1);
    cancel.emit(asio::cancellation_type::terminal);
    tx.send(2);
    io.poll();
    EXPECT_EQ(offer.taken, std::vector<int>{1});
    EXPECT_EQ(log.errors, std::vector<boost::system::error_code>{asio::error::operation_aborted});
    auto next = rx.try_receive();
    ASSERT_TRUE(next && next->has_value());
    EXPECT_EQ(next->value(), 2);
  }
}

}  // namespace
}  // namespace tavrel::base
