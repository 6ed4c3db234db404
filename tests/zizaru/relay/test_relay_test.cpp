// The test relay's own behaviour, checked with a bare WebSocket client, so that relay-client tests
// can trust what it plays.

#include <gtest/gtest.h>

#include <sodium.h>

#include "base/time.hpp"
#include "tests/support/test_relay.hpp"
#include "tests/zizaru/relay/relay_test_client.hpp"

namespace tavrel::test {
namespace {

using protocol::Frame;
using protocol::FrameKind;

// Starts a real test relay on a loopback port, drives it with a minimal WebSocket client and
// checks each answer frame by frame. Most tests follow one path: start a relay, sign in one or
// more identities, flip a switch or send a frame, then read what comes back. Signing in comes
// before traffic because the relay's hooks (received, inject, is_online, close_connection) address
// a peer by mailbox. The certificates are shared by the suite, while the relay and the manual
// clock belong to one test. The clock is not advanced here, so time limits can be tested to the
// exact second.
class TestRelaySelf : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = std::make_unique<TestPki>(); }
  static void TearDownTestSuite() { pki_.reset(); }

  // The relay borrows the certificates and the clock through raw pointers, so it must be destroyed
  // before the fixture is. Holding it in a local of the test body ensures that. Port 0 leaves the
  // choice to the system, which is why callers ask relay->port() instead of assuming a number.
  std::unique_ptr<TestRelay> start(bool tls = true, std::uint16_t port = 0) {
    return std::make_unique<TestRelay>(TestRelayOptions{.tls = tls, .pki = pki_.get(), .port = port, .clock = &clock_});
  }
  // The tls flag has to match the one given to start(); a test that starts a plain relay passes
  // false to both.
  RelayTestClient client(bool tls = true) { return RelayTestClient(*pki_, tls); }

  // Connects and authenticates by signature; returns the issued token ("" on failure).
  std::string sign_in(RelayTestClient& c, const TestRelay& relay, const TestIdentity& id) {
    if (!c.connect(relay.port())) return "";
    // The signed timestamp is the relay's own time, not the machine's, so the signature has no age
    // when the relay judges it.
    c.send(id.signed_auth(static_cast<std::uint64_t>(relay.relay_now())));
    auto answer = c.read_kind(FrameKind::AuthResult);
    if (!answer) return "";
    const auto* result = answer->get_if<protocol::AuthResultFrame>();
    // An Ok answer without a token also gives "", so a caller that asserts a non-empty result
    // checks both acceptance and token issue.
    return result->status == protocol::AuthStatus::Ok ? result->auth_token.value_or("") : "";
  }

  // Nothing here is random or read from a clock, so calling it again with the same arguments gives
  // an equal envelope. Tests use this to rebuild the expected message instead of keeping the one
  // they sent; different tags give different message ids.
  static protocol::Envelope envelope(const TestIdentity& from, const TestIdentity& to, std::uint8_t tag) {
    protocol::Envelope e;
    e.protocol_version = 3;
    e.message_id.fill(tag);
    e.sender_mailbox_id = from.mailbox;
    e.recipient_mailbox_id = to.mailbox;
    e.created_at = 1'780'000'000;
    e.ciphertext = {tag, tag, tag};
    return e;
  }

  static inline std::unique_ptr<TestPki> pki_;
  base::ManualClock clock_;
};

TEST_F(TestRelaySelf, AuthenticationTable) {
  auto relay = start();
  const TestIdentity id;
  auto first = client();
  const std::string token = sign_in(first, *relay, id);
  ASSERT_EQ(token.size(), 64u);

  const TestIdentity other;
  // Captured once for the whole table. As the manual clock stands still, now - 300 and now + 301
  // stay exactly 300 and 301 seconds off, however long the cases take to run.
  const auto now = static_cast<std::uint64_t>(relay->relay_now());
  auto tampered = id.signed_auth(now);
  {
    // The payload is copied out, changed and wrapped in a new frame. One flipped bit in the first
    // signature byte is enough to expect 1002, with every other field still genuine.
    auto auth = *tampered.get_if<protocol::AuthFrame>();
    (*auth.signature)[0] ^= 1;
    tampered = Frame::auth(auth);
  }
  auto foreign_key = id.signed_auth(now);
  {
    // The mailbox and signature stay those of id while the public key becomes other's, so the key
    // no longer belongs to the claimed mailbox.
    auto auth = *foreign_key.get_if<protocol::AuthFrame>();
    auth.pubkey = other.pubkey;
    foreign_key = Frame::auth(auth);
  }
  struct Case {
    const char* name;
    Frame auth;
    std::optional<std::uint16_t> error;  // nullopt: accepted
  };
  // The unknown token has the same 64 characters as an issued one, so it is refused for its value
  // and not its length. The two time cases sit on either side of the limit: 300 seconds off is
  // accepted, 301 is refused with 1004.
  const std::vector<Case> cases = {
      {"issued token", id.token_auth(token), std::nullopt},
      {"token of another mailbox", other.token_auth(token), 1001},
      {"unknown token", id.token_auth(std::string(64, '0')), 1001},
      {"empty token", id.token_auth(""), 1001},
      {"300 s behind", id.signed_auth(now - 300), std::nullopt},
      {"301 s ahead", id.signed_auth(now + 301), 1004},
      {"tampered signature", tampered, 1002},
      {"key of another mailbox", foreign_key, 1002},
  };
  for (const auto& c : cases) {
    // A new connection for each case keeps one refusal from influencing the next answer. The first
    // client stays connected meanwhile, so the issued-token case is a second session for the same
    // mailbox.
    auto session = client();
    ASSERT_TRUE(session.connect(relay->port())) << c.name;
    session.send(c.auth);
    auto answer = session.read();
    ASSERT_TRUE(answer.frame.has_value()) << c.name;
    if (!c.error) {
      ASSERT_EQ(answer.frame->kind(), FrameKind::AuthResult) << c.name;
      EXPECT_EQ(answer.frame->get_if<protocol::AuthResultFrame>()->status, protocol::AuthStatus::Ok) << c.name;
      continue;
    }
    ASSERT_EQ(answer.frame->kind(), FrameKind::Error) << c.name;
    const auto& error = *answer.frame->get_if<protocol::ErrorFrame>();
    EXPECT_EQ(error.code, *c.error) << c.name;
    // Equality with now is exact because the relay's clock has not moved since now was read.
    if (*c.error == 1004) {
      EXPECT_EQ(error.server_timestamp, now) << c.name;
    }
  }
}

TEST_F(TestRelaySelf, IssuesRotatedTokenTurnAndEdgeAndScriptsAnswers) {
  auto relay = start(false);
  // These switches are set before the client connects because a single AuthResult is expected to
  // carry the rotated token, the TURN credentials and the edge node id.
  relay->set_rotate_tokens(true);
  relay->set_turn_credentials(protocol::TurnCredentials{"u", "c", 600, {"turn:127.0.0.1:3478"}});
  relay->set_edge_node_id("edge-7");
  const TestIdentity id;
  auto c = client(false);
  ASSERT_TRUE(c.connect(relay->port()));
  c.send(id.signed_auth(static_cast<std::uint64_t>(relay->relay_now())));
  auto ok = c.read_kind(FrameKind::AuthResult);
  ASSERT_TRUE(ok);
  const auto& result = *ok->get_if<protocol::AuthResultFrame>();
  EXPECT_TRUE(result.rotated_auth_token && result.auth_token && *result.rotated_auth_token != *result.auth_token);
  EXPECT_EQ(result.turn_credentials->ttl_seconds, 600u);
  EXPECT_EQ(result.edge_node_id, "edge-7");
  // One sign-in records two tokens, the ordinary one first and its replacement second.
  EXPECT_EQ(relay->issued_tokens(), (std::vector<std::string>{*result.auth_token, *result.rotated_auth_token}));

  // Scripted answers are used up in order, one for each authentication. The six attempts below
  // must therefore stay in the same order as these six calls.
  relay->script_auth(AuthAnswer::Failed);
  relay->script_auth(AuthAnswer::ErrorOther, 4242);
  relay->script_auth(AuthAnswer::Text);
  relay->script_auth(AuthAnswer::Ping);
  relay->script_auth(AuthAnswer::Close);
  relay->script_auth(AuthAnswer::Silence);
  const auto attempt = [&](const std::function<void(RelayTestClient&, const ReadResult&)>& check) {
    auto session = client(false);
    ASSERT_TRUE(session.connect(relay->port()));
    // This token is one the relay issued itself, so an answer other than Ok comes from the script
    // and not from a bad credential. The name still means the outer AuthResult here; the local
    // result is declared on the next line.
    session.send(id.token_auth(*result.rotated_auth_token));
    // The wait is bounded because two of the scripted answers, Ping and Silence, are recognised by
    // nothing arriving. Both cost the full 300 ms.
    const ReadResult result = session.read(std::chrono::milliseconds(300));
    check(session, result);
  };
  attempt([](RelayTestClient&, const ReadResult& r) {
    EXPECT_EQ(r.frame->get_if<protocol::AuthResultFrame>()->status, protocol::AuthStatus::Failed);
  });
  attempt([](RelayTestClient&, const ReadResult& r) { EXPECT_EQ(r.frame->get_if<protocol::ErrorFrame>()->code, 4242); });
  attempt([](RelayTestClient&, const ReadResult& r) { EXPECT_EQ(r.text, "hi"); });
  attempt([](RelayTestClient& s, const ReadResult& r) {
    EXPECT_EQ(r.error, beast::error::timeout);  // a ping is no message...
    EXPECT_EQ(s.pings(), 1);                     // ...but the control callback saw it
  });
  attempt([](RelayTestClient&, const ReadResult& r) { EXPECT_EQ(r.error, websocket::error::closed); });
  // Silence ends in the same timeout as Ping; the ping counter checked above is what tells the two
  // apart.
  attempt([](RelayTestClient&, const ReadResult& r) { EXPECT_EQ(r.error, beast::error::timeout); });
}

TEST_F(TestRelaySelf, SendDeliverReceiptOnlineOfflineAndSwitches) {
  auto relay = start();
  const TestIdentity alice, bob;
  auto a = client();
  ASSERT_FALSE(sign_in(a, *relay, alice).empty());

  // Bob offline: held, delivered at his authentication, then Alice gets the receipt.
  a.send(Frame::send(envelope(alice, bob, 1)));
  // Two frames are the authentication and the Send. Without this wait Bob could sign in before the
  // relay has handled the Send, and the message would take the online path instead of being held.
  ASSERT_TRUE(relay->wait_until([&] { return relay->received(alice.mailbox).size() == 2; }));
  auto b = client();
  ASSERT_FALSE(sign_in(b, *relay, bob).empty());
  auto delivered = b.read_kind(FrameKind::Deliver);
  ASSERT_TRUE(delivered);
  EXPECT_EQ(*delivered->get_if<protocol::Envelope>(), envelope(alice, bob, 1));
  auto receipt = a.read_kind(FrameKind::Receipt);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->get_if<protocol::ReceiptFrame>()->receipt_type, protocol::ReceiptType::Delivered);
  EXPECT_EQ(receipt->get_if<protocol::ReceiptFrame>()->message_ids, std::vector<protocol::MessageId>{envelope(alice, bob, 1).message_id});

  // Both online: straight through.
  b.send(Frame::send(envelope(bob, alice, 2)));
  // The message is read on Alice's connection and the receipt on Bob's, so it does not matter
  // which of the two arrives first.
  ASSERT_TRUE(a.read_kind(FrameKind::Deliver));
  ASSERT_TRUE(b.read_kind(FrameKind::Receipt));

  // Failed answers, then a dropped Send (no Deliver, no receipt), then a withheld receipt.
  relay->set_fail_sends(true);
  a.send(Frame::send(envelope(alice, bob, 3)));
  // Reading the Failed receipt also synchronises: the switch is cleared only after the relay has
  // dealt with message 3.
  auto failed = a.read_kind(FrameKind::Receipt);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->get_if<protocol::ReceiptFrame>()->receipt_type, protocol::ReceiptType::Failed);
  relay->set_fail_sends(false);
  relay->drop_next_delivers(1);
  a.send(Frame::send(envelope(alice, bob, 4)));
  // No wait is needed after message 4. It is dropped and yields no receipt, whether the relay
  // handles it before or after this switch changes.
  relay->set_withhold_receipts(true);
  a.send(Frame::send(envelope(alice, bob, 5)));
  // The next Deliver Bob sees must be message 5, which shows at once that neither the failed 3 nor
  // the dropped 4 reached him.
  auto next = b.read_kind(FrameKind::Deliver);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->get_if<protocol::Envelope>()->message_id, envelope(alice, bob, 5).message_id);
  // The Ping works as a fence. Bob already has message 5, so a receipt for it would be ahead of
  // the Pong on Alice's connection, and the plain read() below would return it first.
  a.send(Frame::ping(protocol::PingFrame{7}));
  // The Pong comes back and no receipt came before it.
  auto after = a.read();
  ASSERT_TRUE(after.frame);
  EXPECT_EQ(after.frame->kind(), FrameKind::Pong);
}

TEST_F(TestRelaySelf, PingPongAndPairing) {
  auto relay = start();
  relay->set_pong(protocol::TurnCredentials{"u", "c", 60, {}}, true);
  const TestIdentity alice, bob;
  auto a = client();
  auto b = client();
  ASSERT_FALSE(sign_in(a, *relay, alice).empty());
  ASSERT_FALSE(sign_in(b, *relay, bob).empty());

  a.send(Frame::ping(protocol::PingFrame{1}));
  auto pong = a.read_kind(FrameKind::Pong);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->get_if<protocol::PongFrame>()->cluster_degraded, true);
  EXPECT_EQ(pong->get_if<protocol::PongFrame>()->turn_credentials->ttl_seconds, 60u);

  // With a null identity the frame holds only the code, which is the form of a look-up; with an
  // identity it also carries mailbox and key, which is the form of a registration.
  const auto pairing = [](std::string code, const TestIdentity* who) {
    protocol::PairingFrame f;
    f.pairing_code = std::move(code);
    if (who != nullptr) {
      f.mailbox_id = who->mailbox;
      f.pubkey = who->pubkey;
    }
    return f;
  };
  const auto lookup = [&](std::string code) { return Frame::pairing_lookup(pairing(std::move(code), nullptr)); };
  // Unknown code.
  b.send(lookup("NOPE12345"));
  auto missing = b.read_kind(FrameKind::Error);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->get_if<protocol::ErrorFrame>()->code, 3002);

  const protocol::PairingFrame registration = pairing("ABC123XYZ", &alice);
  a.send(Frame::pairing_register(registration));
  // No answer to the registration is read, so its arrival is seen by counting Alice's frames:
  // authentication, Ping and registration make three.
  ASSERT_TRUE(relay->wait_until([&] { return relay->received(alice.mailbox).size() == 3; }));
  // The asker's own registration comes back as an echo; another party's look-up gets it.
  a.send(lookup("ABC123XYZ"));
  auto echo = a.read_kind(FrameKind::PairingResult);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo->get_if<protocol::PairingFrame>(), registration);
  b.send(lookup("ABC123XYZ"));
  auto found = b.read_kind(FrameKind::PairingResult);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->get_if<protocol::PairingFrame>(), registration);

  // The answer registered by the other party is forwarded to the first registrant.
  const protocol::PairingFrame answer = pairing("ABC123XYZ", &bob);
  b.send(Frame::pairing_register(answer));
  // Alice has sent nothing new at this point; Bob's registration alone causes this frame.
  auto forwarded = a.read_kind(FrameKind::PairingResult);
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(*forwarded->get_if<protocol::PairingFrame>(), answer);
  // The same look-up returned Alice's own entry before Bob registered. Now that the code has two
  // sides, she gets the other party's entry.
  a.send(lookup("ABC123XYZ"));
  auto other_side = a.read_kind(FrameKind::PairingResult);
  ASSERT_TRUE(other_side);
  EXPECT_EQ(*other_side->get_if<protocol::PairingFrame>(), answer);
}

TEST_F(TestRelaySelf, InjectionCloseAndRestartOnTheSamePort) {
  auto relay = start();
  const TestIdentity alice;
  auto a = client();
  const std::string token = sign_in(a, *relay, alice);
  ASSERT_FALSE(token.empty());
  const std::uint16_t port = relay->port();

  protocol::ErrorFrame limit;
  limit.code = 4029;
  limit.message = "rate_limited";
  limit.scope = protocol::RateLimitScope::SendPair;
  ASSERT_TRUE(relay->inject(alice.mailbox, Frame::error(limit)));
  auto injected = a.read();
  ASSERT_TRUE(injected.frame);
  EXPECT_EQ(*injected.frame->get_if<protocol::ErrorFrame>(), limit);
  ASSERT_TRUE(relay->inject_raw(alice.mailbox, {0xC1, 0x00}));
  auto raw = a.read();
  // No error together with no frame separates an undecodable payload from a broken connection,
  // which would set error.
  EXPECT_FALSE(raw.error);
  EXPECT_FALSE(raw.frame);  // not a frame, but delivered as a binary message
  // This identity was created on the spot and never signed in, so there is no connection to inject
  // into and the call reports false.
  EXPECT_FALSE(relay->inject(TestIdentity().mailbox, Frame::ping({})));

  // The same relay object goes on with its port, but its connections, its record of received
  // frames and its issued tokens are gone. The checks below take these one by one.
  relay->restart();
  EXPECT_EQ(relay->port(), port);
  EXPECT_TRUE(a.read().error);  // the connection was dropped
  EXPECT_TRUE(relay->received(alice.mailbox).empty());

  // The new relay knows no token: 1001, then a signature gets in.
  auto again = client();
  ASSERT_TRUE(again.connect(port));
  again.send(alice.token_auth(token));
  auto refused = again.read();
  ASSERT_TRUE(refused.frame);
  EXPECT_EQ(refused.frame->get_if<protocol::ErrorFrame>()->code, 1001);
  auto fresh = client();
  ASSERT_FALSE(sign_in(fresh, *relay, alice).empty());
  EXPECT_TRUE(relay->is_online(alice.mailbox));
  ASSERT_TRUE(relay->close_connection(alice.mailbox));
  EXPECT_EQ(fresh.read().error, websocket::error::closed);
  // The client can see the close before the relay has taken the mailbox off its online list, so
  // this polls instead of checking once.
  EXPECT_TRUE(relay->wait_until([&] { return !relay->is_online(alice.mailbox); }));
}

TEST_F(TestRelaySelf, OtherHttpTargetsGoToTheHandler) {
  // The relay runs without TLS because the request below is written straight to a TCP stream.
  auto relay = start(false);
  relay->set_http_handler([](const TestRelay::HttpRequest& request) {
    TestRelay::HttpResponse response(boost::beast::http::status::forbidden, request.version());
    // Echoing the target lets the test see that the path reached the handler unchanged and that
    // the handler's own response came back.
    response.body() = std::string(request.target());
    return response;
  });
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect({boost::asio::ip::make_address("127.0.0.1"), relay->port()});
  // Beast writes the HTTP version as major times ten plus minor, so 11 stands for HTTP/1.1.
  boost::beast::http::request<boost::beast::http::empty_body> request(boost::beast::http::verb::get,
                                                                      "/api/v1/invite/abc", 11);
  request.set(boost::beast::http::field::host, "127.0.0.1");
  stream.expires_after(std::chrono::seconds(5));
  boost::beast::http::write(stream, request);
  beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> response;
  boost::beast::http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 403);
  EXPECT_EQ(response.body(), "/api/v1/invite/abc");
}

}  // namespace
}  // namespace tavrel::test
