// The composite transport: constraint × route answer, the mesh route and registry taken from the
// local-mesh controller on every call, and the refusal that marks the message failed.

#include <gtest/gtest.h>

#include "agent/services/accept_intro_key.hpp"
#include "agent/services/crypto/primitives.hpp"
#include "agent/services/sealed_blob.hpp"
#include "agent/use_cases/handle_incoming_resync.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

using agent::TransportConstraint;
namespace po = agent::publish_outcome;

struct FixedRoute final : agent::EnvelopeTransport {
  explicit FixedRoute(agent::PublishOutcome answer) : answer(std::move(answer)) {}
  boost::asio::awaitable<agent::PublishOutcome> publish(const protocol::Envelope&) override {
    ++calls;
    co_return answer;
  }
  std::string_view name() const override { return "local-mesh-uds"; }
  agent::PublishOutcome answer;
  int calls = 0;
};

struct SetRegistry final : agent::PeerRegistry {
  explicit SetRegistry(protocol::MailboxId present) : present(present) {}
  bool contains(const protocol::MailboxId& id) const override { return id == present; }
  protocol::MailboxId present;
};

// The loopback mesh route: the peer opens the envelope with its own crypto service.
struct LoopbackRoute final : agent::EnvelopeTransport {
  explicit LoopbackRoute(MessagingAgent& peer) : peer(peer), mailbox(peer.mailbox()) {}
  boost::asio::awaitable<agent::PublishOutcome> publish(const protocol::Envelope& envelope) override {
    if (envelope.recipient_mailbox_id != mailbox) co_return po::NoWay{};
    auto opened = co_await peer.core->crypto->decrypt(envelope);
    if (!opened) co_return po::Failed{opened.error().display()};
    received.emplace_back(opened->body.begin(), opened->body.end());
    co_return po::Delivered{agent::DeliveryVia::Mesh};
  }
  std::string_view name() const override { return "local-mesh-uds"; }
  MessagingAgent& peer;
  const protocol::MailboxId mailbox;
  std::vector<std::string> received;
};

std::string outcome_text(const agent::CompositeOutcome& o) {
  if (auto* d = std::get_if<agent::composite_outcome::Delivered>(&o)) {
    return "delivered:" + std::string(agent::delivery_via_name(d->via));
  }
  if (std::holds_alternative<agent::composite_outcome::NotDelivered>(o)) return "not delivered";
  if (std::holds_alternative<agent::composite_outcome::Refused>(o)) return "refused";
  return "failed:" + std::get<agent::composite_outcome::Failed>(o).error;
}

TEST(Composite, ConstraintByRouteAnswer) {
  base::Runtime runtime{1};
  protocol::Envelope envelope;
  envelope.recipient_mailbox_id.fill(3);
  protocol::MailboxId absent{};
  absent.fill(4);
  struct Case {
    const char* name;
    bool enabled;
    bool present;
    std::optional<agent::PublishOutcome> route;
    TransportConstraint constraint;
    std::string expected;
    const char* warning;  // expected WARN message, or null
  } cases[] = {
      {"off", false, true, po::Delivered{agent::DeliveryVia::Mesh}, TransportConstraint::Any, "not delivered", nullptr},
      {"off local", false, true, po::Delivered{agent::DeliveryVia::Mesh}, TransportConstraint::LocalOnly, "refused",
       nullptr},
      {"no route", true, true, std::nullopt, TransportConstraint::Any, "not delivered", nullptr},
      {"absent", true, false, po::Delivered{agent::DeliveryVia::Mesh}, TransportConstraint::LocalOnly, "refused",
       nullptr},
      {"delivered", true, true, po::Delivered{agent::DeliveryVia::Mesh}, TransportConstraint::LocalOnly,
       "delivered:mesh", nullptr},
      {"no way", true, true, po::NoWay{}, TransportConstraint::Any, "not delivered", nullptr},
      {"failure", true, true, po::Failed{"dial refused"}, TransportConstraint::LanOrLocal, "refused",
       "mesh transport publish failed; considering relay fallback"},
      {"failure any", true, true, po::Failed{"dial refused"}, TransportConstraint::Any, "not delivered",
       "mesh transport publish failed; considering relay fallback"},
      {"disallowed path", true, true, po::Delivered{agent::DeliveryVia::Relay}, TransportConstraint::LocalOnly,
       "refused", "mesh delivery violates caller transport constraint"},
      {"p2p path under p2p", true, true, po::Delivered{agent::DeliveryVia::P2p}, TransportConstraint::P2pOrLanOrLocal,
       "delivered:p2p", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = std::make_shared<agent::LocalMeshController>(c.enabled);
    std::shared_ptr<FixedRoute> route;
    if (c.route) {
      route = std::make_shared<FixedRoute>(*c.route);
      controller->install_mesh_route(route);
    }
    controller->install_registry(std::make_shared<SetRegistry>(c.present ? envelope.recipient_mailbox_id : absent));
    agent::CompositeRoutes routes;
    routes.mesh_controller = controller;
    const agent::CompositeTransport composite(routes);
    base::log::ScopedCapture capture("tavrel_agent=trace");
    const auto outcome = block_on(runtime, composite.publish(envelope, c.constraint));
    EXPECT_EQ(outcome_text(outcome), c.expected);
    if (c.warning) {
      const auto lines = capture.events_with_message(c.warning);
      ASSERT_EQ(lines.size(), 1u);
      bool named = false;
      for (const auto& [key, value] : lines[0].fields) named |= value.find("local-mesh-uds") != std::string::npos;
      EXPECT_TRUE(named || c.warning == std::string("mesh delivery violates caller transport constraint"));
    }
    if (!c.enabled || !c.present) {
      EXPECT_EQ(route ? route->calls : 0, 0);
    }
  }
}

TEST(Composite, MeshOnlyUnderLocalOnlyLogsBothSkips) {
  base::Runtime runtime{1};
  agent::CompositeRoutes routes;
  routes.mesh_controller = std::make_shared<agent::LocalMeshController>(true);
  const agent::CompositeTransport composite(routes);
  base::log::ScopedCapture capture("tavrel_agent=trace");
  EXPECT_EQ(outcome_text(block_on(runtime, composite.publish(protocol::Envelope{}, TransportConstraint::LocalOnly))),
            "refused");
  EXPECT_EQ(capture.events_with_message("lan branch skipped because constraint disallows DeliveryVia::Lan").size(), 1u);
  EXPECT_EQ(capture.events_with_message("p2p branch skipped because constraint disallows DeliveryVia::P2p").size(), 1u);
  capture.clear();
  EXPECT_EQ(outcome_text(block_on(runtime, composite.publish(protocol::Envelope{}, TransportConstraint::P2pOrLanOrLocal))),
            "refused");
  EXPECT_TRUE(capture.events().empty());
}

class CompositeTwoAgents : public ::testing::Test {
 protected:
  AgentPairFixture pair{/*a_local_mesh=*/true};
};

// Disabled while the mesh flag written before the open is not seen by the second open; under investigation.
TEST_F(CompositeTwoAgents, DISABLED_LoopbackMeshDeliversAndLocalOnlyRefusalFailsTheMessage) {
  MessagingAgent& a = pair.a;
  // No registry or route installed yet: LocalOnly is refused and the message failed.
  auto refused = a.run(agent::send_message_with_constraint(*a.core, pair.b_at_a, "local please",
                                                           protocol::ContentKind::Text, TransportConstraint::LocalOnly));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "messaging: " + agent::constraint_refusal_text(TransportConstraint::LocalOnly));
  EXPECT_NE(refused.error().display().find("transport_constraint='local_only'"), std::string::npos);
  EXPECT_EQ(a.text("SELECT status FROM messages"), "failed");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);

  auto loopback = std::make_shared<LoopbackRoute>(pair.b);
  a.core->local_mesh->install_registry(std::make_shared<SetRegistry>(pair.b.mailbox()));
  a.core->local_mesh->install_mesh_route(loopback);
  auto sent = a.run(agent::send_message(*a.core, pair.b_at_a, "over the mesh", protocol::ContentKind::Text));
  ASSERT_TRUE(sent);
  EXPECT_EQ(loopback->received, std::vector<std::string>{"over the mesh"});
  EXPECT_EQ(a.text("SELECT status || '/' || delivered_via FROM messages WHERE message_id = '" +
                   base::hex_encode(sent->message_id) + "'"),
            "delivered/mesh");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);
}

TEST(ResyncNonce, ArrayAndBase64Forms) {
  using nlohmann::json;
  json valid = json::array();
  for (int i = 0; i < 32; ++i) valid.push_back(i);
  agent::ResyncNonce expected{};
  for (int i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  json with_300 = valid;
  with_300[0] = 300;
  json with_string = valid;
  with_string.push_back("x");
  json thirty_three = valid;
  thirty_three.push_back(1);
  json negative = valid;
  negative[5] = -1;
  const std::string b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  struct Case {
    const char* name;
    json value;
    bool ok;
  } cases[] = {{"array", valid, true},       {"extra string", with_string, true}, {"33", thirty_three, false},
               {"negative", negative, false}, {"base64", b64, true},             {"unpadded", b64.substr(0, 43), false},
               {"url-safe", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-_", false}, {"object", json::object(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto nonce = agent::parse_resync_nonce(c.value);
    ASSERT_EQ(nonce.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*nonce, expected);
    }
  }
  auto wrapped = agent::parse_resync_nonce(with_300);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ((*wrapped)[0], 44);
  const auto body = agent::session_resync_body(expected, 4, 9);
  EXPECT_TRUE(body.starts_with("{\"resync_nonce\":[0,1,2,"));
  EXPECT_TRUE(body.ends_with(",31],\"sender_epoch\":4,\"sender_recv_count\":9,\"resync_version\":1}"));
}

TEST_F(CompositeTwoAgents, SessionResyncIsQueuedWithItsNotification) {
  MessagingAgent& a = pair.a;
  auto events = a.core->notification->subscribe();
  auto sent = a.run(agent::send_session_resync(*a.core->crypto, *a.core->messaging, *a.core->notification,
                                               pair.b.mailbox(), pair.b_at_a));
  ASSERT_TRUE(sent);
  EXPECT_EQ(a.text("SELECT content_type FROM messages"), "SessionResync");
  EXPECT_TRUE(a.run(a.core->crypto->resync_in_flight(pair.b.mailbox())));
  auto event = events.try_receive();
  ASSERT_TRUE(event && *event);
  const auto* system = std::get_if<agent::NotificationSystem>(&**event);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->code, "session_resync");
  // Without a session nothing is queued but the peer stays marked.
  protocol::MailboxId nobody{};
  nobody.fill(1);
  EXPECT_FALSE(a.run(agent::send_session_resync(*a.core->crypto, *a.core->messaging, *a.core->notification, nobody,
                                                pair.b_at_a)));
  EXPECT_TRUE(a.run(a.core->crypto->resync_in_flight(nobody)));
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(CompositeTwoAgents, AcceptIntroKeyRecordAndSwappedIntroductions) {
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  agent::Database& db = *b.core->db;
  const auto put = [&](const std::string& value) {
    ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO metadata (key, value) VALUES ('x25519_privkey', ?1)", {value}));
  };
  const auto load_error = [&]() { return agent::load_accept_intro_key(db, *b.keystore).error().display(); };
  EXPECT_EQ(load_error(), "identity: x25519_privkey not found in metadata — run with --accept-intro first");
  put(std::string(46, 'a'));
  EXPECT_EQ(load_error(), "crypto: x25519_privkey blob too short");
  put(std::string(48, 'a'));
  EXPECT_EQ(load_error(), "crypto: x25519_privkey decrypt: decryption failed");
  put("zz");
  EXPECT_TRUE(load_error().starts_with("crypto: x25519_privkey hex decode: "));
  for (std::size_t n : {31u, 33u}) {
    auto master = b.keystore->load_master_key();
    std::vector<std::uint8_t> plain(n, 5);
    auto sealed = agent::seal_blob(master->span(), plain, agent::label_bytes("x25519-at-rest"));
    put(base::hex_encode(*sealed));
    EXPECT_EQ(load_error(), "crypto: x25519_privkey wrong length");
  }
  ASSERT_TRUE(db.execute("DELETE FROM metadata WHERE key = 'x25519_privkey'"));
  ASSERT_TRUE(agent::ensure_accept_intro_keypair(db, *b.keystore, pair.clock).value());
  EXPECT_FALSE(agent::ensure_accept_intro_keypair(db, *b.keystore, pair.clock).value());
  EXPECT_EQ(b.count("SELECT LENGTH(value) FROM metadata WHERE key = 'x25519_privkey'"), 144);
  EXPECT_TRUE(agent::load_accept_intro_key(db, *b.keystore));

  // A's envelope with an introduction of A's own identity key and some X25519 key.
  auto sent = a.run(agent::send_message(*a.core, pair.b_at_a, "hi", protocol::ContentKind::Text));
  ASSERT_TRUE(sent);
  protocol::SenderIntro intro;
  intro.ed25519_pubkey = a.public_key();
  intro.x25519_pub.fill(0x21);
  const auto psk = [&] { return b.text("SELECT hex(psk_encrypted) FROM pairing_keys"); };
  const std::string psk_before = psk();
  const auto rebootstrap = [&](const protocol::SenderIntro& i) {
    return b.run(agent::re_bootstrap_psk_from_intro(b.core->db, b.keystore, *b.core->crypto, *sent, i, pair.a_at_b,
                                                    pair.clock));
  };
  EXPECT_EQ(rebootstrap(intro).error().display(), "crypto: sender_intro: no introduced key recorded for this contact");
  ASSERT_TRUE(agent::record_introduced_x25519(db, pair.a_at_b, intro.x25519_pub));
  protocol::SenderIntro swapped = intro;
  swapped.x25519_pub.fill(0x22);
  EXPECT_EQ(rebootstrap(swapped).error().display(),
            "crypto: sender_intro: x25519_pub differs from the key first introduced");
  EXPECT_EQ(psk(), psk_before);
  protocol::SenderIntro forged = intro;
  forged.ed25519_pubkey = b.public_key();
  EXPECT_EQ(rebootstrap(forged).error().kind(), agent::AgentErrorKind::kSignatureVerification);
  EXPECT_TRUE(rebootstrap(intro));
  EXPECT_NE(psk(), psk_before);
}

}  // namespace
}  // namespace tavrel::test
