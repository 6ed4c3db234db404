// The notification service over a broadcast like the agent core's: what each notify operation puts
// on it, what a receiver sees of it (nothing sent before it subscribed, a lag report once it falls
// 256 events behind, the end once every sending side is gone).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>

#include "agent/services/notification.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"

namespace tavrel::notify_service_test {
namespace {

using namespace agent;

// Runs notify operations to completion one by one on a one-thread runtime, so a receiver can be
// polled afterwards without waiting. The service holds the sending side of a fresh broadcast per
// test, and a receiver has to be taken with subscribe() before the sends it is meant to see. Reads
// go through try_receive(), which answers in two layers: an empty outer optional means nothing to
// report yet, and the inner result is either an event or a lag or close error.
struct NotifyService : ::testing::Test {
  void notify_new(std::string id) {
    auto done = test::block_on(runtime, service->notify_new_message("c1", "Alice", "hi", std::move(id)));
    EXPECT_TRUE(done.has_value());
  }

  base::Runtime runtime{1};
  // Held by pointer so that a test can destroy the service, and its sender with it, while a
  // receiver lives on.
  std::unique_ptr<NotificationService> service = std::make_unique<NotificationService>(
      base::BroadcastSender<NotificationEvent>::create(kNotificationChannelCapacity));
};

TEST_F(NotifyService, EachOperationSendsItsEventWithTheTextsInOrder) {
  auto receiver = service->subscribe();
  EXPECT_TRUE(test::block_on(runtime, service->notify_new_message("c1", "Alice", "hello", "m1")).has_value());
  EXPECT_TRUE(test::block_on(runtime, service->notify_text("Bob wants to connect")).has_value());
  EXPECT_TRUE(test::block_on(runtime, service->notify_system("session_resync", "Connection problem")).has_value());

  const NotificationEvent expected[] = {
      NotificationNewMessage{"c1", "Alice", "hello", "m1"},
      NotificationText{"Bob wants to connect"},
      NotificationSystem{"session_resync", "Connection problem"},
  };
  for (const auto& want : expected) {
    auto got = receiver.try_receive();
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(got->value(), want);
  }
  // Still open but drained: a closed queue would report an error here instead of an empty
  // optional.
  EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST_F(NotifyService, AnEventSentWithNobodySubscribedSucceedsAndIsNeverSeen) {
  notify_new("before");
  auto late = service->subscribe();
  EXPECT_FALSE(late.try_receive().has_value());
  notify_new("after");
  auto got = late.try_receive();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(std::get<NotificationNewMessage>(got->value()).message_id, "after");
}

TEST_F(NotifyService, AReceiver300EventsBehindLearnsOf44SkippedThenReadsThe45th) {
  auto slow = service->subscribe();
  // The queue keeps the newest 256 events, so 300 sends push out the oldest 300 - 256 = 44, m1 to
  // m44.
  for (int i = 1; i <= 300; ++i) notify_new("m" + std::to_string(i));

  auto lag = slow.try_receive();
  ASSERT_TRUE(lag.has_value());
  ASSERT_FALSE(lag->has_value());
  EXPECT_EQ(lag->error(), (base::BroadcastError{base::BroadcastError::kLagged, 44}));
  // The lag report moves the receiver on to the oldest event still held, so the same report does
  // not come twice.
  auto next = slow.try_receive();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(std::get<NotificationNewMessage>(next->value()).message_id, "m45");
}

TEST_F(NotifyService, ReleasingTheServiceClosesTheQueueAfterWhatIsQueued) {
  auto receiver = service->subscribe();
  notify_new("last");
  // One event is unread at this point: it is still delivered, and the closed error follows on the
  // next poll.
  service.reset();
  auto queued = receiver.try_receive();
  ASSERT_TRUE(queued.has_value() && queued->has_value());
  auto closed = receiver.try_receive();
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error().kind, base::BroadcastError::kClosed);
}

}  // namespace
}  // namespace tavrel::notify_service_test
