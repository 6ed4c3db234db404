// /api/v1/events on a real Unix socket: framing, fan-out, the keep-alive on the manual clock, the
// lagged event and the follower count.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "agent/notifications/push_params.hpp"
#include "base/log/capture.hpp"
#include "tests/zizaru/ipc/stream_fixture.hpp"
#include "zizaru/ipc/event_stream.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;
using test::RawClient;

agent::McpNotification new_message(std::string message_id, std::string preview = "hello") {
  agent::PushParams p;
  p.type = agent::NotificationKind::NewMessage;
  p.contact_name = "Ana";
  p.preview = std::move(preview);
  p.priority = agent::NotificationPriority::High;
  p.timestamp = 1'780'000'000;
  p.message_id = std::move(message_id);
  p.sender_id = "c-1";
  return {p, "notifications/tavrel/message"};
}

// Opens /api/v1/events and reads its head.
void follow(RawClient& client) {
  client.get("/api/v1/events");
  ASSERT_TRUE(client.read_until("\r\n\r\n"));
  const std::string head = client.take_through("\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  const std::regex type("content-type: text/event-stream\r\n", std::regex::icase);
  const std::regex cache("cache-control: no-cache\r\n", std::regex::icase);
  EXPECT_TRUE(std::regex_search(head, type)) << head;
  EXPECT_TRUE(std::regex_search(head, cache)) << head;
}

// The next event's name and data, from the chunked body (chunk framing lines are skipped).
struct Event {
  std::string name, data;
};
Event next_event(RawClient& client) {
  if (!client.read_until("\n\n")) return {};
  const std::string text = client.take_through("\n\n");
  const auto name_at = text.find("event: ");
  const auto data_at = text.find("\ndata: ");
  if (name_at == std::string::npos || data_at == std::string::npos) return {"?", text};
  return {text.substr(name_at + 7, data_at - name_at - 7), text.substr(data_at + 7, text.size() - data_at - 9)};
}

TEST(EventStream, TwoFollowersReadEachNotificationOnce) {
  test::IpcStreamFixture f;
  RawClient a(f.socket()), b(f.socket());
  follow(a);
  follow(b);
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 2; }));
  const auto& sender = *f.core->notification_sender;
  // The service's own announcements to the engine never reach the stream.
  sender.send(agent::NotificationText{"for the engine"});
  sender.send(agent::NotificationSystem{"c", "m"});
  const auto sent = new_message("m-1");
  sender.send(sent);
  agent::McpNotification summary;
  summary.params.type = agent::NotificationKind::UnreadSummary;
  summary.params.timestamp = 1;
  sender.send(summary);
  for (RawClient* client : {&a, &b}) {
    const Event first = next_event(*client);
    EXPECT_EQ(first.name, "new_message");
    const auto read_back = agent::notifications::read_push_params(first.data);
    ASSERT_TRUE(read_back) << first.data;
    EXPECT_EQ(*read_back, sent.params);
    const Event second = next_event(*client);
    EXPECT_EQ(second.name, "unread_summary");
    EXPECT_EQ(second.data, R"({"type":"unread_summary","priority":"normal","timestamp":1})");
  }
}

// The followers share the bytes of the last notification framed: notifications that differ in
// one field only, and one that comes back after another, each reach every follower as themselves.
TEST(EventStream, FollowersGetNoStaleFrame) {
  test::IpcStreamFixture f;
  RawClient a(f.socket()), b(f.socket());
  follow(a);
  follow(b);
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 2; }));
  const std::vector<agent::McpNotification> sent{new_message("m-1"), new_message("m-1", "other"),
                                                 new_message("m-2"), new_message("m-1")};
  for (const auto& notification : sent) f.core->notification_sender->send(notification);
  for (RawClient* client : {&a, &b}) {
    for (const auto& notification : sent) {
      const Event event = next_event(*client);
      const auto read_back = agent::notifications::read_push_params(event.data);
      ASSERT_TRUE(read_back) << event.data;
      EXPECT_EQ(*read_back, notification.params);
    }
  }
}

TEST(EventStream, KeepAliveAfterFifteenQuietSecondsOnTheClock) {
  test::IpcStreamFixture f;
  RawClient client(f.socket());
  follow(client);
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 1; }));
  const auto& sender = *f.core->notification_sender;
  // At 14.9 s nothing is written: the next bytes are the event sent then, with no comment before.
  f.clock.advance(14'900ms);
  sender.send(new_message("m-1"));
  ASSERT_TRUE(client.read_until("m-1"));
  EXPECT_EQ(client.received().find(":\n\n"), std::string::npos) << client.received();
  ASSERT_TRUE(client.read_until("\n\n"));
  client.take_through("\n\n");
  // The event restarted the 15 s: still nothing 14.9 s after it, the comment at 15 s.
  f.clock.advance(14'900ms);
  sender.send(new_message("m-2"));
  ASSERT_TRUE(client.read_until("\n\n"));
  const std::string second = client.take_through("\n\n");
  EXPECT_NE(second.find("m-2"), std::string::npos) << second;
  EXPECT_EQ(second.find(":\n\n"), std::string::npos) << second;
  f.clock.advance(15s);
  ASSERT_TRUE(client.read_until(":\n\n"));
  EXPECT_EQ(client.take_through(":\n\n").find("event:"), std::string::npos);
}

TEST(EventStream, SlowFollowerGetsTheLaggedEventThenTheRestInOrder) {
  test::IpcStreamFixture f;
  RawClient slow(f.socket());
  follow(slow);
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 1; }));
  // Far more than the 256 events the broadcast keeps plus what the socket buffers hold, sent while
  // the follower reads nothing.
  constexpr int kEvents = 3000;
  const std::string padding(2000, 'x');
  for (int i = 0; i < kEvents; ++i) f.core->notification_sender->send(new_message("m-" + std::to_string(i), padding));
  ASSERT_TRUE(slow.read_until("\"m-" + std::to_string(kEvents - 1) + "\""));
  // Searched by hand: the text is megabytes long.
  const std::string& all = slow.received();
  constexpr std::string_view kLagged = "event: system\ndata: {\"type\":\"lagged\",\"skipped\":";
  // The sends may outrun the stream more than once; after the last lag nothing more is lost.
  const auto at = all.rfind(kLagged);
  ASSERT_NE(at, std::string::npos);
  std::size_t end = at + kLagged.size();
  const std::uint64_t skipped = std::stoull(all.substr(end, 20));
  EXPECT_GE(skipped, 1u);
  end = all.find("}\n\n", end);
  ASSERT_NE(end, std::string::npos);
  // The ids after it rise one by one to the last.
  constexpr std::string_view kId = "\"message_id\":\"m-";
  int previous = -1;
  int seen = 0;
  for (auto p = all.find(kId, end); p != std::string::npos; p = all.find(kId, p + 1), ++seen) {
    const int n = std::stoi(all.substr(p + kId.size(), 12));
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  EXPECT_EQ(previous, kEvents - 1);
  EXPECT_GE(seen, 1);
}

TEST(EventStream, FollowerCountFallsAsSoonAsAFollowerCloses) {
  test::IpcStreamFixture f;
  RawClient a(f.socket()), b(f.socket());
  follow(a);
  follow(b);
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 2; }));
  a.close();
  // Seen at once through the stream's pending read, not at its next write 15 s later.
  EXPECT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 1; }, 30s));
  // Bytes a follower sends are read and dropped; the stream goes on.
  b.send("anything at all\r\n\r\n");
  f.core->notification_sender->send(new_message("m-9"));
  EXPECT_EQ(next_event(b).name, "new_message");
  EXPECT_EQ(f.core->event_stream_count->load(), 1u);
}

TEST(EventStream, ListenerStopEndsOpenEventAndPushStreams) {
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  test::IpcStreamFixture f;
  RawClient events(f.socket()), pushes(f.socket());
  follow(events);
  pushes.get("/v1/push/subscribe", test::IpcStreamFixture::bearer());
  ASSERT_TRUE(pushes.read_until("\r\n\r\n"));
  ASSERT_TRUE(pushes.received().starts_with("HTTP/1.1 200 OK"));
  ASSERT_TRUE(test::eventually([&] { return f.core->event_stream_count->load() == 1; }));
  f.stop();  // returns once the listener has ended
  for (RawClient* client : {&events, &pushes}) {
    EXPECT_TRUE(client->read_to_end());
    EXPECT_TRUE(client->received().ends_with("0\r\n\r\n")) << client->received();
  }
  EXPECT_EQ(f.core->event_stream_count->load(), 0u);
  EXPECT_EQ(f.core->push_bus->receiver_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(f.socket()));
  EXPECT_EQ(capture.events_with_message("IPC server stopped").size(), 1u);
}

}  // namespace
}  // namespace tavrel::zizaru
