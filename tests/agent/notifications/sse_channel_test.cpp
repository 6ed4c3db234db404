// The daemon's SSE channel over a notification broadcast and a stream count like the agent core's:
// what a following stream receives and writes, the outcome read from the count, and the warnings of
// a run of deliveries that found no stream.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "agent/notifications/channels/sse.hpp"
#include "agent/notifications/push_params.hpp"
#include "base/log/capture.hpp"
#include "base/runtime/runtime.hpp"
#include "tests/support/block_on.hpp"

namespace tavrel::test_sse {
namespace {

using namespace agent;
using namespace agent::notifications;

class SseChannel : public ::testing::Test {
 protected:
  bool deliver(const McpNotification& n) {
    auto delivered = test::block_on(runtime_, channel_.deliver(n));
    EXPECT_TRUE(delivered.has_value());
    return delivered && *delivered;
  }
  // The next event as an /api/v1/events stream names it and writes its data; "" when none is there.
  std::pair<std::string, std::string> as_streamed(base::BroadcastReceiver<NotificationEvent>& rx) {
    auto item = rx.try_receive();
    if (!item || !item->has_value()) return {};
    const auto* n = std::get_if<McpNotification>(&item->value());
    if (n == nullptr) return {"not a Notification", ""};
    return {std::string(notification_kind_str(n->params.type)), push_params_to_json(n->params).dump()};
  }

  base::Runtime runtime_{1};
  base::BroadcastSender<NotificationEvent> sender_ =
      base::BroadcastSender<NotificationEvent>::create(kNotificationChannelCapacity);
  std::shared_ptr<std::atomic<std::uint32_t>> streams_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  notifications::SseChannel channel_{sender_, streams_};
};

TEST_F(SseChannel, DeliveryReachesAnOpenStreamAsTheStreamWritesIt) {
  auto stream = sender_.subscribe();
  *streams_ = 1;

  PushParams full;
  full.type = NotificationKind::NewMessage;
  full.contact_name = "Ana \"A\"";
  full.preview = "héllo\nthere";
  full.contact_tier = "warm";
  full.priority = NotificationPriority::High;
  full.timestamp = 1'780'000'000;
  full.message_id = "m1";
  full.sender_id = "c1";
  full.merged_count = 0;
  const McpNotification message{full, "notifications/tavrel/message"};
  EXPECT_TRUE(deliver(message));
  const auto [name, data] = as_streamed(stream);
  EXPECT_EQ(name, "new_message");
  EXPECT_EQ(data.find('\n'), std::string::npos);  // one data line
  const auto read_back = read_push_params(data);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, full);

  PushParams bare;
  bare.type = NotificationKind::UnreadSummary;
  bare.timestamp = 1;
  EXPECT_TRUE(deliver({bare, "notifications/tavrel/message"}));
  const std::pair<std::string, std::string> required_only{
      "unread_summary", R"({"type":"unread_summary","priority":"normal","timestamp":1})"};
  EXPECT_EQ(as_streamed(stream), required_only);

  // The count decides: a stream that goes before reading, or a broadcast nobody follows, still
  // counts as delivered while the count says a stream is open.
  { auto gone = std::move(stream); }
  EXPECT_TRUE(deliver(message));
  EXPECT_TRUE(channel_.is_available());
  EXPECT_EQ(channel_.name(), "sse");
}

TEST_F(SseChannel, DeliveriesWithoutAStreamDegradeAndWarnAtOneTenAndTwenty) {
  auto engine = sender_.subscribe();  // the engine's own receiver is no stream
  base::log::ScopedCapture capture("tavrel_agent::notifications::channels::sse=warn");
  PushParams p;
  p.timestamp = 5;
  const McpNotification n{p, "notifications/tavrel/message"};

  EXPECT_TRUE(channel_.is_available());  // fresh: healthy
  std::vector<int> warned_at;
  std::vector<std::string> texts;
  for (int delivery = 1; delivery <= 20; ++delivery) {
    capture.clear();
    EXPECT_FALSE(deliver(n)) << delivery;
    EXPECT_FALSE(channel_.is_available()) << delivery;
    for (const auto& event : capture.events()) {
      warned_at.push_back(delivery);
      texts.push_back(event.message);
      EXPECT_EQ(event.level, base::log::Level::kWarn);
      EXPECT_EQ(event.target, kSseLogTarget);
    }
  }
  EXPECT_EQ(warned_at, (std::vector<int>{1, 10, 20}));
  EXPECT_EQ(texts, (std::vector<std::string>{"SSE channel: no active subscribers, entering degraded state",
                                             "SSE channel: 10 consecutive failures, still no subscribers",
                                             "SSE channel: 20 consecutive failures, still no subscribers"}));
  auto sent = engine.try_receive();  // the event went out all the same
  ASSERT_TRUE(sent.has_value());

  *streams_ = 1;  // a stream opens: available at once, before any delivery
  EXPECT_TRUE(channel_.is_available());
  EXPECT_TRUE(deliver(n));
  *streams_ = 0;
  EXPECT_TRUE(channel_.is_available());  // the last delivery found one
  capture.clear();
  EXPECT_FALSE(deliver(n));  // the success reset the run: the first warning again
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message, "SSE channel: no active subscribers, entering degraded state");
}

}  // namespace
}  // namespace tavrel::test_sse
