// The daemon's P2P signal task in a build without direct transports: it must keep reading the
// core's inbound P2P signal queue, or the inbound pipeline (and the relay connection behind it)
// waits for room for good once a contact has sent a queue's worth of signals.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "base/log/capture.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"
#include "zizaru/daemon/daemon_tasks.hpp"

namespace tavrel::zizaru {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

constexpr std::string_view kDropped = "P2P signal dropped: direct transports not available in this build";

class P2PSignalStandIn : public ::testing::Test {
 protected:
  P2PSignalStandIn() : b_mailbox_(pair_.b.mailbox()), b_core_(std::move(pair_.b.core)) {}

  // One real signal from A, sealed with A's session and taken in by B's pipeline.
  agent::Result<void> deliver_signal(int n) {
    protocol::PlaintextPayload payload;
    payload.content_type = protocol::ContentKind::P2PSignal;
    const std::string json = R"({"type":"IceCandidate","candidate":"c)" + std::to_string(n) + R"("})";
    payload.body.assign(json.begin(), json.end());
    auto sealed = pair_.a.run(pair_.a.core->crypto->encrypt(b_mailbox_, payload));
    if (!sealed) return base::unexpected(sealed.error());
    return pair_.b.run(b_core_->handle_incoming->handle_incoming(std::move(*sealed)));
  }

  // Delivers `count` signals on a thread of its own; true when all were taken in within `bound`.
  // Should the pipeline be stuck on a full queue, the test drains the queue itself so that it can
  // end and report the failure.
  bool deliver_all(int count, std::chrono::seconds bound) {
    auto run = std::async(std::launch::async, [this, count] {
      for (int i = 0; i < count; ++i) {
        if (!deliver_signal(i)) return false;
      }
      return true;
    });
    if (run.wait_for(bound) == std::future_status::ready) return run.get();
    while (run.wait_for(10ms) != std::future_status::ready) {
      if (auto slot = b_core_->p2p_signals->try_lock(); slot && **slot) {
        while ((**slot)->try_receive()) {
        }
      }
    }
    (void)run.get();
    return false;
  }

  std::future<void> start(base::CancellationToken shutdown) {
    return asio::co_spawn(pair_.runtime.context(), tasks_.p2p_signal_bridge(b_core_, std::move(shutdown)),
                          asio::use_future);
  }

  bool slot_is_empty() {
    auto slot = b_core_->p2p_signals->try_lock();
    return slot && !**slot;
  }

  test::AgentPairFixture pair_;
  protocol::MailboxId b_mailbox_;
  CoreRef b_core_;
  DaemonTasks tasks_ = default_daemon_tasks();
};

TEST_F(P2PSignalStandIn, TakesTheQueueAndDropsEverySignalUntilTheStopRequest) {
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  base::CancellationToken shutdown;
  auto task = start(shutdown);
  ASSERT_TRUE(eventually([&] { return slot_is_empty(); }));

  // Twice the queue's capacity: without a reader the 65th signal would never be taken in.
  constexpr int kSignals = 2 * static_cast<int>(agent::p2p::kP2PSignalQueueCapacity);
  ASSERT_TRUE(deliver_all(kSignals, 30s));
  ASSERT_TRUE(eventually([&] { return capture.events_with_message(kDropped).size() == kSignals; }));
  for (const auto& e : capture.events_with_message(kDropped)) {
    EXPECT_EQ(e.target, "tavrel_zizaru::daemon");
    EXPECT_EQ(e.level, base::log::Level::kDebug);
    EXPECT_EQ(e.field("contact_id"), pair_.a_at_b);
  }
  const auto stand_in = capture.events_with_message("task not available in this build");
  ASSERT_EQ(stand_in.size(), 1u);
  EXPECT_EQ(stand_in[0].field("task"), "p2p_signal_bridge");
  EXPECT_EQ(stand_in[0].field("needs"), "direct transports");

  EXPECT_EQ(task.wait_for(50ms), std::future_status::timeout);
  shutdown.cancel();
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  task.get();

  // The queue closed with the task: later signals are dropped by the pipeline instead of waiting.
  ASSERT_TRUE(deliver_all(static_cast<int>(agent::p2p::kP2PSignalQueueCapacity) + 1, 30s));
  EXPECT_EQ(capture.events_with_message(kDropped).size(), static_cast<std::size_t>(kSignals));
}

TEST_F(P2PSignalStandIn, AQueueAlreadyTakenLeavesOnlyTheWaitForTheStopRequest) {
  {
    auto slot = b_core_->p2p_signals->try_lock();
    ASSERT_TRUE(slot && **slot);
    (*slot)->reset();
  }
  base::log::ScopedCapture capture("tavrel_zizaru=debug");
  base::CancellationToken shutdown;
  auto task = start(shutdown);
  ASSERT_TRUE(eventually([&] { return capture.events_with_message("task not available in this build").size() == 1; }));
  EXPECT_EQ(task.wait_for(50ms), std::future_status::timeout);
  shutdown.cancel();
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  task.get();
  EXPECT_TRUE(capture.events_with_message(kDropped).empty());
}

}  // namespace
}  // namespace tavrel::zizaru
