#pragma once
// A real P2P event loop on a thread of its own, driven from a test's thread through its queues.
// Every wait is bounded: a wait that runs out answers nothing, and the caller's check fails.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/p2p/event_loop.hpp"

namespace tavrel::test {

inline constexpr std::chrono::seconds kP2pHarnessWait{20};

// Polls `take` (a try_receive) until it answers or `limit` has passed.
template <class Take>
auto p2p_poll(Take take, std::chrono::milliseconds limit = kP2pHarnessWait) -> decltype(take()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto item = take()) return item;
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class P2pLoopHarness {
 public:
  explicit P2pLoopHarness(agent::p2p::P2pLoopOptions options) : P2pLoopHarness(std::move(options), Queues{}) {}

  // Bound to 127.0.0.1 with the candidate 127.0.0.1: loops of one test can reach each other.
  static agent::p2p::P2pLoopOptions loopback_options() {
    agent::p2p::P2pLoopOptions options;
    options.bind = {boost::asio::ip::address_v4::loopback(), 0};
    options.local_candidates = {boost::asio::ip::address_v4::loopback()};
    return options;
  }

  ~P2pLoopHarness() { stop(); }
  P2pLoopHarness(const P2pLoopHarness&) = delete;
  P2pLoopHarness& operator=(const P2pLoopHarness&) = delete;

  void command(agent::p2p::P2pCommand command) {
    ASSERT_EQ(commands_->try_send(std::move(command)), base::SendStatus::kOk);
  }

  // Sends a command carrying a reply and waits for the answer.
  template <class Build>
  std::optional<agent::Result<void>> call(Build build) {
    auto [reply, answer] = agent::p2p::p2p_reply_channel();
    command(build(std::move(reply)));
    return p2p_poll([&] { return answer.try_receive(); });
  }
  std::optional<agent::Result<void>> connect(const std::string& contact_id) {
    return call([&](agent::p2p::P2pReplySender reply) {
      return agent::p2p::P2pCommand{agent::p2p::P2pConnect{contact_id, std::move(reply)}};
    });
  }
  std::optional<agent::Result<void>> send(const std::string& contact_id, std::vector<std::uint8_t> data) {
    return call([&](agent::p2p::P2pReplySender reply) {
      return agent::p2p::P2pCommand{agent::p2p::P2pSend{contact_id, std::move(data), std::move(reply)}};
    });
  }
  void signal(const std::string& contact_id, agent::p2p::P2PSignal signal) {
    command(agent::p2p::P2pSignalCommand{contact_id, std::move(signal)});
  }

  std::optional<agent::p2p::P2pEvent> next_event(std::chrono::milliseconds limit = kP2pHarnessWait) {
    return p2p_poll([&] { return events_.try_receive(); }, limit);
  }
  // Skips state changes until an event of kind E arrives.
  template <class E>
  std::optional<E> next_of(std::chrono::milliseconds limit = kP2pHarnessWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto event = next_event(left);
      if (!event) return std::nullopt;
      if (auto* wanted = std::get_if<E>(&*event)) return std::move(*wanted);
      if (!std::holds_alternative<agent::p2p::P2pStateChanged>(*event)) skipped_.push_back(std::move(*event));
    }
  }
  const std::vector<agent::p2p::P2pEvent>& skipped() const { return skipped_; }

  bool completed(std::chrono::milliseconds limit = kP2pHarnessWait) {
    return p2p_poll([&] { return completion_.try_receive(); }, limit).has_value();
  }
  // Drops the test's command sender (the loop then ends) and waits for the thread.
  void stop() {
    if (!thread_.joinable()) return;
    commands_.reset();
    if (ended_ || completed()) {
      thread_.join();
    } else {
      ADD_FAILURE() << "the P2P loop did not end";
      thread_.detach();
    }
    ended_ = true;
  }
  // Marks the completion as already seen (after a test waited for it itself).
  void mark_ended() { ended_ = true; }
  agent::p2p::P2pEventReceiver& events() { return events_; }
  void drop_events() { events_.close(); }

 private:
  struct Queues {
    std::pair<agent::p2p::P2pCommandSender, agent::p2p::P2pCommandReceiver> commands =
        base::bounded_channel<agent::p2p::P2pCommand>(agent::p2p::kP2pCommandQueueCapacity);
    std::pair<agent::p2p::P2pEventSender, agent::p2p::P2pEventReceiver> events =
        base::bounded_channel<agent::p2p::P2pEvent>(agent::p2p::kP2pEventQueueCapacity);
    std::pair<agent::p2p::P2pCompletionSender, base::ChannelReceiver<std::monostate>> completion =
        base::bounded_channel<std::monostate>(1);
  };

  P2pLoopHarness(agent::p2p::P2pLoopOptions options, Queues queues)
      : commands_(std::move(queues.commands.first)),
        events_(std::move(queues.events.second)),
        completion_(std::move(queues.completion.second)) {
    thread_ = std::thread([commands = std::move(queues.commands.second), events = std::move(queues.events.first),
                           completion = std::move(queues.completion.first), options = std::move(options)]() mutable {
      agent::p2p::run_p2p_event_loop(std::move(commands), std::move(events), std::move(completion), std::move(options));
    });
  }

  std::optional<agent::p2p::P2pCommandSender> commands_;
  agent::p2p::P2pEventReceiver events_;
  base::ChannelReceiver<std::monostate> completion_;
  std::vector<agent::p2p::P2pEvent> skipped_;
  std::thread thread_;
  bool ended_ = false;
};

}  // namespace tavrel::test
