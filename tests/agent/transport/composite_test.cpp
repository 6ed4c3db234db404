// The composite transport: constraint × route answer, the mesh route and registry taken from the
// local-mesh controller on every call, and the refusal that marks the message failed.

#include <gtest/gtest.h>

#include "agent/use_cases/send_message.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/messaging/messaging_fixture.hpp"

namespace tavrel::test {
namespace {

using agent::TransportConstraint;
namespace po = agent::publish_outcome;

// Stands in for a mesh route with a preset answer. The call count matters as much as the answer:
// it shows whether the composite asked the route at all, which the outcome alone cannot tell when
// a message is refused.
struct FixedRoute final : agent::EnvelopeTransport {
  explicit FixedRoute(agent::PublishOutcome answer) : answer(std::move(answer)) {}
  boost::asio::awaitable<agent::PublishOutcome> publish(const protocol::Envelope&) override {
    ++calls;
    // answer is a member, so co_return copies it and the route can give the same outcome again on
    // a further call.
    co_return answer;
  }
  std::string_view name() const override { return "local-mesh-uds"; }
  agent::PublishOutcome answer;
  int calls = 0;
};

// A registry that knows a single mailbox. contains and lookup both compare with present, so a test
// makes a recipient reachable or absent just by the id it passes in.
struct SetRegistry final : agent::PeerRegistry {
  explicit SetRegistry(protocol::MailboxId present) : present(present) {}
  bool contains(const protocol::MailboxId& id) const override { return id == present; }
  std::optional<std::string> lookup(const protocol::MailboxId& id) const override {
    if (id != present) return std::nullopt;
    return std::string("in-process");
  }
  std::size_t peer_count() const override { return 1; }
  // Reports success without recording anything, so present alone goes on deciding who is found.
  agent::Result<void> publish_self(std::span<const std::uint8_t>, const protocol::MailboxId&,
                                   const std::string&) override {
    return {};
  }
  protocol::MailboxId present;
};

// The loopback mesh route: the peer opens the envelope with its own crypto service.
struct LoopbackRoute final : agent::EnvelopeTransport {
  // The peer is held by reference and has to outlive the route, while its mailbox id is copied
  // once, here.
  explicit LoopbackRoute(MessagingAgent& peer) : peer(peer), mailbox(peer.mailbox()) {}
  boost::asio::awaitable<agent::PublishOutcome> publish(const protocol::Envelope& envelope) override {
    // An envelope for someone else is answered with NoWay and not Failed. In the table below NoWay
    // falls through without a warning, while Failed logs one.
    if (envelope.recipient_mailbox_id != mailbox) co_return po::NoWay{};
    // This uses up a step of the peer's session with the sender, so each envelope can be opened
    // once and in the order of sealing. An error is passed on as Failed with its text, which keeps
    // a session out of step visible in the outcome.
    auto opened = co_await peer.core->crypto->decrypt(envelope);
    if (!opened) co_return po::Failed{opened.error().display()};
    // Bodies are kept in order of arrival, so a test can compare the whole list and notice a lost,
    // repeated or swapped message.
    received.emplace_back(opened->body.begin(), opened->body.end());
    co_return po::Delivered{agent::DeliveryVia::Mesh};
  }
  std::string_view name() const override { return "local-mesh-uds"; }
  MessagingAgent& peer;
  const protocol::MailboxId mailbox;
  std::vector<std::string> received;
};

// The table cases need no agents; a two-agent case builds its pair, A with the mesh flag on, when
// it asks for it.
class Composite : public ::testing::Test {
 protected:
  // The first call builds the pair and its keys argument decides the key store. A later call in
  // the same test returns that pair again and ignores the argument.
  AgentPairFixture& two_agents(Keys keys = Keys::kFixed) {
    if (!pair_) pair_.emplace(/*a_local_mesh=*/true, keys);
    return *pair_;
  }

 private:
  std::optional<AgentPairFixture> pair_;
};

// Flattens the outcome variant into one string that a table can hold, for example
// "delivered:mesh". Failed is taken as the remaining alternative: std::get throws if the variant
// holds anything else, so a new alternative needs its own branch above.
std::string outcome_text(const agent::CompositeOutcome& o) {
  if (auto* d = std::get_if<agent::composite_outcome::Delivered>(&o)) {
    return "delivered:" + std::string(agent::delivery_via_name(d->via));
  }
  if (std::holds_alternative<agent::composite_outcome::NotDelivered>(o)) return "not delivered";
  if (std::holds_alternative<agent::composite_outcome::Refused>(o)) return "refused";
  return "failed:" + std::get<agent::composite_outcome::Failed>(o).error;
}

// Each row combines the controller's flag, the recipient's presence, the route's answer and the
// caller's constraint. The same lack of a mesh delivery reads "not delivered" under Any, where
// another transport may still be tried, and "refused" under LocalOnly or LanOrLocal. The failure
// rows show this with one route answer, Failed, and two constraints.
TEST_F(Composite, ConstraintByRouteAnswer) {
  base::Runtime runtime{1};
  protocol::Envelope envelope;
  // The recipient's id and the absent one below are filled with different bytes, so a registry
  // holding one does not contain the other.
  envelope.recipient_mailbox_id.fill(3);
  protocol::MailboxId absent{};
  absent.fill(4);
  struct Case {
    const char* name;
    bool enabled;
    bool present;
    // An empty optional means that no route is installed at all, which is a different case from a
    // route that answers NoWay.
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
    // Every case gets a new controller, so a route or registry from an earlier row cannot leak
    // into the next one.
    auto controller = std::make_shared<agent::LocalMeshController>(c.enabled);
    std::shared_ptr<FixedRoute> route;
    if (c.route) {
      route = std::make_shared<FixedRoute>(*c.route);
      controller->install_mesh_route(route);
    }
    // The registry is installed even when the mesh is off. In the two "off" rows the recipient is
    // present and the route would deliver, so the flag alone has to stop the call.
    controller->install_registry(std::make_shared<SetRegistry>(c.present ? envelope.recipient_mailbox_id : absent));
    agent::CompositeRoutes routes;
    routes.mesh_controller = controller;
    const agent::CompositeTransport composite(routes);
    // The capture lives for one pass of the loop, so the count of warnings below belongs to this
    // case.
    base::log::ScopedCapture capture("tavrel_agent=trace");
    const auto outcome = block_on(runtime, composite.publish(envelope, c.constraint));
    EXPECT_EQ(outcome_text(outcome), c.expected);
    if (c.warning) {
      const auto lines = capture.events_with_message(c.warning);
      // Asserted and not just expected, because lines[0] is read next and must exist.
      ASSERT_EQ(lines.size(), 1u);
      bool named = false;
      // Looks through the values of all fields for the route's name, so the check does not depend
      // on the key it is logged under.
      for (const auto& [key, value] : lines[0].fields) named |= value.find("local-mesh-uds") != std::string::npos;
      // The constraint warning is let off from naming the route. Building a std::string makes this
      // a comparison of text and not of pointers.
      EXPECT_TRUE(named || c.warning == std::string("mesh delivery violates caller transport constraint"));
    }
    // A disabled mesh or an absent recipient must stop the composite before it asks the route. The
    // rows concerned all carry a route that would answer Delivered; the null check covers a row
    // that has none.
    if (!c.enabled || !c.present) {
      EXPECT_EQ(route ? route->calls : 0, 0);
    }
  }
}

TEST_F(Composite, MeshOnlyUnderLocalOnlyLogsBothSkips) {
  base::Runtime runtime{1};
  agent::CompositeRoutes routes;
  // The mesh is enabled, but neither a route nor a registry is installed, so it cannot carry
  // anything and the constraint decides the outcome.
  routes.mesh_controller = std::make_shared<agent::LocalMeshController>(true);
  const agent::CompositeTransport composite(routes);
  base::log::ScopedCapture capture("tavrel_agent=trace");
  EXPECT_EQ(outcome_text(block_on(runtime, composite.publish(protocol::Envelope{}, TransportConstraint::LocalOnly))),
            "refused");
  EXPECT_EQ(capture.events_with_message("lan branch skipped because constraint disallows DeliveryVia::Lan").size(), 1u);
  EXPECT_EQ(capture.events_with_message("p2p branch skipped because constraint disallows DeliveryVia::P2p").size(), 1u);
  // Without this the skips logged above would still be there and the check for silence below would
  // fail.
  capture.clear();
  EXPECT_EQ(outcome_text(block_on(runtime, composite.publish(protocol::Envelope{}, TransportConstraint::P2pOrLanOrLocal))),
            "refused");
  // This constraint permits both LAN and P2P, so neither branch has a skip to log. The message is
  // still refused, since no transport took it.
  EXPECT_TRUE(capture.events().empty());
}

// The ratchet opens strictly in order and a refused message has already taken its step at A, while B
// never sees it: so the deliveries come first, and the refusal last.
TEST_F(Composite, LoopbackMeshDeliversAndLocalOnlyRefusalFailsTheMessage) {
  AgentPairFixture& pair = two_agents();
  MessagingAgent& a = pair.a;
  // The steps below rely on A having been built with the mesh flag on; with the flag off the route
  // would not be asked.
  ASSERT_TRUE(a.core->local_mesh->is_enabled());
  auto loopback = std::make_shared<LoopbackRoute>(pair.b);
  a.core->local_mesh->install_registry(std::make_shared<SetRegistry>(pair.b.mailbox()));
  a.core->local_mesh->install_mesh_route(loopback);
  // Joins three columns into one string to compare, such as "delivered/mesh/1". COALESCE is needed
  // because joining with NULL gives NULL in SQL, which would hide the status of an undelivered
  // message; the last part is 1 when a delivery time is set.
  const auto status_of = [&](const protocol::Envelope& sent) {
    return a.text("SELECT status || '/' || COALESCE(delivered_via, '-') || '/' || (delivered_at IS NOT NULL) "
                  "FROM messages WHERE message_id = '" +
                  base::hex_encode(sent.message_id) + "'");
  };

  auto sent = a.run(agent::send_message(*a.core, pair.b_at_a, "over the mesh", protocol::ContentKind::Text));
  ASSERT_TRUE(sent) << sent.error().display();
  auto local = a.run(agent::send_message_with_constraint(*a.core, pair.b_at_a, "mesh only",
                                                         protocol::ContentKind::Text, TransportConstraint::LocalOnly));
  ASSERT_TRUE(local) << local.error().display();
  // The plain text arriving at B shows that the envelopes were really opened with B's session, in
  // the order they were sent.
  EXPECT_EQ(loopback->received, (std::vector<std::string>{"over the mesh", "mesh only"}));
  EXPECT_EQ(status_of(*sent), "delivered/mesh/1");
  EXPECT_EQ(status_of(*local), "delivered/mesh/1");
  // A message delivered over the mesh must leave nothing queued, or it could be sent a second
  // time.
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);

  // B gone from the registry: the route is not asked, LAN and P2P log their skips, and the message
  // is failed without an outbox row.
  a.core->local_mesh->install_registry(std::make_shared<SetRegistry>(protocol::MailboxId{}));
  // Started after the two deliveries, so the exact counts below belong to the refused send.
  base::log::ScopedCapture capture("tavrel_agent=trace");
  auto refused = a.run(agent::send_message_with_constraint(*a.core, pair.b_at_a, "local please",
                                                           protocol::ContentKind::Text, TransportConstraint::LocalOnly));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), agent::AgentErrorKind::kMessaging);
  EXPECT_EQ(refused.error().display(), "messaging: " + agent::constraint_refusal_text(TransportConstraint::LocalOnly));
  // The expected text above comes from the same function that words refusals, so the constraint's
  // name is also checked here as a literal.
  EXPECT_NE(refused.error().display().find("transport_constraint='local_only'"), std::string::npos);
  // Still the two earlier messages: the route stayed installed, and the registry alone kept the
  // third from reaching B.
  EXPECT_EQ(loopback->received.size(), 2u);
  // The inner query sorts the rows before they are joined, with the message id breaking ties
  // between equal creation times.
  EXPECT_EQ(a.text("SELECT group_concat(status, ',') FROM (SELECT status FROM messages ORDER BY created_at, message_id)"),
            "delivered,delivered,failed");
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(capture.events_with_message("lan branch skipped because constraint disallows DeliveryVia::Lan").size(), 1u);
  EXPECT_EQ(capture.events_with_message("p2p branch skipped because constraint disallows DeliveryVia::P2p").size(), 1u);
  EXPECT_EQ(capture.events_with_message("transport_constraint refused fallback; marking message failed (W175 Option A)")
                .size(),
            1u);
}

// The daemon's key store at both ends: A seals its outgoing row under a master key unsealed from
// its key file, B's pipeline stores what the mesh route hands it under its own; both read back,
// also after B restarts and has to derive its file key again.
TEST_F(Composite, MeshRouteIntoThePeersPipelineWithThePassphraseKeyStore) {
  AgentPairFixture& pair = two_agents(Keys::kPassphrase);
  MessagingAgent& a = pair.a;
  MessagingAgent& b = pair.b;
  a.core->local_mesh->install_registry(std::make_shared<PresentRegistry>(b.mailbox()));
  a.core->local_mesh->install_mesh_route(std::make_shared<LoopbackPipelineRoute>(b));
  // Returns the new message's id in hex, or an empty string after a failed send. The check is an
  // EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  const auto send = [&](const std::string& text, TransportConstraint constraint) {
    auto sent = a.run(agent::send_message_with_constraint(*a.core, pair.b_at_a, text, protocol::ContentKind::Text,
                                                          constraint));
    EXPECT_TRUE(sent) << (sent ? "" : sent.error().display());
    return sent ? base::hex_encode(sent->message_id) : std::string();
  };
  // The lookup can fail, find no row, or find a row without a body. All three become
  // "<unreadable>", so a key that no longer opens the store shows up as a failed comparison and
  // not as a crash.
  const auto body_at = [](MessagingAgent& agent, const std::string& id) {
    auto row = agent.run(agent.core->messaging->get_message(id));
    return row && *row && (*row)->body ? *(*row)->body : std::string("<unreadable>");
  };

  const std::string any = send("mesh with any route allowed", TransportConstraint::Any);
  const std::string local = send("mesh because nothing else may carry it", TransportConstraint::LocalOnly);
  for (const auto& [id, text] : {std::pair{any, "mesh with any route allowed"},
                                 std::pair{local, "mesh because nothing else may carry it"}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(a.text("SELECT status || '/' || delivered_via FROM messages WHERE message_id = '" + id + "'"),
              "delivered/mesh");
    EXPECT_EQ(body_at(a, id), text);
    // A reads back exactly what it sent, but B's copy is searched, because the receiving pipeline
    // puts markers around screened text.
    EXPECT_NE(body_at(b, id).find(text), std::string::npos);
  }
  EXPECT_EQ(a.count("SELECT COUNT(*) FROM outbox"), 0);

  // The route installed at A is left in place, so the send after the restart has to reach the
  // restarted B through it and continue the existing session.
  b.restart();
  EXPECT_NE(body_at(b, local).find("mesh because nothing else may carry it"), std::string::npos);
  const std::string after = send("after the peer restarted", TransportConstraint::LocalOnly);
  EXPECT_NE(body_at(b, after).find("after the peer restarted"), std::string::npos);
  // Two messages before the restart and one after it: none lost and none stored twice.
  EXPECT_EQ(b.count("SELECT COUNT(*) FROM messages WHERE direction = 'incoming'"), 3);
}

}  // namespace
}  // namespace tavrel::test
