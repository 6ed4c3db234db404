// The relay client's pure pieces (address list, waits, targets, short-link base, queue drain) and
// its connection against the test relay on loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <utility>
#include <thread>

#include "agent/observability/metrics.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/use_cases/send_message.hpp"
#include "base/log/capture.hpp"
#include "tests/support/pairing_agent.hpp"
#include "tests/support/relay_agent.hpp"
#include "tests/support/short_link_routes.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/support/db_probe.hpp"
#include "tests/support/watched_clock.hpp"
#include "zizaru/relay/relay_client.hpp"
#include "zizaru/relay/short_link.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;

TEST(RelayLoop, AddressListTable) {
  const std::string built_in(built_in_relay_url());
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {built_in}},
      {"", {built_in}},
      {" , ,\t,  ", {built_in}},
      {std::string("\xff\xfe"), {built_in}},
      {" a ,b,, c", {"a", "b", "c"}},
      {"wss://x/ws,wss://x/ws", {"wss://x/ws", "wss://x/ws"}},
      {"\u3000wss://y/ws\u00a0", {"wss://y/ws"}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_relay_urls(c.value), c.expected) << c.value.value_or("<unset>");
}

TEST(RelayLoop, WaitsAfterClosedAndFailedConnections) {
  EXPECT_EQ(reconnect_delay(false, 0, 0), 1s);
  const std::vector<std::pair<std::uint32_t, std::chrono::milliseconds>> failures = {
      {1, 2s}, {2, 4s}, {3, 8s}, {4, 16s}, {5, 16s}, {1000, 16s}};
  for (const auto& [attempt, base] : failures) {
    EXPECT_EQ(reconnect_delay(true, attempt, 0), base) << attempt;
    EXPECT_EQ(reconnect_delay(true, attempt, 999), base + 999ms) << attempt;
  }
}

TEST(RelayConnection, TargetTable) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool tls;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"wss://relay.example/ws", "relay.example", 443, true, "/ws"},
      {"ws://relay.example:8080/ws", "relay.example", 8080, false, "/ws"},
      {"wss://relay.example:9443/ws", "relay.example", 9443, true, "/ws"},
      {"ws://127.0.0.1/ws?x=1", "127.0.0.1", 80, false, "/ws?x=1"},
      {"wss://[::1]:7000/ws", "::1", 7000, true, "/ws"},
  };
  for (const Case& c : cases) {
    auto target = relay_target(c.url);
    ASSERT_TRUE(target) << c.url;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->tls, c.tls);
    EXPECT_EQ(target->path, c.path);
  }
  auto bad = relay_target("not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid relay URL not a url: ")) << bad.error();
  auto hostless = relay_target("wss:///ws");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error(), "relay URL has no host: wss:///ws");
}

TEST(RelayConnection, ShortLinkBaseTable) {
  EXPECT_EQ(short_link_base_url("wss://h/ws"), "https://h");
  EXPECT_EQ(short_link_base_url("ws://h:8080/ws"), "http://h:8080");
  EXPECT_EQ(short_link_base_url("wss://h/wsgate/ws"), "https://hgate");
}

TEST(RelayTicks, DrainOrderAndRequeueTrim) {
  auto lookup = [](std::string code) {
    protocol::PairingFrame f;
    f.pairing_code = std::move(code);
    return protocol::Frame::pairing_lookup(std::move(f));
  };
  auto reg = [](std::string code) {
    protocol::PairingFrame f;
    f.pairing_code = std::move(code);
    return protocol::Frame::pairing_register(std::move(f));
  };
  agent::OutboundQueue queue;
  ASSERT_TRUE(queue.enqueue(lookup("B7")));
  ASSERT_TRUE(queue.enqueue(reg("R1")));
  ASSERT_TRUE(queue.enqueue(lookup("A3")));
  ASSERT_TRUE(queue.enqueue(protocol::Frame::ping({1})));
  ASSERT_TRUE(queue.enqueue(protocol::Frame::pong({2, std::nullopt, std::nullopt})));
  const std::vector<protocol::Frame> drained = queue.drain();
  const std::vector<protocol::Frame> expected = {protocol::Frame::pong({2, std::nullopt, std::nullopt}), protocol::Frame::ping({1}), lookup("A3"),
                                                 lookup("B7"), reg("R1")};
  EXPECT_EQ(drained, expected);
  EXPECT_EQ(queue.size(), 0u);

  // 256 drained frames fail while 10 newer ones arrive: the failed ones stand first, the 10 go.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(queue.enqueue(reg("F" + std::to_string(i))));
  std::vector<protocol::Frame> failed = queue.drain();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue.enqueue(reg("N" + std::to_string(i))));
  base::log::ScopedCapture capture("tavrel_agent=warn");
  const std::uint64_t before = agent::outbound_drops(agent::OutboundDropReason::kRequeueTailDrop);
  EXPECT_EQ(queue.requeue_failed_control(failed), 10u);
  EXPECT_EQ(agent::outbound_drops(agent::OutboundDropReason::kRequeueTailDrop), before + 10);
  ASSERT_EQ(queue.fifo().size(), 256u);
  EXPECT_EQ(queue.fifo().front(), reg("F0"));
  EXPECT_EQ(queue.fifo().back(), reg("F255"));
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("dropped"), "10");
  EXPECT_EQ(events[0].field("cap"), "256");
}

// One agent with its core, its own token cache and relay context, on a manual clock.
using test::RelayAgent;

// Runs one connection on its own thread; the test steers the manual clock meanwhile.
struct ConnectionRun {
  ConnectionRun(RelayAgent& agent, base::CancellationToken shutdown) : token(std::move(shutdown)) {
    result = asio::co_spawn(io, run_relay_connection(agent.ctx->relay_urls[0], *agent.core, token, recovery, *agent.ctx),
                            asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  // A case that failed before the connection ended must fail, not hang: the connection may be
  // waiting on the manual clock, which nobody moves any more, so its loop is stopped outright.
  ~ConnectionRun() {
    if (!thread.joinable()) return;
    io.stop();
    thread.join();
  }
  base::Expected<void, std::string> get() {
    // Generous: a loaded machine running the sanitizer build can take seconds over a handshake.
    if (result.wait_for(30s) != std::future_status::ready) return base::Unexpected<std::string>("still running");
    thread.join();
    return result.get();
  }
  bool running(std::chrono::milliseconds patience = 200ms) {
    return result.wait_for(patience) != std::future_status::ready;
  }
  // Holds the connection's thread, so that what happens meanwhile meets the connection all at once.
  void pause() {
    io.stop();
    thread.join();
  }
  void resume() {
    io.restart();
    thread = std::thread([this] { io.run(); });
  }
  asio::io_context io;
  base::CancellationToken token;
  std::shared_ptr<AuthRecoveryState> recovery = std::make_shared<AuthRecoveryState>();
  std::future<base::Expected<void, std::string>> result;
  std::thread thread;
};

struct RelayConnectionLive : ::testing::Test {
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{true, &pki, 0, &clock}};
};

TEST_F(RelayConnectionLive, SignatureThenTokenModeAndOrderlyShutdown) {
  RelayAgent agent(relay, pki, clock);
  const protocol::MailboxId mailbox = agent.mailbox;
  for (int round = 0; round < 2; ++round) {
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    // The state turns Connected a moment after the token is stored: wait for all three.
    ASSERT_TRUE(relay.wait_until([&] {
      return agent.tokens.get().has_value() && relay.is_online(mailbox) &&
             test::run(agent.core->state->connection_state())->kind == agent::ConnectionStateKind::Connected;
    }));
    const std::vector<protocol::Frame> frames = relay.received(mailbox);
    ASSERT_FALSE(frames.empty());
    const auto* auth = frames.back().get_if<protocol::AuthFrame>();
    ASSERT_NE(auth, nullptr);
    if (round == 0) {
      EXPECT_TRUE(auth->pubkey && auth->signature && auth->timestamp) << "first connect signs";
      EXPECT_FALSE(auth->auth_token);
    } else {
      EXPECT_TRUE(auth->auth_token.has_value()) << "second connect presents the cached token";
    }
    EXPECT_EQ(auth->supported_protocol_versions, (std::vector<std::uint8_t>{2, 3}));
    auto state = test::run(agent.core->state->connection_state());
    EXPECT_EQ(state->kind, agent::ConnectionStateKind::Connected);
    shutdown.cancel();
    auto ended = run.get();
    EXPECT_TRUE(ended) << (ended ? "" : ended.error());
    state = test::run(agent.core->state->connection_state());
    EXPECT_EQ(state->kind, agent::ConnectionStateKind::Disconnected);
    // The client said goodbye with a normal close that the relay answered, not by dropping TCP.
    // The relay notes it just after its answer is on the way, so it may come a moment later.
    relay.wait_until([&] { return relay.close_codes(mailbox).size() > static_cast<std::size_t>(round); });
    EXPECT_EQ(relay.close_codes(mailbox), std::vector<std::uint16_t>(round + 1, 1000));
  }
}

std::int64_t wall_seconds(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// Advances the manual clock a second at a time, with a moment of real time per step, until `done`.
bool pump_until(base::ManualClock& clock, const std::function<bool()>& done, int steps = 100) {
  return test::pump_until(clock, done, steps, 10ms);
}

std::optional<protocol::Frame> last_of_kind(const std::vector<protocol::Frame>& frames, protocol::FrameKind kind) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it)
    if (it->kind() == kind) return *it;
  return std::nullopt;
}

bool is_connected(RelayAgent& agent, test::TestRelay& relay) {
  return relay.is_online(agent.mailbox) &&
         test::run(agent.core->state->connection_state())->kind == agent::ConnectionStateKind::Connected;
}

// Without TLS and without Nagle's delay, frames the relay writes back to back reach the client's
// buffer together, so that one socket read takes them all.
struct RelayConnectionPlain : ::testing::Test {
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{false, &pki, 0, &clock, true}};
};

// A shutdown that the loop takes while a message already read waits to be handled still ends the
// connection with the closing handshake.
TEST_F(RelayConnectionPlain, ShutdownWithAMessageNotYetHandledEndsTheConnection) {
  RelayAgent agent(relay, pki, clock);
  const protocol::MailboxId mailbox = agent.mailbox;
  base::CancellationToken shutdown;
  // The loop draws among its eight branches (the tickers' jitters span nanoseconds): its first
  // choice, for the first message, requests the shutdown, and every choice tries shutdown first.
  // The longest jitter keeps the ticks away while the clock stands still.
  constexpr std::uint64_t kBranches = 8;
  std::atomic<int> choices{0};
  agent.ctx->draw = [&](std::uint64_t bound) -> std::uint64_t {
    if (bound == kBranches && choices.fetch_add(1) == 0) shutdown.cancel();
    return bound - 1;
  };
  ConnectionRun run(agent, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  run.pause();
  ASSERT_TRUE(relay.inject_raw(mailbox, {'a'}, false));
  ASSERT_TRUE(relay.inject_raw(mailbox, {'b'}, false));
  // Two turns of the relay's thread: its writer has sent both by then.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(relay.is_online(mailbox));
  run.resume();
  auto ended = run.get();
  EXPECT_TRUE(ended) << (ended ? "" : ended.error());
  EXPECT_GE(choices.load(), 2);
  EXPECT_EQ(test::run(agent.core->state->connection_state())->kind, agent::ConnectionStateKind::Disconnected);
  EXPECT_TRUE(relay.wait_until([&] { return relay.close_codes(mailbox) == std::vector<std::uint16_t>{1000}; }));
}

// Two agents paired through the plain relay; B's client is then stopped, so that its connection
// can be run (and held) by the case while A seals messages for it that the relay delivers as the
// case injects them. The clock stands still from then on: A's outbox never sends them itself.
struct RelayBurst : RelayConnectionPlain {
  RelayAgent a{relay, pki, clock};
  RelayAgent b{relay, pki, clock};
  test::PairedIds ids;

  void SetUp() override {
    auto paired = test::pair_by_code(relay, clock, a, b);
    ASSERT_TRUE(paired) << paired.error();
    ids = *paired;
    b.stop();
    ASSERT_TRUE(relay.wait_until([&] { return !relay.is_online(b.mailbox); }));
  }
  // A Deliver for B of a message A sealed and queued.
  protocol::Envelope from_a(const std::string& text) {
    auto sent = a.send(ids.b_at_a, text);
    EXPECT_TRUE(sent) << (sent ? "" : sent.error());
    return sent ? *sent : protocol::Envelope{};
  }
  // Injects the frames while B's connection is held, so that they reach it in one burst.
  void burst(ConnectionRun& run, const std::vector<protocol::Frame>& frames) {
    run.pause();
    for (const protocol::Frame& frame : frames) ASSERT_TRUE(relay.inject(b.mailbox, frame));
    // Two turns of the relay's thread: its writer has sent them all by then.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(relay.is_online(b.mailbox));
    run.resume();
  }
  std::string stored_at_b() {
    return b.text("SELECT coalesce(group_concat(message_id, ' '), '') FROM (SELECT message_id FROM messages WHERE "
                  "direction = 'incoming' ORDER BY rowid)");
  }
};

// What the burst's handling logged, in order: each delivery's arrival and its end (stored, or
// refused), and the receipt's retry line.
std::vector<std::string> burst_steps(const base::log::ScopedCapture& capture) {
  std::vector<std::string> steps;
  for (const base::log::CapturedEvent& e : capture.events()) {
    if (e.message == "relay_client: received Frame::Deliver") steps.push_back("received " + e.field("message_id"));
    if (e.message == "handle_incoming: stored in inbox") steps.push_back("stored " + e.field("message_id"));
    if (e.message == "failed to handle incoming message") steps.push_back("refused");
    if (e.message == "temporary send failure — scheduling retry") steps.push_back("receipt " + e.field("message_id"));
  }
  return steps;
}

// Deliveries that arrive together, one of them refused by the pipeline, then a receipt: each
// delivery is handled to its end before the next begins, the refusal stops none after it, and the
// receipt comes after the last of them.
TEST_F(RelayBurst, DeliveriesThenAReceiptAreHandledInArrivalOrder) {
  auto own = b.send(ids.a_at_b, "from b, still queued");
  ASSERT_TRUE(own) << own.error();
  std::vector<protocol::Envelope> deliveries;
  for (int i = 0; i < 5; ++i) deliveries.push_back(from_a("burst message " + std::to_string(i)));
  // From a sender B does not know.
  protocol::Envelope stranger = deliveries[2];
  randombytes_buf(stranger.message_id.data(), stranger.message_id.size());
  randombytes_buf(stranger.sender_mailbox_id.data(), stranger.sender_mailbox_id.size());
  deliveries.insert(deliveries.begin() + 2, stranger);
  std::vector<protocol::Frame> frames;
  std::vector<std::string> expected;
  for (const protocol::Envelope& e : deliveries) {
    frames.push_back(protocol::Frame::deliver(e));
    const std::string id = base::hex_encode(e.message_id);
    expected.push_back("received " + id);
    expected.push_back(&e == &deliveries[2] ? "refused" : "stored " + id);
  }
  protocol::ReceiptFrame receipt;
  receipt.receipt_type = protocol::ReceiptType::Failed;
  receipt.message_ids = {own->message_id};
  frames.push_back(protocol::Frame::receipt(receipt));
  expected.push_back("receipt " + base::hex_encode(own->message_id));

  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug,tavrel_agent::use_cases::handle_incoming=debug");
  base::CancellationToken shutdown;
  ConnectionRun run(b, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(b, relay); }));
  ASSERT_NO_FATAL_FAILURE(burst(run, frames));
  EXPECT_TRUE(relay.wait_until([&] { return burst_steps(capture).size() >= expected.size(); }, 30s));
  EXPECT_EQ(burst_steps(capture), expected);
  std::string in_order;
  for (const protocol::Envelope& e : deliveries) {
    if (&e == &deliveries[2]) continue;
    in_order += (in_order.empty() ? "" : " ") + base::hex_encode(e.message_id);
  }
  EXPECT_EQ(stored_at_b(), in_order);
  shutdown.cancel();
  auto ended = run.get();
  EXPECT_TRUE(ended) << (ended ? "" : ended.error());
}

// A shutdown taken while a delivery is handled still lets the one already read behind it be
// handled before the connection closes: the relay counts it as handed over, so dropping it would
// lose the message.
TEST_F(RelayBurst, ShutdownDuringADeliveryHandlesTheOneReadBehindIt) {
  const protocol::Envelope first = from_a("first"), second = from_a("second");
  // The first choice of a branch, taking the first delivery, requests the shutdown; every later
  // choice tries shutdown first. The longest jitter keeps the ticks away.
  constexpr std::uint64_t kBranches = 8;
  std::atomic<int> choices{0};
  base::CancellationToken shutdown;
  b.ctx->draw = [&](std::uint64_t bound) -> std::uint64_t {
    if (bound == kBranches && choices.fetch_add(1) == 0) shutdown.cancel();
    return bound - 1;
  };
  const std::size_t closed_before = relay.close_codes(b.mailbox).size();
  ConnectionRun run(b, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(b, relay); }));
  ASSERT_NO_FATAL_FAILURE(burst(run, {protocol::Frame::deliver(first), protocol::Frame::deliver(second)}));
  auto ended = run.get();
  EXPECT_TRUE(ended) << (ended ? "" : ended.error());
  EXPECT_GE(choices.load(), 2) << "the shutdown was taken after the first delivery";
  EXPECT_EQ(stored_at_b(), base::hex_encode(first.message_id) + " " + base::hex_encode(second.message_id));
  EXPECT_TRUE(relay.wait_until([&] { return relay.close_codes(b.mailbox).size() > closed_before; }));
  EXPECT_EQ(relay.close_codes(b.mailbox).back(), 1000) << "closed with the closing handshake";
}

// The relay's 1004 stores its drift; the next signed Auth and every Ping carry the corrected time,
// and a later report replaces the drift instead of adding to it.
TEST_F(RelayConnectionLive, ClockDriftIsStoredAndRecorded) {
  RelayAgent agent(relay, pki, clock);
  const protocol::MailboxId mailbox = agent.mailbox;
  relay.set_clock_offset(1000);
  {
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "clock drift: 1000s (compensating)");
  }
  EXPECT_EQ(agent.ctx->relay_clock.drift(), 1000);
  EXPECT_EQ(*test::run(agent.core->state->connection_state()), agent::ConnectionState::clock_drift(1000));
  const auto status = test::run(agent.core->state->status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->connection_state.display_name(), "Reconnecting");
  EXPECT_EQ(status->connection_state.drift_secs, 1000);

  {
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
    const auto auth = last_of_kind(relay.received(mailbox), protocol::FrameKind::Auth);
    ASSERT_TRUE(auth && auth->get_if<protocol::AuthFrame>()->timestamp);
    EXPECT_EQ(static_cast<std::int64_t>(*auth->get_if<protocol::AuthFrame>()->timestamp), wall_seconds(clock) + 1000);
    ASSERT_TRUE(pump_until(clock, [&] { return last_of_kind(relay.received(mailbox), protocol::FrameKind::Ping).has_value(); }));
    const auto ping = last_of_kind(relay.received(mailbox), protocol::FrameKind::Ping);
    EXPECT_NEAR(static_cast<double>(ping->get_if<protocol::PingFrame>()->timestamp),
                static_cast<double>(wall_seconds(clock) + 1000), 2.0);
    shutdown.cancel();
    EXPECT_TRUE(run.get());
  }

  // The relay now runs 5 s behind: the signed time 1000 s ahead is refused, and -5 replaces 1000.
  relay.set_clock_offset(-5);
  agent.tokens.clear();
  {
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), "clock drift: -5s (compensating)");
  }
  EXPECT_EQ(agent.ctx->relay_clock.drift(), -5);
  EXPECT_EQ(*test::run(agent.core->state->connection_state()), agent::ConnectionState::clock_drift(-5));
  {
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
    const auto auth = last_of_kind(relay.received(mailbox), protocol::FrameKind::Auth);
    EXPECT_EQ(static_cast<std::int64_t>(*auth->get_if<protocol::AuthFrame>()->timestamp), wall_seconds(clock) - 5);
    shutdown.cancel();
    EXPECT_TRUE(run.get());
  }
}

// A context built from a relay trust carries the short-link client's TLS over that trust's roots:
// with the test PKI's trust an invite payload is published and resolved over https at the relay the
// context names. The daemon's context has one too, over the compiled-in roots, which refuse the
// test CA.
TEST(RelayContext, ShortLinkTlsComesFromTheRelayTrust) {
  test::TestPki pki;
  base::ManualClock clock;
  test::TestRelay relay{test::TestRelayOptions{true, &pki, 0, &clock}};
  test::ShortLinkRoutes routes(&clock);
  routes.add_token("tok1");
  relay.set_http_handler(routes.handler());
  AuthTokenCache tokens;
  RelayContext ctx({relay.url("localhost")}, RelayTrust({pki.root().cert_pem}, {pki.leaf().pin}), tokens, clock,
                   [](const char*) { return std::optional<std::string>(); });
  ASSERT_NE(ctx.short_link_tls, nullptr);

  const protocol::MailboxId mailbox{0x4d, 0x42};
  const agent::LookupId lookup{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::uint8_t> sealed = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
  const std::uint64_t expires_at = clock.unix_seconds_now() + 3600;
  const std::string base_url = short_link_base_url(ctx.relay_urls[0]);
  ShortLinkClient client(base_url, "tok1", mailbox, ctx.short_link_tls, clock);
  auto published = test::run(client.publish(lookup, mailbox, sealed, expires_at));
  ASSERT_TRUE(published) << published.error().display();
  auto resolved = test::run(client.resolve(lookup));
  ASSERT_TRUE(resolved) << resolved.error().display();
  EXPECT_EQ(resolved->ciphertext, sealed);
  EXPECT_EQ(resolved->expires_at, static_cast<std::int64_t>(expires_at));

  auto daemon = RelayContext::from_process(tokens);
  ASSERT_NE(daemon->short_link_tls, nullptr);
  ShortLinkClient production(base_url, "tok1", mailbox, daemon->short_link_tls, clock);
  auto refused = test::run(production.publish(lookup, mailbox, sealed, expires_at));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("unable to get local issuer certificate"), std::string::npos)
      << refused.error().display();
  EXPECT_EQ(routes.requests(test::ShortLinkRoute::kPublish).size(), 1u);
}

// The rotated token is the one cached and the one the installed short-link client presents; the
// edge node is known while connected and forgotten at the end.
TEST_F(RelayConnectionLive, RotatedTokenIsCachedAndUsedByTheShortLinkClient) {
  test::ShortLinkRoutes routes(&clock);
  routes.accept_tokens_from([this](const std::string& token) {
    const auto issued = relay.issued_tokens();
    return std::find(issued.begin(), issued.end(), token) != issued.end();
  });
  relay.set_http_handler(routes.handler());
  relay.set_rotate_tokens(true);
  relay.set_edge_node_id("edge-7");
  RelayAgent agent(relay, pki, clock);
  base::log::ScopedCapture capture("tavrel_zizaru=info");
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));

  const auto issued = relay.issued_tokens();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(agent.tokens.get(), issued[1]);
  EXPECT_EQ(run.recovery->auth_completed.read().version, 1u);
  EXPECT_EQ(capture.events_with_message("relay rotated auth_token (SEC-P1-M1); cached token updated").size(), 1u);
  EXPECT_EQ(test::run(agent.core->state->relay_node_id())->value_or(""), "edge-7");
  EXPECT_NE(test::run(agent.core->create_invite_link->short_link_publisher()), nullptr);

  auto invite = test::run(agent.core->create_invite_link->create_invite_link(1, std::nullopt));
  ASSERT_TRUE(invite) << invite.error().display();
  const auto publishes = routes.requests(test::ShortLinkRoute::kPublish);
  ASSERT_EQ(publishes.size(), 1u);
  EXPECT_EQ(publishes[0].header("x-tavrel-auth-token"), issued[1]);
  for (const auto& event : capture.events()) {
    for (const auto& token : issued) EXPECT_EQ(event.line().find(token), std::string::npos) << event.line();
  }

  shutdown.cancel();
  EXPECT_TRUE(run.get());
  EXPECT_EQ(*test::run(agent.core->state->relay_node_id()), std::nullopt);
  EXPECT_EQ(test::run(agent.core->state->connection_state())->kind, agent::ConnectionStateKind::Disconnected);
}

// An answer without a token installs no short-link client and answers no recovery.
TEST_F(RelayConnectionLive, NoTokenInstallsNothing) {
  relay.set_issue_tokens(false);
  RelayAgent agent(relay, pki, clock);
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  EXPECT_EQ(agent.tokens.get(), std::nullopt);
  EXPECT_EQ(run.recovery->auth_completed.read().version, 0u);
  EXPECT_EQ(test::run(agent.core->create_invite_link->short_link_publisher()), nullptr);
  shutdown.cancel();
  EXPECT_TRUE(run.get());
}

// A short-link recovery asks for a reconnection by raising reconnect_request above the value the
// connection started with; a write that leaves the value as it was changes nothing.
TEST_F(RelayConnectionLive, ReconnectRequestClosesOnlyWhenItRises) {
  RelayAgent agent(relay, pki, clock);
  base::log::ScopedCapture capture("tavrel_zizaru::auth_recovery=warn");
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  run.recovery->reconnect_request.write(0);
  EXPECT_TRUE(run.running());
  EXPECT_TRUE(is_connected(agent, relay));

  run.recovery->reconnect_request.write(1);
  auto ended = run.get();
  EXPECT_TRUE(ended) << "a closed connection is a success";
  const auto asked = capture.events_with_message("short_link requested auth refresh; reconnecting relay WebSocket");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].field("generation"), "1");
  EXPECT_TRUE(relay.wait_until([&] { return !relay.is_online(agent.mailbox); }));
  EXPECT_EQ(test::run(agent.core->state->connection_state())->kind, agent::ConnectionStateKind::Disconnected);
}

// Bytes that are no frame, a text message and a late AuthResult pass without effect; the
// connection goes on and answers the next Ping.
TEST_F(RelayConnectionLive, FramesThatChangeNothing) {
  RelayAgent agent(relay, pki, clock);
  const protocol::MailboxId mailbox = agent.mailbox;
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  const std::optional<std::string> token = agent.tokens.get();
  ASSERT_TRUE(token);

  ASSERT_TRUE(relay.inject_raw(mailbox, {0xc1, 0x00, 0xff}));
  ASSERT_TRUE(relay.inject_raw(mailbox, {'h', 'i'}, false));
  protocol::AuthResultFrame refused;
  refused.status = protocol::AuthStatus::Failed;
  ASSERT_TRUE(relay.inject(mailbox, protocol::Frame::auth_result(refused)));
  ASSERT_TRUE(relay.inject(mailbox, protocol::Frame::ping({4242})));
  const auto answered = [&] {
    const auto pong = last_of_kind(relay.received(mailbox), protocol::FrameKind::Pong);
    return pong && pong->get_if<protocol::PongFrame>()->timestamp == 4242;
  };
  ASSERT_TRUE(pump_until(clock, answered));
  EXPECT_EQ(agent.tokens.get(), token);
  EXPECT_TRUE(is_connected(agent, relay));
  EXPECT_TRUE(run.running(0ms));
  shutdown.cancel();
  EXPECT_TRUE(run.get());
}

TEST_F(RelayConnectionLive, AuthAnswersThatFail) {
  using agent::ConnectionState;
  struct Case {
    test::AuthAnswer answer;
    std::string error;
    std::optional<std::string> token_after;  // the cached token afterwards
    ConnectionState state;                   // the recorded state afterwards
  };
  const ConnectionState untouched = ConnectionState::of(agent::ConnectionStateKind::Disconnected);
  const std::vector<Case> cases = {
      {test::AuthAnswer::Failed, "auth failed: Failed", std::nullopt,
       ConnectionState::auth_failed("auth_result_status=Failed")},
      {test::AuthAnswer::Error1001, "auth error 1001: invalid_token", std::nullopt,
       ConnectionState::auth_failed("error_code=1001 invalid_token")},
      {test::AuthAnswer::Error1002, "auth error 1002: unauthorized", "stale",
       ConnectionState::auth_failed("error_code=1002 unauthorized")},
      {test::AuthAnswer::ErrorOther, "auth error 4000: scripted error", "stale", untouched},
      {test::AuthAnswer::Ping, "expected binary auth response", "stale", untouched},
      {test::AuthAnswer::Text, "expected binary auth response", "stale", untouched},
      {test::AuthAnswer::Close, "expected binary auth response", "stale", untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    RelayAgent agent(relay, pki, clock);
    agent.tokens.set("stale");
    relay.script_auth(c.answer);
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.error);
    EXPECT_EQ(agent.tokens.get(), c.token_after);
    EXPECT_EQ(*test::run(agent.core->state->connection_state()), c.state);
  }
}

// A token that is set but empty still selects token mode; the relay refuses it and it is cleared.
TEST_F(RelayConnectionLive, EmptyTokenIsStillTokenMode) {
  RelayAgent agent(relay, pki, clock);
  agent.tokens.set("");
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "auth error 1001: invalid_token");
  const auto frames = relay.received(agent.mailbox);
  ASSERT_EQ(frames.size(), 1u);
  const auto* auth = frames[0].get_if<protocol::AuthFrame>();
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->auth_token, "");
  EXPECT_FALSE(auth->signature);
  EXPECT_EQ(agent.tokens.get(), std::nullopt);
}

TEST_F(RelayConnectionLive, DisabledDirectRouteWithoutAProxyNeverConnects) {
  RelayAgent agent(relay, pki, clock);
  agent.ctx->disable_direct_relay = true;
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(),
            "relay_client: --disable-direct-relay is set but no proxy could be resolved for localhost; set "
            "--relay-proxy <url> or HTTPS_PROXY env");
  EXPECT_EQ(relay.connections_accepted(), 0u);
}

TEST_F(RelayConnectionLive, SilenceTimesOutOnTheManualClock) {
  RelayAgent agent(relay, pki, clock);
  relay.script_auth(test::AuthAnswer::Silence);
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  const protocol::MailboxId mailbox = agent.mailbox;
  ASSERT_TRUE(relay.wait_until([&] { return !relay.received(mailbox).empty(); }));
  std::this_thread::sleep_for(50ms);
  clock.advance(10s);
  auto ended = run.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), "auth timeout");
}

// The whole loop on its own thread, over the agent's address list.
struct ClientRun {
  explicit ClientRun(RelayAgent& agent) {
    done = asio::co_spawn(io, run_relay_client(*agent.core, shutdown, *agent.ctx), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  ~ClientRun() {
    shutdown.cancel();
    if (thread.joinable()) thread.join();
  }
  asio::io_context io;
  base::CancellationToken shutdown;
  std::future<void> done;
  std::thread thread;
};

std::string closed_port_url() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return "wss://localhost:" + std::to_string(port) + "/ws";
}

// Failures rotate through the addresses with growing waits; a connection that was established
// and then closed starts the count again; a shutdown during a wait ends the loop at once.
struct RelayLoopLive : RelayConnectionLive {};

TEST_F(RelayLoopLive, RotatesPastAClosedPortAndCountsFailuresAfresh) {
  RelayAgent agent(relay, pki, clock);
  const protocol::MailboxId mailbox = agent.mailbox;
  const std::string dead = closed_port_url();
  const std::string live = relay.url("localhost");
  agent.ctx->relay_urls = {dead, live};
  // The clock runs fast here; a slow handshake on a busy machine must not read as a silent relay.
  agent.ctx->auth_timeout = 120s;
  agent.ctx->handshake_timeout = 120s;
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");
  const auto failures = [&] { return capture.events_with_message("relay connection failed, retrying"); };
  ClientRun client(agent);

  ASSERT_TRUE(pump_until(clock, [&] { return is_connected(agent, relay); }));
  ASSERT_EQ(failures().size(), 1u);
  EXPECT_EQ(failures()[0].field("url"), dead);
  EXPECT_EQ(failures()[0].field("attempt"), "1");
  const int first_wait = std::stoi(failures()[0].field("delay_ms"));
  EXPECT_GE(first_wait, 2000);
  EXPECT_LT(first_wait, 3000);
  const auto rotations = capture.events_with_message("rotating to next relay URL");
  ASSERT_EQ(rotations.size(), 1u);
  EXPECT_EQ(rotations[0].field("next_url"), live);

  // The relay ends the connection, then refuses the next authentication: that failure is the
  // first again, and the one after it (the closed port) the second.
  relay.script_auth(test::AuthAnswer::Failed);
  ASSERT_TRUE(relay.close_connection(mailbox));
  ASSERT_TRUE(pump_until(clock, [&] { return failures().size() == 3 && is_connected(agent, relay); }, 200));
  EXPECT_EQ(capture.events_with_message("relay connection closed, reconnecting").size(), 1u);
  const auto all = failures();
  EXPECT_EQ(all[1].field("url"), live);
  EXPECT_EQ(all[1].field("attempt"), "1");
  EXPECT_EQ(all[2].field("url"), dead);
  EXPECT_EQ(all[2].field("attempt"), "2");
  const int third_wait = std::stoi(all[2].field("delay_ms"));
  EXPECT_GE(third_wait, 4000);
  EXPECT_LT(third_wait, 5000);

  // Closed again, the loop waits its second on the manual clock, which stands still.
  ASSERT_TRUE(relay.close_connection(mailbox));
  ASSERT_TRUE(relay.wait_until([&] {
    return capture.events_with_message("relay connection closed, reconnecting").size() == 2 && clock.sleepers() == 1;
  }));
  client.shutdown.cancel();
  ASSERT_EQ(client.done.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(capture.events_with_message("relay client stopped").size(), 1u);
}

struct RelayFrames : RelayConnectionLive {};

asio::awaitable<std::size_t> queued_frames(agent::AgentCore& core) {
  auto queue = co_await core.outbound_queue->lock();
  co_return queue->size();
}

// A delivery the pipeline refuses (a sender that is no contact) is logged with the pipeline's
// error and consumed: nothing is stored and nothing is queued back for the relay.
TEST_F(RelayFrames, RefusedDeliveryIsLoggedAndNothingGoesBack) {
  RelayAgent agent(relay, pki, clock);
  protocol::Envelope envelope;
  envelope.protocol_version = 3;
  randombytes_buf(envelope.message_id.data(), envelope.message_id.size());
  randombytes_buf(envelope.sender_mailbox_id.data(), envelope.sender_mailbox_id.size());
  envelope.recipient_mailbox_id = agent.mailbox;
  envelope.ciphertext = {1, 2, 3};
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug");
  test::run(handle_relay_frame(protocol::Frame::deliver(envelope), *agent.core, envelope.recipient_mailbox_id));

  const auto received = capture.events_with_message("relay_client: received Frame::Deliver");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].field("message_id"), base::hex_encode(envelope.message_id));
  const auto refused = capture.events_with_message("failed to handle incoming message");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, base::log::Level::kWarn);
  EXPECT_NE(refused[0].field("error").find("unknown sender"), std::string::npos) << refused[0].field("error");
  EXPECT_EQ(test::run(queued_frames(*agent.core)), 0u);
  auto stored = agent.core->db->with_connection(
      [](agent::Connection& c) { return c.query_value<std::int64_t>("SELECT count(*) FROM messages"); });
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, 0);
}

std::int64_t count_of(agent::AgentCore& core, const std::string& sql) {
  auto v = core.db->with_connection([&](agent::Connection& c) { return c.query_value<std::int64_t>(sql); });
  return v && *v ? **v : -1;
}
std::string text_of(agent::AgentCore& core, const std::string& sql) { return test::query_text(core, sql); }

// Pairs `core` with a peer key made here, as a pairing by code carried by the relay would.
auto pair_with_new_peer(agent::AgentCore& core) {
  protocol::PublicKey peer{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> peer_secret{};
  crypto_sign_keypair(peer.data(), peer_secret.data());
  std::array<std::uint8_t, 32> shared{};
  randombytes_buf(shared.data(), shared.size());
  return test::run(core.accept_pairing->accept_pairing(peer, shared, std::string("peer"), std::nullopt, "pairing_code",
                                                       std::nullopt));
}

// Receipts move queued messages: Delivered to 'delivered' via the relay; Failed to a retry below
// the ceiling of 100 attempts, to 'failed' at it or when the outbox row is gone.
TEST_F(RelayFrames, ReceiptTable) {
  RelayAgent agent(relay, pki, clock);
  agent::AgentCore& core = *agent.core;
  auto contact = pair_with_new_peer(core);
  ASSERT_TRUE(contact) << contact.error().display();
  const auto send = [&](const std::string& text) {
    auto sent = test::run(agent::send_message(core, *contact, text, protocol::ContentKind::Text));
    if (!sent) std::abort();
    return sent->message_id;
  };
  const protocol::MessageId arrived = send("one"), retried = send("two"), exhausted = send("three"), orphan = send("four");
  protocol::MessageId unknown{};
  randombytes_buf(unknown.data(), unknown.size());
  const auto hex = [](const protocol::MessageId& id) { return base::hex_encode(id); };
  ASSERT_TRUE(core.db->execute("UPDATE outbox SET attempts = 99 WHERE message_id = '" + hex(retried) + "'"));
  ASSERT_TRUE(core.db->execute("UPDATE outbox SET attempts = 100 WHERE message_id = '" + hex(exhausted) + "'"));
  ASSERT_TRUE(core.db->execute("DELETE FROM outbox WHERE message_id = '" + hex(orphan) + "'"));
  const auto status = [&](const protocol::MessageId& id) {
    return text_of(core, "SELECT status || '/' || coalesce(delivered_via, '-') FROM messages WHERE message_id = '" +
                             hex(id) + "'");
  };
  const auto outbox_rows = [&](const protocol::MessageId& id) {
    return count_of(core, "SELECT count(*) FROM outbox WHERE message_id = '" + hex(id) + "'");
  };
  const auto receipt = [&](protocol::ReceiptType type, std::vector<protocol::MessageId> ids) {
    protocol::ReceiptFrame frame;
    frame.receipt_type = type;
    frame.message_ids = std::move(ids);
    test::run(handle_relay_frame(protocol::Frame::receipt(std::move(frame)), core, agent.mailbox));
  };
  const std::string queued = status(retried);
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");

  receipt(protocol::ReceiptType::Delivered, {unknown, arrived});
  EXPECT_EQ(status(arrived), "delivered/relay");
  EXPECT_EQ(outbox_rows(arrived), 0);
  EXPECT_TRUE(capture.events().empty()) << "an unknown id is passed over silently";

  receipt(protocol::ReceiptType::Failed, {retried});
  EXPECT_EQ(status(retried), queued);
  EXPECT_EQ(count_of(core, "SELECT attempts FROM outbox WHERE message_id = '" + hex(retried) + "'"), 100);
  auto retry = capture.events_with_message("temporary send failure — scheduling retry");
  ASSERT_EQ(retry.size(), 1u);
  EXPECT_EQ(retry[0].field("attempts"), "99");
  EXPECT_EQ(retry[0].field("message_id"), hex(retried));

  receipt(protocol::ReceiptType::Failed, {exhausted, orphan});
  EXPECT_EQ(status(exhausted), "failed/-");
  EXPECT_EQ(outbox_rows(exhausted), 0);
  auto gave_up = capture.events_with_message("max retries exceeded — marking failed");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].level, base::log::Level::kWarn);
  EXPECT_EQ(gave_up[0].field("message_id"), hex(exhausted));
  EXPECT_EQ(status(orphan), "failed/-") << "no outbox row: failed at once";
  EXPECT_EQ(capture.events().size(), 2u) << "the missing row is marked failed without a line";

  // The second failure of the retried message reaches the ceiling.
  receipt(protocol::ReceiptType::Failed, {retried});
  EXPECT_EQ(status(retried), "failed/-");
  receipt(protocol::ReceiptType::Failed, {});
  EXPECT_EQ(capture.events().size(), 3u);

  // A receipt naming a message this agent received changes nothing about it, and the ids after it
  // in the same receipt are still marked.
  protocol::MessageId received{};
  randombytes_buf(received.data(), received.size());
  ASSERT_TRUE(test::run(core.messaging->store_incoming(*contact, received, "text", std::string("hi"), std::string("hi"),
                                                        {1, 2, 3})));
  const std::string as_received = status(received);
  const protocol::MessageId after = send("five");
  receipt(protocol::ReceiptType::Delivered, {received, after});
  receipt(protocol::ReceiptType::Failed, {received});
  EXPECT_EQ(status(received), as_received);
  EXPECT_EQ(status(after), "delivered/relay");
  EXPECT_EQ(outbox_rows(after), 0);
  EXPECT_EQ(capture.events().size(), 3u);
}

// The relay's 3002 (code not found yet) counts a miss for every registered look-up: the first is
// told once, the second and third only at debug level, from the fourth on a warning each time.
TEST_F(RelayFrames, CodeNotFoundLogging) {
  RelayAgent agent(relay, pki, clock);
  agent::AgentCore& core = *agent.core;
  const auto not_found = [&] {
    protocol::ErrorFrame error;
    error.code = 3002;
    error.message = "code_not_found";
    test::run(handle_relay_frame(protocol::Frame::error(std::move(error)), core, agent.mailbox));
  };
  {
    base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug");
    not_found();
    EXPECT_TRUE(capture.events().empty()) << "no registered code: no line at all";
  }
  core.pairing_code->mark_registered("K7QPZ2M4X");
  const std::string first = "relay pairing code not found yet — polling with backoff (first-seen)";
  const std::string steady = "relay code_not_found (steady-state retry, backing off)";
  const std::string persistent =
      "relay pairing code still not found after > 3 consecutive misses — check whether initiator registered";
  struct Row {
    base::log::Level level;
    const std::string& message;
    std::string misses;  // "" when the line has no count
  };
  const std::vector<Row> rows = {
      {base::log::Level::kInfo, first, ""},     {base::log::Level::kDebug, steady, ""},
      {base::log::Level::kDebug, steady, ""},   {base::log::Level::kWarn, persistent, "4"},
      {base::log::Level::kWarn, persistent, "5"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i + 1);
    base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug");
    not_found();
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, rows[i].level);
    EXPECT_EQ(events[0].message, rows[i].message);
    EXPECT_EQ(events[0].field("code_id"), "K7Q…");
    EXPECT_EQ(events[0].field("consecutive_misses"), rows[i].misses);
  }
}

// Two Pings leave one Pong in the queue; the cluster's health notifies once per change.
TEST_F(RelayFrames, PingsShareOnePongAndClusterHealthNotifiesOnChange) {
  RelayAgent agent(relay, pki, clock);
  agent::AgentCore& core = *agent.core;
  const protocol::MailboxId own = agent.mailbox;
  test::run(handle_relay_frame(protocol::Frame::ping({5}), core, own));
  test::run(handle_relay_frame(protocol::Frame::ping({6}), core, own));
  EXPECT_EQ(test::run(queued_frames(core)), 1u);

  auto notes = core.notification->subscribe();
  const auto take_notes = [&] {
    std::size_t n = 0;
    while (auto e = notes.try_receive()) n += (*e && std::holds_alternative<agent::McpNotification>(**e)) ? 1 : 0;
    return n;
  };
  const auto pong = [&](std::optional<bool> degraded) {
    protocol::PongFrame frame;
    frame.timestamp = 7;
    frame.cluster_degraded = degraded;
    test::run(handle_relay_frame(protocol::Frame::pong(std::move(frame)), core, own));
  };
  const auto state = [&] { return test::run(core.state->connection_state())->kind; };
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");

  pong(true);
  EXPECT_EQ(state(), agent::ConnectionStateKind::Degraded);
  EXPECT_EQ(take_notes(), 1u);
  pong(true);
  pong(std::nullopt);
  EXPECT_EQ(state(), agent::ConnectionStateKind::Degraded);
  EXPECT_EQ(take_notes(), 0u);
  pong(false);
  EXPECT_EQ(state(), agent::ConnectionStateKind::Connected);
  EXPECT_EQ(take_notes(), 1u);
  pong(false);
  EXPECT_EQ(take_notes(), 0u);
  EXPECT_EQ(capture.events_with_message("Relay cluster degraded — cross-edge routing unavailable").size(), 1u);
  EXPECT_EQ(capture.events_with_message("relay cluster recovered — cross-edge routing restored").size(), 1u);
}

// What a tick handed to the connection, decoded; `fail` makes every send fail.
struct SentFrames {
  std::vector<protocol::Frame> frames;
  bool fail = false;
  FrameSender sender() {
    return [this](std::vector<std::uint8_t> bytes) -> asio::awaitable<base::Expected<void, std::string>> {
      if (fail) co_return base::Unexpected<std::string>("broken pipe");
      auto frame = protocol::decode_frame(bytes);
      if (frame) frames.push_back(std::move(*frame));
      co_return base::Expected<void, std::string>{};
    };
  }
  std::vector<protocol::Frame> take() { return std::exchange(frames, {}); }
};

std::string paired_contact(agent::AgentCore& core) {
  protocol::PublicKey peer{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> peer_secret{};
  crypto_sign_keypair(peer.data(), peer_secret.data());
  std::array<std::uint8_t, 32> shared{};
  randombytes_buf(shared.data(), shared.size());
  auto contact = test::run(
      core.accept_pairing->accept_pairing(peer, shared, std::string("peer"), std::nullopt, "pairing_code", std::nullopt));
  if (!contact) std::abort();
  return *contact;
}

struct RelayTicksOnACore : RelayConnectionLive {
  RelayAgent agent{relay, pki, clock};
  agent::AgentCore& core = *agent.core;
  SentFrames sent;
};

// A stashed pairing frame is sent while it is at most 60 s old, counting from when it was first
// stashed even after failed sends; an older one is dropped, counted and reported.
TEST_F(RelayTicksOnACore, StashedFramesLiveSixtySeconds) {
  protocol::PairingFrame answer;
  answer.pairing_code = "STASHED01";
  const protocol::Frame frame = protocol::Frame::pairing_register(answer);
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");

  core.pending_pairing_frames->stash(2, frame, "relay_client::PairingRegister");
  clock.advance(60s);
  test::run(relay_outbound_tick(core, sent.sender()));
  EXPECT_EQ(sent.take(), std::vector<protocol::Frame>{frame}) << "exactly 60 s old: still sent";
  const auto redelivered =
      capture.events_with_message("pending_pairing_frames: re-delivery succeeded — W146 divergence closed without operator cleanup");
  ASSERT_EQ(redelivered.size(), 1u);
  EXPECT_EQ(redelivered[0].field("scope"), "register");

  // Failed sends put it back with its first stash time.
  core.pending_pairing_frames->stash(2, frame, "relay_client::PairingRegister");
  clock.advance(30s);
  sent.fail = true;
  test::run(relay_outbound_tick(core, sent.sender()));
  sent.fail = false;
  const std::uint64_t expired_before = agent::outbound_drops(agent::OutboundDropReason::kPendingFrameExpired);
  clock.advance(30s + 1ns);
  capture.clear();
  test::run(relay_outbound_tick(core, sent.sender()));
  EXPECT_TRUE(sent.take().empty());
  EXPECT_EQ(agent::outbound_drops(agent::OutboundDropReason::kPendingFrameExpired), expired_before + 1);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].field("expired_count"), "1");
  EXPECT_TRUE(events[0].message.starts_with("pending_pairing_frames: 1 frames expired past MAX_STASH_AGE"));
}

// A sent message is 'sent' and waits 30 s before it goes again; three sends in a row cost no
// attempt, the fourth counts as one.
TEST_F(RelayTicksOnACore, OutboxSendsDeferAndTheFourthCountsAnAttempt) {
  const std::string contact = paired_contact(core);
  auto queued = test::run(agent::send_message(core, contact, "hello", protocol::ContentKind::Text));
  ASSERT_TRUE(queued);
  const std::string id = base::hex_encode(queued->message_id);
  const auto sends_of_id = [&] {
    std::size_t n = 0;
    for (const auto& f : sent.take())
      if (const auto* e = f.get_if<protocol::Envelope>(); e && e->message_id == queued->message_id) ++n;
    return n;
  };
  const auto attempts = [&] { return count_of(core, "SELECT attempts FROM outbox WHERE message_id = '" + id + "'"); };

  test::run(outbox_tick(core, sent.sender()));
  EXPECT_EQ(sends_of_id(), 1u);
  EXPECT_EQ(text_of(core, "SELECT status FROM messages WHERE message_id = '" + id + "'"), "sent");
  for (int send = 2; send <= 4; ++send) {
    SCOPED_TRACE(send);
    clock.advance(29s);
    test::run(outbox_tick(core, sent.sender()));
    EXPECT_EQ(sends_of_id(), 0u) << "not again before 30 s";
    clock.advance(1s);
    test::run(outbox_tick(core, sent.sender()));
    EXPECT_EQ(sends_of_id(), 1u);
    EXPECT_EQ(attempts(), send == 4 ? 1 : 0);
  }
}

// Rows that used up their attempts and rows whose envelope cannot be read end as 'failed' at the
// next tick instead of staying in the outbox for ever; neither is sent.
TEST_F(RelayTicksOnACore, ExhaustedAndUnreadableRowsFail) {
  const std::string contact = paired_contact(core);
  const auto send = [&](const char* text) {
    auto queued = test::run(agent::send_message(core, contact, text, protocol::ContentKind::Text));
    if (!queued) std::abort();
    return base::hex_encode(queued->message_id);
  };
  const std::string exhausted = send("one"), unreadable = send("two");
  ASSERT_TRUE(core.db->execute("DELETE FROM outbox WHERE message_id NOT IN ('" + exhausted + "', '" + unreadable + "')"));
  ASSERT_TRUE(core.db->execute("UPDATE outbox SET attempts = max_retries WHERE message_id = '" + exhausted + "'"));
  ASSERT_TRUE(core.db->execute("UPDATE outbox SET envelope_blob = X'c1' WHERE message_id = '" + unreadable + "'"));
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
  test::run(outbox_tick(core, sent.sender()));
  EXPECT_TRUE(sent.take().empty());
  for (const std::string& id : {exhausted, unreadable}) {
    EXPECT_EQ(text_of(core, "SELECT status FROM messages WHERE message_id = '" + id + "'"), "failed") << id;
  }
  EXPECT_EQ(count_of(core, "SELECT count(*) FROM outbox"), 0);
  const auto gave_up = capture.events_with_message("max retries exceeded — marking failed");
  ASSERT_EQ(gave_up.size(), 1u);
  EXPECT_EQ(gave_up[0].field("message_id"), exhausted);
  const auto unread = capture.events_with_message("outbox envelope undecodable — marking failed");
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].field("message_id"), unreadable);
  EXPECT_FALSE(unread[0].field("error").empty());
}

// With nothing to look up and no TURN credentials the two slow ticks send and say nothing; a
// registered code is looked up.
TEST_F(RelayTicksOnACore, LookupAndTurnTicksStayQuietWithNothingToDo) {
  {
    base::log::ScopedCapture capture("tavrel_zizaru=trace");
    test::run(invite_lookup_tick(core, sent.sender()));
    test::run(turn_refresh_tick(core));
    EXPECT_TRUE(sent.take().empty());
    EXPECT_TRUE(capture.events().empty());
  }
  core.pairing_code->mark_registered("REGISTER9");
  test::run(invite_lookup_tick(core, sent.sender()));
  const auto frames = sent.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind(), protocol::FrameKind::PairingLookup);
  EXPECT_EQ(frames[0].get_if<protocol::PairingFrame>()->pairing_code, "REGISTER9");
}

std::uint64_t outbox_counter(std::string_view label) {
  for (const auto& [name, value] : agent::observability::outbox_metrics())
    if (name == label) return value;
  return 0;
}

// A rate limit pushes due outbox rows back: all of them for a connection-wide scope, a batch of 10
// for send_pair and for the bare texts, which count as the unknown scope.
TEST_F(RelayFrames, RateLimitTable) {
  struct Case {
    std::optional<protocol::RateLimitScope> scope;
    std::string message;
    std::size_t queued;
    std::string label;
    bool every_due_row;  // else a batch of 10
  };
  const std::vector<Case> cases = {
      {protocol::RateLimitScope::ConnectionIp, "slow down", 25, "connection_ip", true},
      {protocol::RateLimitScope::SendPair, "slow down", 25, "send_pair", false},
      {std::nullopt, "backpressure", 25, "unknown", false},
      {std::nullopt, "rate_limited", 0, "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + "/" + c.message);
    RelayAgent agent(relay, pki, clock);
    agent::AgentCore& core = *agent.core;
    auto contact = pair_with_new_peer(core);
    ASSERT_TRUE(contact);
    for (std::size_t i = 0; i < c.queued; ++i) {
      ASSERT_TRUE(test::run(agent::send_message(core, *contact, "m" + std::to_string(i), protocol::ContentKind::Text)));
    }
    // The first message of a session may queue a control message of its own beside it.
    if (c.queued == 0) {
      ASSERT_TRUE(core.db->execute("DELETE FROM outbox"));
    }
    const std::int64_t total = count_of(core, "SELECT count(*) FROM outbox");
    ASSERT_GE(total, static_cast<std::int64_t>(c.queued));
    const std::int64_t pushed_back = c.every_due_row ? total : std::min<std::int64_t>(10, total);
    const std::uint64_t before = outbox_counter(c.label);
    protocol::ErrorFrame error;
    error.code = 429;
    error.message = c.message;
    error.scope = c.scope;
    base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");
    test::run(handle_relay_frame(protocol::Frame::error(std::move(error)), core, agent.mailbox));
    EXPECT_EQ(outbox_counter(c.label), before + 1);
    EXPECT_EQ(count_of(core, "SELECT count(*) FROM outbox WHERE attempts > 0"), pushed_back);
    auto due = test::run(core.outbox->due_entries());
    ASSERT_TRUE(due);
    EXPECT_EQ(static_cast<std::int64_t>(due->size()), total - pushed_back);
    const auto lines = capture.events_with_message("scope-aware outbox backoff due to relay rate limit");
    if (c.queued == 0) {
      EXPECT_TRUE(lines.empty()) << "no due rows: the counter alone";
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].field("pending_total"), std::to_string(total));
      EXPECT_EQ(lines[0].field("backoff_count"), std::to_string(pushed_back));
    }
  }
}


// ---- Deadlines and liveness ----

bool state_is(RelayAgent& agent, agent::ConnectionStateKind kind) {
  return test::run(agent.core->state->connection_state())->kind == kind;
}

// A relay address that takes the TCP connection and never answers is left at the handshake
// deadline, not before; the next address is authenticated after one back-off step.
TEST_F(RelayLoopLive, SilentAddressIsLeftAtTheHandshakeDeadline) {
  RelayAgent agent(relay, pki, clock);
  const std::string silent = relay.url("127.0.0.1"), live = relay.url("localhost");
  agent.ctx->relay_urls = {silent, live};
  relay.script_connection(test::ConnectionMode::SilentAfterAccept);
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");
  const auto failures = [&] { return capture.events_with_message("relay connection failed, retrying"); };
  ClientRun client(agent);
  // Accepted, and the client waits on its deadline alone.
  ASSERT_TRUE(relay.wait_until([&] { return relay.connections_accepted() == 1 && clock.sleepers() == 1; }));
  clock.advance(20s - 1ns);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(failures().empty()) << "still within the deadline";
  clock.advance(1ns);
  ASSERT_TRUE(relay.wait_until([&] { return failures().size() == 1 && clock.sleepers() == 1; }));
  EXPECT_EQ(failures()[0].field("url"), silent);
  EXPECT_EQ(failures()[0].field("error"), "relay handshake timeout");
  EXPECT_EQ(capture.events_with_message("rotating to next relay URL").at(0).field("next_url"), live);
  EXPECT_FALSE(is_connected(agent, relay));
  // One back-off step (2 s and the jitter) later, the second address is tried and authenticated.
  clock.advance(3s);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  EXPECT_EQ(relay.connections_accepted(), 2u);
  EXPECT_EQ(failures().size(), 1u);
}

// What a connection to a misbehaving relay leaves in the log, and where the loop stands.
struct RelayLiveness : RelayConnectionLive {
  RelayAgent agent{relay, pki, clock};
  base::log::ScopedCapture capture{"tavrel_zizaru::relay_client=info"};
  std::size_t lines(std::string_view message) { return capture.events_with_message(std::string(message)).size(); }
  std::size_t reconnects() { return lines("relay connection closed, reconnecting"); }
};

// A relay that authenticates and then answers nothing (its Pongs included) is left once nothing has
// come for three heartbeat periods: not a second before. The state is Disconnected from then until
// the next authentication, one reconnection wait later.
TEST_F(RelayLiveness, RelaySilentAfterAuthenticationIsLeftAfterThreeHeartbeats) {
  relay.script_connection(test::ConnectionMode::SilentAfterAuth);
  ClientRun client(agent);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  for (int second = 1; second < 90; ++second) {
    clock.advance(1s);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines("relay silent, closing the connection"), 0u) << "89 s of silence";
  EXPECT_TRUE(state_is(agent, agent::ConnectionStateKind::Connected));
  const auto pings = [&] {
    std::size_t n = 0;
    for (const auto& f : relay.received(agent.mailbox)) n += f.kind() == protocol::FrameKind::Ping ? 1 : 0;
    return n;
  };
  EXPECT_GE(pings(), 2u) << "the client kept sending its heartbeat";

  clock.advance(1s);
  ASSERT_TRUE(relay.wait_until([&] { return reconnects() == 1 && clock.sleepers() == 1; }));
  const auto silent = capture.events_with_message("relay silent, closing the connection");
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_EQ(silent[0].level, base::log::Level::kWarn);
  EXPECT_EQ(silent[0].field("silent_secs"), "90");
  EXPECT_TRUE(state_is(agent, agent::ConnectionStateKind::Disconnected)) << "during the wait before the next attempt";
  clock.advance(1s);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  EXPECT_EQ(relay.connections_accepted(), 2u);
}

// Queues `count` messages of `bytes` ciphertext each for the relay, as the send use case would.
void queue_bulk(agent::AgentCore& core, const std::string& contact, int count, std::size_t bytes) {
  for (int i = 0; i < count; ++i) {
    protocol::Envelope envelope;
    envelope.protocol_version = 3;
    randombytes_buf(envelope.message_id.data(), envelope.message_id.size());
    envelope.ciphertext.assign(bytes, static_cast<std::uint8_t>(i));
    if (!test::run(core.messaging->queue_outgoing(contact, envelope, "text", std::nullopt))) std::abort();
  }
}

// A relay that takes the Auth frame and then never reads, with 16 MB queued for it: more than the
// socket holds. The relay connection runs on a watched clock, moved in step with the agent's, so
// that the case sees the write that waits on its deadline.
struct RelayNotReading : RelayLiveness {
  static constexpr int kMessages = 256;
  static constexpr std::size_t kBytes = 60 * 1024;  // under 64 KiB once framed: a 30 s write deadline
  test::WatchedClock watched;

  void SetUp() override {
    agent.ctx = std::make_unique<RelayContext>(std::vector<std::string>{relay.url("localhost")},
                                               RelayTrust({pki.root().cert_pem}, {pki.leaf().pin}), agent.tokens,
                                               watched, [](const char*) { return std::optional<std::string>(); });
    auto contact = pair_with_new_peer(*agent.core);
    ASSERT_TRUE(contact);
    queue_bulk(*agent.core, *contact, kMessages, kBytes);
    relay.script_connection(test::ConnectionMode::NotReading);
  }
  void advance(base::Nanos d) {
    clock.advance(d);
    watched.advance(d);
  }
  // A write waits on its 30 s deadline and no other write starts for a while.
  bool write_blocked() {
    for (int i = 0; i < 50; ++i) {
      if (!watched.sleeping_for(30s, 1, 200ms)) continue;
      const std::size_t asked = watched.sleeps_asked();
      std::this_thread::sleep_for(300ms);
      if (watched.sleeps_asked() == asked && watched.sleeping_for(30s, 1, 0ms)) return true;
    }
    return false;
  }
  std::int64_t sent() { return agent.count("SELECT count(*) FROM messages WHERE status = 'sent'"); }
};

// Once the socket is full, a write waits 30 s and no more; the connection then ends, the state
// turns Disconnected and the next connection is made. Nothing queued is lost.
TEST_F(RelayNotReading, RelayThatStopsReadingIsLeftAtTheWriteDeadline) {
  const std::int64_t queued = agent.count("SELECT count(*) FROM outbox");
  ClientRun client(agent);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  // The first outbox tick comes within half a second and writes until the socket is full.
  advance(1s);
  ASSERT_TRUE(write_blocked());
  advance(30s - 1ns);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lines("relay write timed out, closing the connection"), 0u);
  EXPECT_TRUE(state_is(agent, agent::ConnectionStateKind::Connected));
  advance(1ns);
  ASSERT_TRUE(relay.wait_until([&] { return reconnects() == 1 && watched.sleeping_for(1s, 1, 0ms); }));
  const auto cut = capture.events_with_message("relay write timed out, closing the connection");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].level, base::log::Level::kWarn);
  EXPECT_EQ(cut[0].field("timeout_secs"), "30");
  EXPECT_TRUE(state_is(agent, agent::ConnectionStateKind::Disconnected));
  EXPECT_LT(sent(), kMessages) << "the blocked write held back the rest";
  EXPECT_EQ(agent.count("SELECT count(*) FROM outbox"), queued) << "every row is still queued";
  advance(1s);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
}

// A shutdown ends a connection whose write is blocked without the clock moving at all: the write
// is cut, the shutdown is logged and the state is Disconnected.
TEST_F(RelayNotReading, ShutdownCutsABlockedWrite) {
  base::CancellationToken shutdown;
  ConnectionRun run(agent, shutdown);
  ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
  advance(1s);
  ASSERT_TRUE(write_blocked());
  shutdown.cancel();
  auto ended = run.get();
  EXPECT_TRUE(ended) << (ended ? "" : ended.error());
  EXPECT_EQ(lines("relay client shutdown requested"), 1u);
  EXPECT_TRUE(state_is(agent, agent::ConnectionStateKind::Disconnected));
  EXPECT_LT(sent(), kMessages);
}

// Authentication answers with sizes no relay needs are refused with a text naming the field; the
// answer's token is not cached and nothing of it is stored. At the limit they pass.
TEST_F(RelayConnectionLive, OversizedAuthAnswersAreRefused) {
  struct Case {
    std::string name;
    std::optional<std::string> token;
    std::optional<std::string> node;
    std::size_t uris = 0;
    std::size_t uri_bytes = 10;
    bool rotate = false;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"token at 4 KiB", std::string(4096, 't'), std::nullopt, 0, 10, false, ""},
      {"token over 4 KiB", std::string(4097, 't'), std::nullopt, 0, 10, false,
       "relay sent an auth token of 4097 bytes (limit 4096)"},
      {"rotated token over 4 KiB", std::string(4097, 'r'), std::nullopt, 0, 10, true,
       "relay sent an auth token of 4097 bytes (limit 4096)"},
      {"node id at 256", std::nullopt, std::string(256, 'n'), 0, 10, false, ""},
      {"node id over 256", std::nullopt, std::string(257, 'n'), 0, 10, false,
       "relay sent an edge node id of 257 bytes (limit 256)"},
      {"16 URIs of 1 KiB", std::nullopt, std::nullopt, 16, 1024, false, ""},
      {"17 URIs", std::nullopt, std::nullopt, 17, 10, false, "relay sent 17 TURN URIs (limit 16)"},
      {"a URI over 1 KiB", std::nullopt, std::nullopt, 1, 1025, false,
       "relay sent a TURN URI of 1025 bytes (limit 1024)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_token_text(c.token);
    relay.set_rotate_tokens(c.rotate);
    relay.set_edge_node_id(c.node);
    std::optional<protocol::TurnCredentials> turn;
    if (c.uris > 0) turn = protocol::TurnCredentials{"u", "p", 600, std::vector<std::string>(c.uris, std::string(c.uri_bytes, 'x'))};
    relay.set_turn_credentials(turn);
    RelayAgent agent(relay, pki, clock);
    base::CancellationToken shutdown;
    ConnectionRun run(agent, shutdown);
    if (c.error.empty()) {
      ASSERT_TRUE(relay.wait_until([&] { return is_connected(agent, relay); }));
      if (c.token) {
        EXPECT_EQ(agent.tokens.get(), c.token);
      }
      shutdown.cancel();
      EXPECT_TRUE(run.get());
      continue;
    }
    auto ended = run.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), c.error);
    EXPECT_EQ(agent.tokens.get(), std::nullopt);
    EXPECT_EQ(*test::run(agent.core->state->relay_node_id()), std::nullopt);
    EXPECT_FALSE(test::run(agent.core->state->turn_credentials())->has_value());
    EXPECT_FALSE(state_is(agent, agent::ConnectionStateKind::Connected));
  }
}

TEST(RelayLogValue, LongValuesAreCutWithTheirLength) {
  EXPECT_EQ(log_value(""), "");
  EXPECT_EQ(log_value(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(log_value(std::string(257, 'a')), std::string(256, 'a') + "… (257 bytes)");
  // Characters, not bytes, and none cut in two: 300 two-byte characters keep 256 of them.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "é";
  EXPECT_EQ(log_value(wide), wide.substr(0, 512) + "… (600 bytes)");
  EXPECT_EQ(log_value(std::string(1 << 20, 'n')).size(), 256 + std::string("… (1048576 bytes)").size());
}

// A relay error frame with a megabyte of text is logged with the text cut.
TEST_F(RelayFrames, LongRelayErrorTextIsCut) {
  RelayAgent agent(relay, pki, clock);
  protocol::ErrorFrame error;
  error.code = 4000;
  error.message = std::string(1 << 20, 'm');
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
  test::run(handle_relay_frame(protocol::Frame::error(std::move(error)), *agent.core, agent.mailbox));
  const auto lines = capture.events_with_message("relay error frame");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("message"), std::string(256, 'm') + "… (1048576 bytes)");
}

// A failure receipt leaves the stored rows as taking its ids one at a time would: every kind of id
// mixed, repeated ids seeing what their first mention did, within one batch and across a batch boundary.
TEST_F(RelayFrames, FailedReceiptBatchesKeepTheOneByOneEffect) {
  RelayAgent agent(relay, pki, clock);
  agent::AgentCore& core = *agent.core;
  auto contact = pair_with_new_peer(core);
  ASSERT_TRUE(contact) << contact.error().display();
  const auto hex = [](const protocol::MessageId& id) { return base::hex_encode(id); };
  const auto send = [&](int attempts, bool keep_row) {
    auto sent = test::run(agent::send_message(core, *contact, "m", protocol::ContentKind::Text));
    if (!sent) std::abort();
    const std::string id = hex(sent->message_id);
    if (!core.db->execute("UPDATE outbox SET attempts = " + std::to_string(attempts) + " WHERE message_id = '" + id + "'"))
      std::abort();
    if (!keep_row && !core.db->execute("DELETE FROM outbox WHERE message_id = '" + id + "'")) std::abort();
    return sent->message_id;
  };
  protocol::MessageId received{};
  randombytes_buf(received.data(), received.size());
  ASSERT_TRUE(test::run(core.messaging->store_incoming(*contact, received, "text", std::string("hi"), std::string("hi"),
                                                        {1, 2, 3})));
  const auto random_id = [] {
    protocol::MessageId id{};
    randombytes_buf(id.data(), id.size());
    return id;
  };
  struct Row {
    std::string name;
    protocol::MessageId id;
    int mentions;                // how often the receipt names it
    std::string status;          // afterwards
    std::int64_t outbox_rows;    // afterwards
    std::int64_t attempts;       // afterwards, when a row is left
  };
  // The message's status before any receipt: what send_message leaves.
  const protocol::MessageId fresh = send(0, true);
  const std::string queued = text_of(core, "SELECT status FROM messages WHERE message_id = '" + hex(fresh) + "'");
  const std::vector<Row> rows = {
      {"fresh row", fresh, 1, queued, 1, 1},
      {"row at 99, once", send(99, true), 1, queued, 1, 100},
      {"row at 99, twice", send(99, true), 2, "failed", 0, 0},
      {"row at 100", send(100, true), 1, "failed", 0, 0},
      {"row at 5, three times", send(5, true), 3, queued, 1, 8},
      {"message without a row", send(0, false), 1, "failed", 0, 0},
      {"received message", received, 2, "", 0, 0},
  };
  const std::string received_status = text_of(core, "SELECT status FROM messages WHERE message_id = '" + hex(received) + "'");
  // The mentions spread over the receipt, with 700 unknown ids after each round: the first two
  // rounds' mentions fall within one batch's reach, the third's beyond a batch boundary.
  std::vector<protocol::MessageId> ids;
  for (int round = 0; round < 3; ++round) {
    for (const Row& r : rows)
      if (r.mentions > round) ids.push_back(r.id);
    for (int i = 0; i < 700; ++i) ids.push_back(random_id());
  }
  const std::int64_t messages_before = count_of(core, "SELECT count(*) FROM messages");
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=info");
  protocol::ReceiptFrame receipt;
  receipt.receipt_type = protocol::ReceiptType::Failed;
  receipt.message_ids = ids;
  test::run(handle_relay_frame(protocol::Frame::receipt(std::move(receipt)), core, agent.mailbox));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string id = hex(r.id);
    EXPECT_EQ(text_of(core, "SELECT status FROM messages WHERE message_id = '" + id + "'"),
              r.status.empty() ? received_status : r.status);
    EXPECT_EQ(count_of(core, "SELECT count(*) FROM outbox WHERE message_id = '" + id + "'"), r.outbox_rows);
    if (r.outbox_rows > 0) {
      EXPECT_EQ(count_of(core, "SELECT attempts FROM outbox WHERE message_id = '" + id + "'"), r.attempts);
    }
  }
  // One retry line per retry, one warning per give-up, in the receipt's order.
  std::vector<std::string> steps;
  for (const auto& e : capture.events()) steps.push_back(e.message.substr(0, 9) + " " + e.field("message_id") + " " + e.field("attempts"));
  const std::vector<std::string> expected = {
      "temporary " + hex(rows[0].id) + " 0", "temporary " + hex(rows[1].id) + " 99",
      "temporary " + hex(rows[2].id) + " 99", "max retri " + hex(rows[3].id) + " ",
      "temporary " + hex(rows[4].id) + " 5",  "max retri " + hex(rows[2].id) + " ",
      "temporary " + hex(rows[4].id) + " 6",  "temporary " + hex(rows[4].id) + " 7",
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(count_of(core, "SELECT count(*) FROM messages"), messages_before) << "unknown ids leave nothing behind";
}

// A flood of deliveries from strangers writes each refusal a handful of times, then counts the
// rest in one line per cause once the minute is over; a repeated sender is written once.
TEST_F(RelayFrames, RefusalFloodIsHeldBackAndCounted) {
  RelayAgent agent(relay, pki, clock);
  const auto stranger = [&](const protocol::MailboxId* sender) {
    protocol::Envelope envelope;
    envelope.protocol_version = 3;
    randombytes_buf(envelope.message_id.data(), envelope.message_id.size());
    if (sender != nullptr) {
      envelope.sender_mailbox_id = *sender;
    } else {
      randombytes_buf(envelope.sender_mailbox_id.data(), envelope.sender_mailbox_id.size());
    }
    envelope.recipient_mailbox_id = agent.mailbox;
    envelope.ciphertext = {1, 2, 3};
    return envelope;
  };
  const std::string unknown = "handle_incoming: unknown sender — contact not found";
  const std::string refused = "failed to handle incoming message";
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn,tavrel_agent::use_cases::handle_incoming=warn");
  std::vector<protocol::Envelope> flood;
  for (int i = 0; i < 1000; ++i) flood.push_back(stranger(nullptr));
  const std::string first_sender = base::hex_encode(flood[0].sender_mailbox_id);
  test::run(handle_delivered_frames(std::move(flood), *agent.core));
  ASSERT_EQ(capture.events_with_message(unknown).size(), base::log::RepeatLimit::kLinesPerWindow);
  ASSERT_EQ(capture.events_with_message(refused).size(), base::log::RepeatLimit::kLinesPerWindow);
  EXPECT_EQ(capture.events().size(), 2 * base::log::RepeatLimit::kLinesPerWindow);
  // The first lines keep their texts and fields.
  EXPECT_EQ(capture.events_with_message(unknown)[0].field("sender_mailbox"), first_sender);
  EXPECT_EQ(capture.events_with_message(refused)[0].field("error"), "not found: unknown sender");

  clock.advance(59s);
  test::run(handle_delivered_frames({stranger(nullptr)}, *agent.core));
  EXPECT_EQ(capture.events().size(), 2 * base::log::RepeatLimit::kLinesPerWindow) << "the minute is not over";
  capture.clear();
  clock.advance(1s);
  // The heartbeat's flush writes what the minute held back (the one at 59 s among it).
  agent.core->handle_incoming->refusal_log().flush(clock.steady_now());
  const auto counted = capture.events_with_message("… and 996 more like this in the last minute");
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(counted[0].level, base::log::Level::kWarn);
  EXPECT_EQ(capture.events().size(), 2u);

  // A new minute: one sender, many times, is written once.
  capture.clear();
  const protocol::MailboxId one = stranger(nullptr).sender_mailbox_id;
  std::vector<protocol::Envelope> repeated;
  for (int i = 0; i < 50; ++i) repeated.push_back(stranger(&one));
  test::run(handle_delivered_frames(std::move(repeated), *agent.core));
  EXPECT_EQ(capture.events_with_message(unknown).size(), 1u);
  EXPECT_EQ(capture.events_with_message(refused).size(), 1u);
  clock.advance(60s);
  test::run(handle_delivered_frames({stranger(nullptr)}, *agent.core));
  EXPECT_EQ(capture.events_with_message("… and 49 more like this in the last minute").size(), 2u)
      << "written by the first line after the minute";
  EXPECT_EQ(capture.events_with_message(unknown).size(), 2u);
}

}  // namespace
}  // namespace tavrel::zizaru
