// Two agents through the test relay, B's listener in this process and a hook following B's push
// stream: a message from A reaches the hook as one push event, and a redelivery adds none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "tests/support/relay_agent.hpp"
#include "tests/zizaru/ipc/stream_fixture.hpp"

namespace tavrel::zizaru {
namespace {

using test::RawClient;

TEST(IpcTwoAgents, MessageFromAReachesTheHookOnceAsAPushEvent) {
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{true, &pki, 0, &clock}};
  test::RelayAgent a{relay, pki, clock};
  test::RelayAgent b{relay, pki, clock};
  const auto ids = test::pair_by_code(relay, clock, a, b);
  ASSERT_TRUE(ids) << ids.error();
  // B's core stays B's; the listener only borrows it.
  test::IpcServer server(std::shared_ptr<agent::AgentCore>(b.core.get(), [](agent::AgentCore*) {}), b.dir.path(),
                         clock);
  RawClient hook(server.socket());
  hook.get("/v1/push/subscribe", test::IpcStreamFixture::bearer());
  ASSERT_TRUE(hook.read_until("\r\n\r\n"));
  ASSERT_TRUE(hook.take_through("\r\n\r\n").starts_with("HTTP/1.1 200 OK"));

  std::string text;
  for (int i = 0; i < 10; ++i) text += "0123456789";
  const auto sent = a.send(ids->b_at_a, text);
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_TRUE(test::pump_until(clock, [&] { return hook.drain().find("event: push") != std::string::npos; }));
  ASSERT_TRUE(hook.read_until("}\n\n"));
  const std::string frame = hook.take_through("}\n\n");
  const auto data_at = frame.find("data: ");
  ASSERT_NE(data_at, std::string::npos) << frame;
  const auto event = nlohmann::ordered_json::parse(frame.substr(data_at + 6, frame.size() - data_at - 8));
  ASSERT_TRUE(event["kind"].contains("NewInboxMessage")) << event.dump();
  const auto& message = event["kind"]["NewInboxMessage"];
  // The pipeline's preview (the text inside its received-message frame), cut to 63 characters and "…".
  const auto preview = message["preview_text"].get<std::string>();
  EXPECT_TRUE(preview.ends_with("\u2026")) << preview;
  EXPECT_EQ(std::count_if(preview.begin(), preview.end(), [](char c) { return (c & 0xC0) != 0x80; }), 64) << preview;
  EXPECT_NE(preview.find("0123456789"), std::string::npos) << preview;
  EXPECT_TRUE(message["milestone"].is_null());
  EXPECT_EQ(message["contact_id"], ids->a_at_b);
  EXPECT_EQ(event["timestamp_ms"].get<std::int64_t>() % 1000, 0);

  // The same envelope delivered again: stored once, announced once.
  const std::size_t before = hook.received().size();
  ASSERT_TRUE(relay.inject(b.mailbox, protocol::Frame::deliver(*sent)));
  // A later message marks the point by which the redelivery has been handled.
  const auto later = a.send(ids->b_at_a, "later");
  ASSERT_TRUE(later);
  ASSERT_TRUE(test::pump_until(clock, [&] { return hook.drain().find("later") != std::string::npos; }));
  const std::string after = hook.received().substr(before);
  std::size_t events = 0;
  for (auto p = after.find("event: push"); p != std::string::npos; p = after.find("event: push", p + 1)) ++events;
  EXPECT_EQ(events, 1u) << after;
}

}  // namespace
}  // namespace tavrel::zizaru
