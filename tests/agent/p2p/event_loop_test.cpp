/*
 * Drives the P2P event loop through a harness: commands and signals go in, and the tests look at
 * replies, emitted events and captured log lines. A peer's stage is not read directly but inferred
 * from the error a send gets: "no session" means there is no peer, "no DataChannel" means a peer
 * exists but has no channel yet. Pairs of harnesses pass offers and answers to each other by hand.
 * Several tests prove that nothing happened by waiting a fixed time, so they depend on the loop
 * reacting within it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <string>

#include "agent/p2p/rtc/sdp.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/p2p/p2p_loop_harness.hpp"

namespace p2p_event_loop_test {

using namespace tavrel;
using namespace tavrel::agent;
using namespace tavrel::agent::p2p;
using tavrel::test::P2pLoopHarness;
using namespace std::chrono_literals;

// A wait for silence runs its full length when the test passes, so raising this slows the suite:
// the table of unusable signals alone waits six times, 1.8 s in all.
constexpr auto kP2pLoopQuiet = 300ms;  // how long a test waits to see that no event comes

// Unfolds two layers: the outer optional is empty when no reply came, the inner result holds
// success or an error. The bracketed texts keep both non-error outcomes apart from an error's own
// text, so one string comparison covers all three.
std::string p2p_error_text(const std::optional<agent::Result<void>>& reply) {
  if (!reply) return "<no reply>";
  if (*reply) return "<success>";
  return reply->error().display();
}

// The offer a Connect produced, after its Connecting state.
std::string p2p_expect_connect_events(P2pLoopHarness& loop, const std::string& contact_id) {
  // Takes two events off the queue, in this order: the Connecting state, then the offer. Call it
  // once after each connect whose events matter, or they stay queued and later waits find them
  // first.
  const auto state = loop.next_event();
  EXPECT_TRUE(state && *state == P2pEvent(P2pStateChanged{contact_id, P2pConnectionState::Connecting}));
  const auto offer = loop.next_event();
  const auto* signal = offer ? std::get_if<P2pSignalEvent>(&*offer) : nullptr;
  // A function that returns a value cannot use the fatal ASSERT macros, so a missing offer is
  // recorded as a failure and an empty string goes back to the caller.
  if (signal == nullptr) {
    ADD_FAILURE() << "no offer signal";
    return {};
  }
  EXPECT_EQ(signal->contact_id, contact_id);
  EXPECT_EQ(signal->signal.type, P2PSignalKind::Offer);
  return signal->signal.text;
}

TEST(P2pLoop, ConnectEmitsConnectingThenAnOfferAndAgainForASecondConnect) {
  P2pLoopHarness loop(P2pLoopHarness::loopback_options());
  // The second round connects the same contact while its first peer still exists. It must again
  // give a Connecting state and a fresh offer, not an error or silence.
  for (int round = 0; round < 2; ++round) {
    const auto reply = loop.connect("c1");
    ASSERT_TRUE(reply && *reply) << p2p_error_text(reply);
    const std::string sdp = p2p_expect_connect_events(loop, "c1");
    const auto parsed = agent::p2p::rtc::parse_sdp(agent::p2p::rtc::SdpType::kOffer, sdp);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->candidates.size(), 1u);  // the test-only candidate 127.0.0.1
    EXPECT_EQ(parsed->candidates[0].address, "127.0.0.1");
    EXPECT_NE(parsed->candidates[0].port, 0);
  }
  // Both rounds have taken their two events each, so anything left here would be an extra one.
  EXPECT_FALSE(loop.next_event(kP2pLoopQuiet));
}

TEST(P2pLoop, SendRepliesTheStageTheContactsPeerIsIn) {
  P2pLoopHarness loop(P2pLoopHarness::loopback_options());
  // The error moves on with the contact's state: no session before a connect, no DataChannel after
  // it. An empty payload gets the same answer as a one-byte one, so the missing channel is
  // reported whatever the payload.
  EXPECT_EQ(p2p_error_text(loop.send("nobody", {1})), "p2p: no session for this contact");
  ASSERT_TRUE(loop.connect("c1"));
  EXPECT_EQ(p2p_error_text(loop.send("c1", {1})), "p2p: no DataChannel for this peer");
  EXPECT_EQ(p2p_error_text(loop.send("c1", {})), "p2p: no DataChannel for this peer");
}

TEST(P2pLoop, DisconnectEmitsDisconnectedWithOrWithoutAPeer) {
  P2pLoopHarness loop(P2pLoopHarness::loopback_options());
  base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=info");
  ASSERT_TRUE(loop.connect("c1"));
  p2p_expect_connect_events(loop, "c1");
  // "c1" has a peer and "never-seen" has none, yet both must give a Disconnected event and a log
  // line, which is why two lines are expected below.
  for (const std::string contact_id : {"c1", "never-seen"}) {
    loop.command(P2pDisconnect{contact_id});
    const auto event = loop.next_event();
    EXPECT_TRUE(event && *event == P2pEvent(P2pStateChanged{contact_id, P2pConnectionState::Disconnected}));
  }
  // The peer is gone: a send finds no session.
  EXPECT_EQ(p2p_error_text(loop.send("c1", {1})), "p2p: no session for this contact");
  const auto lines = logs.events_with_message("P2P disconnect");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].field("contact_id"), "c1");
}

// Signals that cannot be used: what each logs, and that the contact's peer state is as expected.
TEST(P2pLoop, UnusableSignalsLogOrStaySilentAndEmitNothing) {
  // connect_first decides whether the contact has a peer when the signal arrives. The same broken
  // text logs a warning with a peer and nothing at WARN without one, as the two "{oops" rows show.
  struct Row {
    const char* name;
    bool connect_first;
    P2PSignal signal;
    std::string warn_prefix;  // empty: nothing at WARN
  };
  const Row rows[] = {
      {"offer that does not parse", true, {P2PSignalKind::Offer, "v=0\r\n"}, "failed to parse SDP offer for c1: "},
      {"answer that does not parse", true, {P2PSignalKind::Answer, "v=0\r\n"}, "failed to parse SDP answer for c1: "},
      {"answer without a peer", false, {P2PSignalKind::Answer, "v=0\r\n"}, ""},
      {"candidate that is not JSON", true, {P2PSignalKind::IceCandidate, "{oops"}, "failed to parse ICE candidate: "},
      {"candidate line the stack refuses", true, {P2PSignalKind::IceCandidate, R"({"candidate":"candidate:x"})"},
       "failed to parse ICE candidate: "},
      {"candidate without a peer", false, {P2PSignalKind::IceCandidate, "{oops"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    P2pLoopHarness loop(P2pLoopHarness::loopback_options());
    base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=debug");
    if (row.connect_first) {
      ASSERT_TRUE(loop.connect("c1"));
      p2p_expect_connect_events(loop, "c1");
    }
    loop.signal("c1", row.signal);
    // Besides proving that no event comes, the wait gives the loop time to handle the signal
    // before the logs are read below.
    EXPECT_FALSE(loop.next_event(kP2pLoopQuiet));
    const auto received = logs.events_with_message("P2P signal received");
    ASSERT_EQ(received.size(), 1u);
    // The log carries the signal kind as its enumerator number, so reordering P2PSignalKind
    // changes the logged text, though this expectation follows along.
    EXPECT_EQ(received[0].field("signal_type"), "Discriminant(" + std::to_string(static_cast<int>(row.signal.type)) + ")");
    std::vector<std::string> warnings;
    for (const auto& event : logs.events()) {
      if (event.level == base::log::Level::kWarn) warnings.push_back(event.message);
    }
    if (row.warn_prefix.empty()) {
      EXPECT_TRUE(warnings.empty());
    } else {
      ASSERT_EQ(warnings.size(), 1u);
      // rfind with position 0 matches at the start of the text alone, which makes it a prefix
      // test. The rest of the message is the parser's own wording and is left open.
      EXPECT_EQ(warnings[0].rfind(row.warn_prefix, 0), 0u) << warnings[0];
    }
    // A failed offer leaves the offering peer in place; so does every other row with a peer.
    if (row.connect_first) {
      // "no DataChannel" rather than "no session" shows that the peer survived the bad signal.
      EXPECT_EQ(p2p_error_text(loop.send("c1", {1})), "p2p: no DataChannel for this peer");
    }
  }
}

TEST(P2pLoop, AnOfferIsAnsweredAndReplacesThePeerSoTheOldOffersAnswerIsIgnored) {
  // Each side names the other: the offerer's contact is "b", the answerer's is "a". The harnesses
  // don't know of each other; the test carries the signal texts across.
  P2pLoopHarness offerer(P2pLoopHarness::loopback_options());
  P2pLoopHarness answerer(P2pLoopHarness::loopback_options());
  ASSERT_TRUE(offerer.connect("b"));
  const std::string offer = p2p_expect_connect_events(offerer, "b");
  // The answerer had offered too: the contact's offer replaces its own peer.
  ASSERT_TRUE(answerer.connect("a"));
  p2p_expect_connect_events(answerer, "a");
  answerer.signal("a", {P2PSignalKind::Offer, offer});
  const auto answer = answerer.next_of<P2pSignalEvent>();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->signal.type, P2PSignalKind::Answer);
  EXPECT_TRUE(agent::p2p::rtc::parse_sdp(agent::p2p::rtc::SdpType::kAnswer, answer->signal.text));
  // An answer sent to the answering side finds no pending offer: ignored without a log.
  base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=warn");
  // The answerer's own offer went away with the peer it belonged to. Its new peer has already
  // answered, so an answer arriving now must not be applied, and must not warn either.
  answerer.signal("a", {P2PSignalKind::Answer, answer->signal.text});
  EXPECT_FALSE(answerer.next_of<P2pSignalEvent>(kP2pLoopQuiet));
  EXPECT_TRUE(logs.events().empty());
}

TEST(P2pLoop, ShutdownLogsDisconnectsEmitsNothingAndLeavesLaterCommandsUnhandled) {
  P2pLoopHarness loop(P2pLoopHarness::loopback_options());
  base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=info");
  ASSERT_TRUE(loop.connect("c1"));
  p2p_expect_connect_events(loop, "c1");
  // The second connect needs its own reply channel because it is queued without waiting: its reply
  // is expected never to come.
  auto [reply, answer] = p2p_reply_channel();
  // Shutdown is queued ahead of the connect for "c2", so the loop ends with that command still
  // waiting. Swapping the two lines would let "c2" be handled.
  loop.command(P2pShutdown{});
  loop.command(P2pConnect{"c2", std::move(reply)});
  ASSERT_TRUE(loop.completed());
  loop.mark_ended();
  EXPECT_FALSE(answer.try_receive());
  // Unlike a disconnect command, shutdown gives no Disconnected event for "c1", although that peer
  // was still there.
  EXPECT_FALSE(loop.next_event(kP2pLoopQuiet));
  EXPECT_EQ(logs.events_with_message("P2P event loop shutting down").size(), 1u);
  // The single line belongs to "c1"; a second would mean that the connect for "c2" was handled
  // after the shutdown.
  EXPECT_TRUE(logs.events_with_message("creating P2P peer connection").size() == 1u);
}

TEST(P2pLoop, DroppingTheCommandSendersEndsTheLoopSilentlyAndStopsTheReceiveTask) {
  // The capture is created outside the inner block so that it outlives the harness and also gets
  // the lines logged while the loop and its receive task come to an end.
  base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=debug");
  {
    P2pLoopHarness loop(P2pLoopHarness::loopback_options());
    loop.stop();
  }
  std::vector<std::string> messages;
  for (const auto& event : logs.events()) messages.push_back(event.message);
  // Exactly two lines at debug and above: the bind and the receive task's exit. Ending this way
  // logs no "shutting down" line, unlike the shutdown command.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "P2P UDP socket bound");
  EXPECT_EQ(messages[1], "p2p UDP recv loop: cancel token fired, exiting");
}

TEST(P2pLoop, WithoutASocketOffersAreStillMadeAndTransmitsDropped) {
  boost::asio::io_context context;
  // Port 0 lets the system pick a free port, and the offerer is then told to bind that same
  // endpoint. The socket must stay open for the whole test, or the bind could succeed.
  boost::asio::ip::udp::socket held(context, {boost::asio::ip::address_v4::loopback(), 0});
  auto options = P2pLoopHarness::loopback_options();
  options.bind = held.local_endpoint();  // EADDRINUSE
  base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=trace");
  P2pLoopHarness offerer(options);
  P2pLoopHarness answerer(P2pLoopHarness::loopback_options());
  ASSERT_TRUE(offerer.connect("b"));
  const std::string offer = p2p_expect_connect_events(offerer, "b");
  // The answer names a candidate, so the offerer's stack has checks to send and nowhere to send them.
  answerer.signal("a", {P2PSignalKind::Offer, offer});
  const auto answer = answerer.next_of<P2pSignalEvent>();
  ASSERT_TRUE(answer);
  offerer.signal("b", answer->signal);
  // Polls because the stack sends its checks in its own time after taking the answer. The first
  // dropped transmit ends the wait.
  const auto dropped = tavrel::test::p2p_poll([&]() -> std::optional<base::log::CapturedEvent> {
    for (const auto& event : logs.events_with_message("P2P transmit dropped (no socket)")) return event;
    return std::nullopt;
  });
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->level, base::log::Level::kTrace);
  EXPECT_EQ(dropped->field("dest").rfind("127.0.0.1:", 0), 0u);
  EXPECT_FALSE(dropped->field("len").empty());
  const auto warned = logs.events_with_message(
      "failed to bind P2P UDP socket: Address already in use — transmit will be disabled");
  EXPECT_EQ(warned.size(), 1u);
}

TEST(P2pLoop, WithTheEventQueueGoneCommandsAreStillHandled) {
  P2pLoopHarness loop(P2pLoopHarness::loopback_options());
  loop.drop_events();
  // Connects twice: the first call checks that a reply came, the second that the reply is a
  // success. Neither may depend on somebody reading the events.
  EXPECT_TRUE(loop.connect("c1") && *loop.connect("c1"));
  EXPECT_EQ(p2p_error_text(loop.send("c1", {1})), "p2p: no DataChannel for this peer");
}

// An offer is read only up to the candidates a connection keeps: one with more is refused at once,
// however large, and the next command is handled without delay.
TEST(P2pLoop, OffersWithMoreThanAHundredCandidatesAreRefusedAtOnce) {
  P2pLoopHarness offerer(P2pLoopHarness::loopback_options());
  ASSERT_TRUE(offerer.connect("b"));
  const std::string offer = p2p_expect_connect_events(offerer, "b");
  ASSERT_NE(offer.find("a=candidate:"), std::string::npos);  // its own one, 127.0.0.1
  const auto with_candidates = [&offer](std::size_t total) {
    std::string text = offer;
    for (std::size_t i = 1; i < total; ++i) {
      text += "a=candidate:x" + std::to_string(i) + " 1 udp 2122260223 192.0.2." + std::to_string(i % 250 + 1) + " " +
              std::to_string(10000 + i / 250) + " typ host\r\n";
    }
    return text;
  };
  struct Row {
    std::size_t candidates;
    bool answered;
  };
  // 100 is the last accepted total and 101 the first refused. The 40,000 row would run past the
  // reply limit below if refusing took time in proportion to a costly read of each candidate.
  const Row rows[] = {{100, true}, {101, false}, {40'000, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.candidates);
    P2pLoopHarness answerer(P2pLoopHarness::loopback_options());
    base::log::ScopedCapture logs("tavrel_agent::p2p::event_loop=warn");
    answerer.signal("a", {P2PSignalKind::Offer, with_candidates(row.candidates)});
    auto [reply, answer] = p2p_reply_channel();
    answerer.command(P2pConnect{"other", std::move(reply)});
    // The connect is queued behind the offer, so its reply within 2 s also bounds the time the
    // loop spent on that offer.
    const auto connected = tavrel::test::p2p_poll([&] { return answer.try_receive(); }, 2s);
    EXPECT_EQ(p2p_error_text(connected), "<success>");
    // Commands are handled in order, so the first signal shows what became of the offer: an answer
    // for "a" if it was taken, otherwise the offer made for "other".
    const auto first = answerer.next_of<P2pSignalEvent>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->contact_id, row.answered ? "a" : "other");
    EXPECT_EQ(first->signal.type, row.answered ? P2PSignalKind::Answer : P2PSignalKind::Offer);
    std::vector<std::string> warnings;
    for (const auto& event : logs.events()) warnings.push_back(event.message);
    if (row.answered) {
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{
                              "failed to parse SDP offer for a: more than 100 candidates in the session description"});
    }
  }
}

}  // namespace p2p_event_loop_test
