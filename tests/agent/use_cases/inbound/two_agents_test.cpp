// Two paired agents end to end: A sends with its send use case over a loopback same-host route that
// hands the envelope to B's pipeline; B stores and announces it once, whatever redelivers it, and
// keeps nothing readable at rest.

#include <fstream>
#include <iterator>

#include "agent/observability/metrics.hpp"
#include "tests/agent/use_cases/inbound/inbound_fixture.hpp"

namespace tavrel::test {
namespace {

class MessagingTwoAgents : public ::testing::Test {
 protected:
  AgentPairFixture pair{true};
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  base::BroadcastReceiver<agent::NotificationEvent> notifications = b.core->notification->subscribe();
  base::BroadcastReceiver<agent::PushBusEvent> pushes = b.core->push_bus->subscribe();

  void SetUp() override {
    a.core->local_mesh->install_registry(std::make_shared<PresentRegistry>(b.mailbox()));
    a.core->local_mesh->install_mesh_route(std::make_shared<LoopbackPipelineRoute>(b));
  }
  protocol::Envelope send(const std::string& text) {
    auto sent = a.run(agent::send_message(*a.core, pair.b_at_a, text, protocol::ContentKind::Text));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
    return sent ? *sent : protocol::Envelope{};
  }
  std::size_t drain_notifications() {
    std::size_t n = 0;
    while (auto e = notifications.try_receive()) n += (*e && std::holds_alternative<agent::NotificationNewMessage>(**e));
    return n;
  }
  std::size_t drain_pushes() {
    std::size_t n = 0;
    while (auto e = pushes.try_receive()) n += *e ? 1 : 0;
    return n;
  }
};

TEST_F(MessagingTwoAgents, MeshDeliveryShowsOnceAndRedeliveryAddsNothing) {
  const protocol::Envelope envelope = send("lunch tomorrow at noon?");
  const std::string id = base::hex_encode(envelope.message_id);

  EXPECT_EQ(a.text("SELECT status || '/' || delivered_via FROM messages WHERE message_id = '" + id + "'"),
            "delivered/mesh");
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming' AND message_id = '" + id + "'"), 1);
  auto stored = b.run(b.core->messaging->get_message(id));
  ASSERT_TRUE(stored && *stored);
  EXPECT_NE((*stored)->body->find("lunch tomorrow at noon?"), std::string::npos);
  EXPECT_EQ(drain_notifications(), 1u);
  EXPECT_EQ(drain_pushes(), 1u);
  EXPECT_EQ(InboundFixture::wait_count(b, "SELECT count(*) FROM metadata WHERE key LIKE 'extraction:%'", 1), 1);

  // The relay delivers the same envelope again later. Its message key is spent, so the ratchet
  // refuses it before anything is stored, announced or extracted.
  pair.clock.advance(std::chrono::seconds(90));
  auto again = b.run(b.core->handle_incoming->handle_incoming(envelope));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "decryption failed");
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 1);
  EXPECT_EQ(drain_notifications(), 0u);
  EXPECT_EQ(drain_pushes(), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(b.count("SELECT count(*) FROM metadata WHERE key LIKE 'extraction:%'"), 1);

  // And the session still carries the next message.
  send("see you there");
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 2);
  EXPECT_EQ(drain_notifications(), 1u);
}

TEST_F(MessagingTwoAgents, NothingReadableAtRest) {
  const std::string secret = "the vault code is 7391-purple-giraffe";
  send(secret);
  ASSERT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 1);
  for (const char* name : {"agent.db", "agent.db-wal"}) {
    std::ifstream in(b.dir.path() / name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("7391-purple-giraffe"), std::string::npos) << name;
    EXPECT_EQ(bytes.find("vault code"), std::string::npos) << name;
  }
}

TEST_F(MessagingTwoAgents, RefusedEnvelopeFailsTheRouteAndLeavesTheMessageForTheRelay) {
  // B blocks A: the route reports B's refusal and the message stays queued for the relay drain.
  ASSERT_TRUE(b.run(b.core->contacts->block_mailbox(a.mailbox())));
  const protocol::Envelope envelope = send("are you there?");
  const std::string id = base::hex_encode(envelope.message_id);
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE direction = 'incoming'"), 0);
  EXPECT_EQ(a.count("SELECT count(*) FROM outbox WHERE message_id = '" + id + "'"), 1);
  EXPECT_EQ(drain_notifications(), 0u);
}

}  // namespace
}  // namespace tavrel::test
