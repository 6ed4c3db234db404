// Two whole agents, each in its own data directory with its own key store, token cache and relay
// client, meet only through the test relay over TLS on loopback: they pair by code or by invite
// link (through an authenticating CONNECT proxy), talk both ways with receipts, and come through a
// relay restart without a message lost or shown twice. One
// manual clock drives every tick, wait and deferral; each step gives the agents' threads a moment
// of real time.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <functional>
#include <future>
#include <set>
#include <thread>

#include "agent/use_cases/send_message.hpp"
#include "base/hex.hpp"
#include "base/log/capture.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/relay_agent.hpp"
#include "tests/support/short_link_routes.hpp"
#include "tests/support/test_connect_proxy.hpp"
#include "tests/support/test_relay.hpp"
#include "zizaru/relay/relay_client.hpp"
#include "tests/support/db_probe.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;

using test::pump_until;

// One agent of the support set-up, with the sent message's id and a count of new-message
// notifications for the checks here.
struct LiveAgent : test::RelayAgent {
  using RelayAgent::RelayAgent;

  std::string send(const std::string& contact_id, const std::string& text) {
    auto sent = RelayAgent::send(contact_id, text);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? base::hex_encode(sent->message_id) : std::string();
  }
  // New-message notifications so far; a lagging receiver counts as a failure.
  std::size_t notified() {
    while (auto e = notifications->try_receive()) {
      EXPECT_TRUE(e->has_value()) << "notification receiver lagged";
      if (*e && std::holds_alternative<agent::NotificationNewMessage>(**e)) ++notified_;
    }
    return notified_;
  }

  std::size_t notified_ = 0;
};

struct EndToEnd : ::testing::Test {
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{true, &pki, 0, &clock}};
  LiveAgent a{relay, pki, clock};
  LiveAgent b{relay, pki, clock};
  std::string b_at_a;
  std::string a_at_b;

  void pair_by_code() {
    auto ids = test::pair_by_code(relay, clock, a, b);
    ASSERT_TRUE(ids) << ids.error();
    b_at_a = ids->b_at_a;
    a_at_b = ids->a_at_b;
    EXPECT_FALSE(a.core->pairing_code->has_ephemeral(ids->code)) << "the initiator's key is spent";
  }

  bool delivered(LiveAgent& sender, const std::string& id) {
    return sender.text("SELECT status || '/' || coalesce(delivered_via, '') FROM messages WHERE message_id = '" + id +
                       "'") == "delivered/relay";
  }
  // A little more time, past the 30 s outbox deferral, for anything that would come twice.
  void settle() { pump_until(clock, [] { return false; }, 40); }
  std::int64_t incoming(LiveAgent& receiver) {
    return receiver.count("SELECT count(*) FROM messages WHERE direction = 'incoming'");
  }
};

TEST_F(EndToEnd, PairByCodeThenMessagesBothWaysWithReceipts) {
  ASSERT_NO_FATAL_FAILURE(pair_by_code());
  EXPECT_EQ(a.notified(), 0u);
  EXPECT_EQ(b.notified(), 0u);

  const std::string to_b = a.send(b_at_a, "the blue door, at nine");
  const std::string to_a = b.send(a_at_b, "noted, bringing the map");
  ASSERT_FALSE(to_b.empty());
  ASSERT_FALSE(to_a.empty());
  // The relay's receipt may overtake the receiver's pipeline: wait for both ends.
  ASSERT_TRUE(pump_until(clock, [&] {
    return delivered(a, to_b) && delivered(b, to_a) && a.notified() == 1 && b.notified() == 1;
  }))
      << a.text("SELECT status FROM messages WHERE message_id = '" + to_b + "'") << " / "
      << b.text("SELECT status FROM messages WHERE message_id = '" + to_a + "'");

  auto at_b = test::run(b.core->messaging->get_message(to_b));
  ASSERT_TRUE(at_b && *at_b);
  EXPECT_EQ((*at_b)->direction, "incoming");
  EXPECT_NE((*at_b)->body->find("the blue door, at nine"), std::string::npos);
  auto at_a = test::run(a.core->messaging->get_message(to_a));
  ASSERT_TRUE(at_a && *at_a);
  EXPECT_NE((*at_a)->body->find("noted, bringing the map"), std::string::npos);

  settle();
  EXPECT_EQ(incoming(a), 1);
  EXPECT_EQ(incoming(b), 1);
  EXPECT_EQ(a.notified(), 1u);
  EXPECT_EQ(b.notified(), 1u);
  EXPECT_EQ(a.count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(b.count("SELECT count(*) FROM outbox"), 0);
  // The relay carried them: one Send from each side, nothing sent back for a Deliver.
  const auto sends = [&](const protocol::MailboxId& m) {
    const auto frames = relay.received(m);
    return std::count_if(frames.begin(), frames.end(),
                         [](const protocol::Frame& f) { return f.kind() == protocol::FrameKind::Send; });
  };
  EXPECT_EQ(sends(a.mailbox), 1);
  EXPECT_EQ(sends(b.mailbox), 1);
}

TEST_F(EndToEnd, RelayRestartLosesAndDoublesNothing) {
  ASSERT_NO_FATAL_FAILURE(pair_by_code());

  // One message reaches B, but its receipt never comes back to A.
  relay.set_withhold_receipts(true);
  const std::string in_flight = a.send(b_at_a, "message in flight");
  ASSERT_TRUE(pump_until(clock, [&] { return incoming(b) == 1; }));
  EXPECT_EQ(a.text("SELECT status FROM messages WHERE message_id = '" + in_flight + "'"), "sent");
  relay.set_withhold_receipts(false);

  relay.restart();
  // The clock moves only until the deferred in-flight message has gone out to the new relay; its
  // receipt is then awaited in real time, so no second deferral can run out on a slow machine and
  // the relay sees exactly one copy.
  const auto sends_of = [&](const std::string& id) {
    std::size_t n = 0;
    for (const auto& f : relay.received(a.mailbox))
      if (const auto* e = f.get_if<protocol::Envelope>(); e && base::hex_encode(e->message_id) == id) ++n;
    return n;
  };
  ASSERT_TRUE(pump_until(clock, [&] { return sends_of(in_flight) >= 1; }, 120)) << "never re-sent to the new relay";
  ASSERT_TRUE(test::wait_until([&] { return delivered(a, in_flight); }))
      << "no receipt for the re-sent message";
  std::set<std::string> from_a = {in_flight};
  std::set<std::string> from_b;
  for (int i = 0; i < 20; ++i) {
    from_a.insert(a.send(b_at_a, "from a #" + std::to_string(i)));
    from_b.insert(b.send(a_at_b, "from b #" + std::to_string(i)));
  }
  ASSERT_EQ(from_a.size(), 21u);
  ASSERT_EQ(from_b.size(), 20u);

  const auto all_delivered = [&] {
    for (const std::string& id : from_a)
      if (!delivered(a, id)) return false;
    for (const std::string& id : from_b)
      if (!delivered(b, id)) return false;
    return a.notified() == 20 && b.notified() == 21;
  };
  ASSERT_TRUE(pump_until(clock, all_delivered, 600))
      << "A outbox " << a.count("SELECT count(*) FROM outbox") << ", B outbox " << b.count("SELECT count(*) FROM outbox");

  settle();
  // Both came back with their old tokens, unknown to the new relay, and then signed.
  for (LiveAgent* agent : {&a, &b}) {
    const auto frames = relay.received(agent->mailbox);
    std::vector<const protocol::AuthFrame*> auths;
    for (const auto& f : frames)
      if (const auto* auth = f.get_if<protocol::AuthFrame>()) auths.push_back(auth);
    ASSERT_GE(auths.size(), 2u);
    EXPECT_TRUE(auths[0]->auth_token.has_value());
    EXPECT_TRUE(auths[1]->signature.has_value());
  }

  // The in-flight message went out again after its deferral, once, and is still one row at B.
  EXPECT_EQ(sends_of(in_flight), 1u) << "re-sent to the new relay exactly once";
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE message_id = '" + in_flight + "'"), 1);

  EXPECT_EQ(incoming(b), 21);
  EXPECT_EQ(incoming(a), 20);
  EXPECT_EQ(a.count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(b.count("SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(a.count("SELECT count(*) FROM messages WHERE status = 'failed'"), 0);
  EXPECT_EQ(b.count("SELECT count(*) FROM messages WHERE status = 'failed'"), 0);
  EXPECT_EQ(b.notified(), 21u);
  EXPECT_EQ(a.notified(), 20u);
}

// The capstone through a proxy: both agents reach the relay only through a CONNECT proxy that
// demands Basic credentials (one URL with a scheme, one without), and pair by invite link. The
// relay's short-link routes refuse A's first publish for its token: A recovers a fresh token by
// reconnecting and publishes once more. B resolves the link and registers its answer under the
// link's token; A's look-up finds it and completes the pairing. Messages then go both ways with
// receipts. No log line ever holds the proxy password.
TEST_F(EndToEnd, InviteLinkThroughAnAuthenticatingProxy) {
  const std::string password = "pw-7f3a@ss";
  base::log::ScopedCapture capture("trace");
  test::ShortLinkRoutes routes(&clock);
  routes.accept_tokens_from([this](const std::string& token) {
    const auto issued = relay.issued_tokens();
    return std::find(issued.begin(), issued.end(), token) != issued.end();
  });
  routes.forbid_until_token_changes(test::ShortLinkRoute::kPublish);
  relay.set_http_handler(routes.handler());
  test::TestConnectProxy proxy;
  proxy.require_basic("agent", password);
  const std::string proxy_at = "127.0.0.1:" + std::to_string(proxy.port());
  a.ctx->relay_proxy = "agent:" + password + "@" + proxy_at;
  b.ctx->relay_proxy = "http://agent:" + password + "@" + proxy_at;
  // The clock runs fast here; a slow handshake on a busy machine must not read as a silent relay.
  a.ctx->auth_timeout = 120s;
  b.ctx->auth_timeout = 120s;
  a.ctx->handshake_timeout = 120s;
  b.ctx->handshake_timeout = 120s;

  a.start();
  b.start();
  ASSERT_TRUE(pump_until(clock, [&] { return a.tokens.get() && b.tokens.get(); }));
  EXPECT_EQ(proxy.tunnels_opened(), 2u);

  // The first publish is refused for A's token; the recovery reconnects A and the publish goes
  // again with the new one. The clock moves only while A is away, a second per real second (its
  // reconnection waits one), so the recovery's 15 s limit is never what ends it.
  const std::string first_token = *a.tokens.get();
  auto invite_future = std::async(std::launch::async, [&] {
    return test::run(a.core->create_invite_link->create_invite_link(1, std::nullopt));
  });
  for (int i = 0, away = 0; i < 500 && invite_future.wait_for(20ms) != std::future_status::ready; ++i) {
    away = relay.is_online(a.mailbox) ? 0 : away + 1;
    if (away % 50 == 1) clock.advance(1s);
  }
  ASSERT_EQ(invite_future.wait_for(0ms), std::future_status::ready);
  auto invite = invite_future.get();
  ASSERT_TRUE(invite) << invite.error().display();
  const auto publishes = routes.requests(test::ShortLinkRoute::kPublish);
  ASSERT_EQ(publishes.size(), 2u) << "refused once, repeated once";
  EXPECT_EQ(publishes[0].header("x-tavrel-auth-token"), first_token);
  EXPECT_NE(publishes[1].header("x-tavrel-auth-token"), first_token);
  EXPECT_EQ(publishes[1].header("x-tavrel-auth-token"), a.tokens.get().value_or(""));
  EXPECT_EQ(proxy.tunnels_opened(), 3u) << "A came back through the proxy";

  // B answers the link and registers its answer through its queue, as the invite tool does.
  auto answered = test::run(b.core->respond_to_invite->respond_to_invite(invite->url));
  ASSERT_TRUE(answered) << answered.error().display();
  b.enqueue(answered->reply);
  ASSERT_TRUE(pump_until(clock, [&] {
    b_at_a = a.paired_contact();
    a_at_b = b.paired_contact();
    return !b_at_a.empty() && !a_at_b.empty();
  }));
  for (LiveAgent* agent : {&a, &b}) {
    EXPECT_EQ(agent->count("SELECT count(*) FROM contacts WHERE pairing_source = 'invite_link'"), 1);
  }
  EXPECT_TRUE(pump_until(clock, [&] { return routes.requests(test::ShortLinkRoute::kDelete).size() == 1; }))
      << "the used-up link is taken off the relay";

  const std::string to_b = a.send(b_at_a, "through the proxy, to B");
  const std::string to_a = b.send(a_at_b, "through the proxy, to A");
  ASSERT_TRUE(pump_until(clock, [&] {
    return delivered(a, to_b) && delivered(b, to_a) && a.notified() == 1 && b.notified() == 1;
  }));
  auto at_b = test::run(b.core->messaging->get_message(to_b));
  ASSERT_TRUE(at_b && *at_b);
  EXPECT_NE((*at_b)->body->find("through the proxy, to B"), std::string::npos);
  auto at_a = test::run(a.core->messaging->get_message(to_a));
  ASSERT_TRUE(at_a && *at_a);
  EXPECT_NE((*at_a)->body->find("through the proxy, to A"), std::string::npos);

  a.stop();
  b.stop();
  const std::string basic = "Proxy-Authorization: Basic " + std::string("YWdlbnQ6cHctN2YzYUBzcw==");
  const auto heads = proxy.request_heads();
  ASSERT_EQ(heads.size(), 3u);
  for (const std::string& head : heads) EXPECT_NE(head.find(basic), std::string::npos) << head;
  const auto routes_logged = capture.events_with_message("relay_client: connecting via proxy");
  ASSERT_EQ(routes_logged.size(), 3u);
  std::set<std::string> shown;
  for (const auto& event : routes_logged) shown.insert(event.field("proxy"));
  EXPECT_EQ(shown, (std::set<std::string>{"***@" + proxy_at, "http://***@" + proxy_at}));
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.line().find("pw-7f3a"), std::string::npos) << event.line();
  }
}

}  // namespace
}  // namespace tavrel::zizaru
