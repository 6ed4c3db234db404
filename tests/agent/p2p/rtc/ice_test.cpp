/*
 * These tests run ICE agents on a simulated clock and network, so minutes of protocol time pass
 * without waiting. One harness joins two agents, carries each transmit across and jumps to the
 * next deadline either reports; the other feeds a single controlled agent hand-built STUN messages
 * and inspects each reply. Time is passed into every agent call that depends on it. State changes
 * are polled out and stamped with the simulated time, which lets tests compare whole histories and
 * exact intervals.
 */
#include "agent/p2p/rtc/ice.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log/capture.hpp"

namespace ice_test {

using namespace tavrel::agent::p2p::rtc;
using namespace std::chrono_literals;
using tavrel::base::SteadyTime;
using States = std::vector<IceConnectionState>;

Endpoint ep(std::string_view address, std::uint16_t port) { return parse_ip_address(address, port).value(); }

// Both addresses share one IP and differ only in port, so the port is what tells the agents apart.
const Endpoint kAddressA = ep("127.0.0.1", 40001);
const Endpoint kAddressB = ep("127.0.0.1", 40002);

// Two agents on a simulated network: each transmit reaches the agent whose candidate it is
// addressed to (if its classification accepts it), and time jumps to the earliest deadline.
class IceNetwork {
 public:
  // Declared before the agents because members are initialised in declaration order and both
  // agents are constructed from it.
  SteadyTime now = SteadyTime{} + 1h;
  IceAgent a;
  IceAgent b;
  // Asked only about transmits addressed to the other agent. Returning true loses the transmit.
  std::function<bool(const IceAgent& from, const Transmit&)> drop = [](const IceAgent&, const Transmit&) {
    return false;
  };
  bool deliver_to_unspecified = false;  // the receiver's socket reports 0.0.0.0:port
  std::map<const IceAgent*, std::vector<std::pair<SteadyTime, IceConnectionState>>> changes;
  // The simulated time at which the latest success response was handed to a; the consent test
  // measures its thirty seconds from here.
  SteadyTime last_success_to_a{};

  IceNetwork(IceRole role_a, IceRole role_b) : a(role_a, now), b(role_b, now) {}

  // Candidates on both sides; each side learns the other's credentials, and the other's
  // candidates when asked to.
  void describe(bool a_learns_b_candidates, bool b_learns_a_candidates) {
    // Local candidates come first, because the lines below read element 0 of each agent's list.
    a.add_local_host_candidate(kAddressA);
    b.add_local_host_candidate(kAddressB);
    if (b_learns_a_candidates) b.add_remote_candidate(a.local_candidates().at(0), now);
    if (a_learns_b_candidates) a.add_remote_candidate(b.local_candidates().at(0), now);
    // Credentials go in last, so any candidates already known become checkable at this point.
    b.set_remote_credentials(a.local_credentials().ufrag, a.local_credentials().pwd, now);
    a.set_remote_credentials(b.local_credentials().ufrag, b.local_credentials().pwd, now);
  }

  // Returns the whole history, not the current state. Pending changes are collected first, and an
  // agent that never changed gives an empty list.
  States states(const IceAgent& agent) {
    collect();
    States out;
    for (const auto& [when, state] : changes[&agent]) out.push_back(state);
    return out;
  }

  // Jumps from deadline to deadline and handles all traffic at each stop, so a span costs work in
  // proportion to its events and not its length. The step cap ends the loop even if an agent keeps
  // reporting a deadline that is already due.
  void run_for(std::chrono::milliseconds span) {
    const auto end = now + span;
    for (int step = 0; step < 200000; ++step) {
      exchange();
      auto deadline = earliest_deadline();
      // A deadline that falls exactly on the end is still handled inside the loop.
      if (!deadline || *deadline > end) break;
      // A deadline may already lie in the past; taking the later of the two keeps the clock from
      // running backwards.
      now = std::max(now, *deadline);
      a.handle_timeout(now);
      b.handle_timeout(now);
    }
    // The clock moves to the end even when no deadline is left, so successive calls add up: 60 s
    // and then 30 s always end at 90 s.
    now = end;
    a.handle_timeout(now);
    b.handle_timeout(now);
    exchange();
  }

 private:
  // Empty only when neither agent has a deadline, which tells run_for that nothing more can happen
  // by itself.
  std::optional<SteadyTime> earliest_deadline() const {
    const auto da = a.next_deadline();
    const auto db = b.next_deadline();
    if (!da) return db;
    if (!db) return da;
    return std::min(*da, *db);
  }

  // Stamps changes with the current time, so it must run before the clock moves. exchange() calls
  // it at the start of every round, including the last quiet one, which keeps the times exact.
  void collect() {
    for (auto* agent : {&a, &b}) {
      while (const auto state = agent->poll_state_change()) changes[agent].push_back({now, *state});
    }
  }

  // Delivery takes no simulated time. Rounds repeat because handling one message can queue
  // another, and the cap reports agents that never stop answering each other.
  void exchange() {
    for (int round = 0; round < 1000; ++round) {
      collect();
      bool moved = false;
      for (auto* from : {&a, &b}) {
        auto& to = from == &a ? b : a;
        const auto to_address = from == &a ? kAddressB : kAddressA;
        while (auto transmit = from->poll_transmit()) {
          moved = true;
          // A transmit that is misaddressed or dropped has still been taken from the sender, so it
          // counts as movement and is simply gone.
          if (transmit->destination != to_address || drop(*from, *transmit)) continue;
          // An agent that does not recognise the message never gets to handle it, for example a
          // response to a transaction it did not start.
          if (!to.accepts_stun(transmit->bytes)) continue;
          if (&to == &a) {
            const auto decoded = decode_stun(transmit->bytes);
            if (decoded && decoded->message.message_class == StunClass::kSuccessResponse) last_success_to_a = now;
          }
          // Only the address is blanked; the port is kept, since it is all the agent has left to
          // find its candidate by.
          const auto local = deliver_to_unspecified ? ep("0.0.0.0", to_address.port) : to_address;
          to.handle_stun(now, transmit->source, local, transmit->bytes);
        }
      }
      if (!moved) return;
    }
    ADD_FAILURE() << "the agents never went quiet";
  }
};

// Each side must have chosen the same pair seen from its own end: a's local address is b's remote
// one. A failed ASSERT leaves only this helper, and the calling test goes on.
void expect_mirrored_selection(const IceNetwork& net) {
  const auto a = net.a.selected_pair();
  const auto b = net.b.selected_pair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->first, kAddressA);
  EXPECT_EQ(a->second, kAddressB);
  EXPECT_EQ(b->first, kAddressB);
  EXPECT_EQ(b->second, kAddressA);
}

TEST(RtcIce, TwoAgentsConnectWithHostCandidates) {
  struct Case {
    const char* name;
    bool a_learns_b;
    bool b_learns_a;
    bool connects;
  };
  // With one side's candidate unknown to the other, that side's first check arrives from an
  // address the other never heard of and becomes peer-reflexive there.
  const Case cases[] = {
      {"both candidates signalled", true, true, true},
      {"only the offerer's candidate signalled", false, true, true},
      {"only the answerer's candidate signalled", true, false, true},
      {"no candidate signalled", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IceNetwork net(IceRole::kControlling, IceRole::kControlled);
    net.describe(c.a_learns_b, c.b_learns_a);
    net.run_for(10s);
    // The complete history is compared, so a pair that connected and then briefly changed state
    // would fail even if it ended up connected.
    const States connected{IceConnectionState::kChecking, IceConnectionState::kConnected};
    const States checking{IceConnectionState::kChecking};
    EXPECT_EQ(net.states(net.a), c.connects ? connected : checking);
    EXPECT_EQ(net.states(net.b), c.connects ? connected : checking);
    if (c.connects) {
      expect_mirrored_selection(net);
      EXPECT_TRUE(net.a.has_checked_with(kAddressB));
      EXPECT_TRUE(net.b.has_checked_with(kAddressA));
    } else {
      EXPECT_FALSE(net.a.selected_pair());
      EXPECT_FALSE(net.a.has_checked_with(kAddressB));
    }
  }
}

TEST(RtcIce, WithoutLocalCandidatesOrRemoteDescriptionNothingConnects) {
  IceNetwork net(IceRole::kControlling, IceRole::kControlled);
  // B has a candidate and A's description; A has no candidate (the daemon's case) and never gets
  // B's description.
  net.b.add_local_host_candidate(kAddressB);
  net.b.set_remote_credentials(net.a.local_credentials().ufrag, net.a.local_credentials().pwd, net.now);
  net.a.add_remote_candidate(net.b.local_candidates().at(0), net.now);
  net.run_for(10s);
  // The initial kNew is not reported as a change, so an agent that never started checking has an
  // empty history.
  EXPECT_EQ(net.states(net.a), States{});
  EXPECT_EQ(net.a.state(), IceConnectionState::kNew);
  EXPECT_EQ(net.states(net.b), States{IceConnectionState::kChecking});
  // With nothing to check, the agent must not ask to be woken.
  EXPECT_FALSE(net.a.next_deadline().has_value());
}

TEST(RtcIce, CandidatesBeforeTheRemoteDescriptionAreCheckedWhenItArrives) {
  IceAgent agent(IceRole::kControlling, SteadyTime{} + 1h);
  agent.add_local_host_candidate(kAddressA);
  agent.add_local_host_candidate(kAddressA);  // a repeat adds nothing
  ASSERT_EQ(agent.local_candidates().size(), 1u);
  // The priority is the RFC 8445 formula for a host candidate: 126 * 2^24 + 65535 * 2^8 + (256 -
  // 1) = 2130706431.
  EXPECT_EQ(write_candidate(agent.local_candidates()[0]), "candidate:1 1 udp 2130706431 127.0.0.1 40001 typ host");
  const auto remote = parse_candidate("candidate:1 1 udp 2130706431 127.0.0.1 40002 typ host").value();
  agent.add_remote_candidate(remote, SteadyTime{} + 1h);
  // Without the remote credentials a check could be neither addressed nor keyed, so there is
  // nothing to send and no timer.
  EXPECT_FALSE(agent.poll_transmit().has_value());
  EXPECT_FALSE(agent.next_deadline().has_value());

  // The first check is ready right after this call, with no handle_timeout in between.
  agent.set_remote_credentials("Ab3d", "HtfGsQF6Y8HQ5ItierJi4Cj4", SteadyTime{} + 1h);
  const auto check = agent.poll_transmit();
  ASSERT_TRUE(check.has_value());
  EXPECT_EQ(check->destination, kAddressB);
  EXPECT_EQ(check->source, kAddressA);
  const auto decoded = decode_stun(check->bytes).value();
  // The username puts the receiver's fragment first and the sender's second, and the message is
  // keyed with the receiver's password.
  EXPECT_EQ(decoded.message.username, "Ab3d:" + agent.local_credentials().ufrag);
  EXPECT_EQ(decoded.message.ice_controlling, agent.tie_breaker());
  EXPECT_TRUE(verify_message_integrity(check->bytes, decoded, stun_key("HtfGsQF6Y8HQ5ItierJi4Cj4")));
}

TEST(RtcIce, TheUnspecifiedLocalAddressMatchesTheCandidateWithItsPort) {
  IceNetwork net(IceRole::kControlling, IceRole::kControlled);
  net.deliver_to_unspecified = true;
  net.describe(true, true);
  net.run_for(10s);
  EXPECT_EQ(net.a.state(), IceConnectionState::kConnected);
  EXPECT_EQ(net.b.state(), IceConnectionState::kConnected);
  expect_mirrored_selection(net);
}

// Whichever role both start in, the agent with the larger tie-breaker must end up controlling and
// the other controlled.
TEST(RtcIce, ARoleConflictIsSettledByTheTieBreakers) {
  for (const auto role : {IceRole::kControlling, IceRole::kControlled}) {
    SCOPED_TRACE(role == IceRole::kControlling ? "both controlling" : "both controlled");
    IceNetwork net(role, role);
    net.describe(true, true);
    net.run_for(10s);
    EXPECT_EQ(net.a.state(), IceConnectionState::kConnected);
    EXPECT_EQ(net.b.state(), IceConnectionState::kConnected);
    expect_mirrored_selection(net);
    ASSERT_NE(net.a.role(), net.b.role());
    const auto& larger = net.a.tie_breaker() >= net.b.tie_breaker() ? net.a : net.b;
    EXPECT_EQ(larger.role(), IceRole::kControlling);
  }
}

TEST(RtcIce, ANominationThatIsNeverAnsweredIsTriedAgain) {
  IceNetwork net(IceRole::kControlling, IceRole::kControlled);
  const auto lossy_until = net.now + 70s;
  // Loses only USE-CANDIDATE checks from a, and only in the first 70 s. Ordinary checks get
  // through, so the pair works but cannot be nominated. The network is captured by reference
  // because its clock moves on.
  net.drop = [&net, lossy_until](const IceAgent& from, const Transmit& t) {
    const auto decoded = decode_stun(t.bytes);
    return &from == &net.a && net.now < lossy_until && decoded && decoded->message.use_candidate;
  };
  net.describe(true, true);
  net.run_for(60s);
  EXPECT_EQ(net.a.state(), IceConnectionState::kChecking);  // every USE-CANDIDATE check lost so far
  // This run covers 60 s to 90 s, so the loss stops at 70 s and leaves 20 s for a new nomination
  // to succeed.
  net.run_for(30s);
  EXPECT_EQ(net.a.state(), IceConnectionState::kConnected);
  EXPECT_EQ(net.b.state(), IceConnectionState::kConnected);
  expect_mirrored_selection(net);
}

// A controlled agent with a candidate and the offerer's description, fed hand-made requests.
struct ControlledAgent {
  // Declared before the agent, whose initialiser reads it.
  SteadyTime now = SteadyTime{} + 1h;
  IceAgent agent{IceRole::kControlled, now};
  // The test plays the remote side with these credentials: requests to the agent are keyed with
  // the agent's own password, and responses to its checks with remote_pwd.
  const std::string remote_ufrag = "Rmte";
  const std::string remote_pwd = "RemotePassword0123456789";
  const Endpoint stranger = ep("10.0.0.9", 7000);

  ControlledAgent() {
    agent.add_local_host_candidate(kAddressB);
    agent.set_remote_credentials(remote_ufrag, remote_pwd, now);
  }

  // Builds a check as the remote side would send it, with the agent's fragment first in the
  // username. The password is a parameter so that a test can key the request wrongly.
  std::vector<std::uint8_t> request(const std::string& password, bool use_candidate) const {
    StunMessage m;
    m.transaction_id = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    m.username = agent.local_credentials().ufrag + ":" + remote_ufrag;
    m.priority = 1845501695;
    // Claims the controlling role, which fits the controlled agent and so raises no role conflict.
    m.ice_controlling = 1;
    m.use_candidate = use_candidate;
    return encode_stun(m, stun_key(password));
  }

  // Keeps the order in which the agent queued its output, so tests can tell the answer from the
  // check that follows it by index.
  std::vector<Transmit> drain() {
    std::vector<Transmit> out;
    while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
    return out;
  }
};

TEST(RtcIce, AVerifiedRequestFromAnUnknownAddressIsAnsweredAndChecked) {
  ControlledAgent c;
  const auto request = c.request(c.agent.local_credentials().pwd, /*use_candidate=*/true);
  ASSERT_TRUE(c.agent.accepts_stun(request));
  c.agent.handle_stun(c.now, c.stranger, kAddressB, request);
  const auto sent = c.drain();
  ASSERT_EQ(sent.size(), 2u);

  // The answer: to the request's source, its mapped address, keyed with our own password.
  const auto answer = decode_stun(sent[0].bytes).value();
  EXPECT_EQ(sent[0].destination, c.stranger);
  EXPECT_EQ(answer.message.message_class, StunClass::kSuccessResponse);
  EXPECT_EQ(answer.message.xor_mapped_address, c.stranger);
  EXPECT_TRUE(verify_message_integrity(sent[0].bytes, answer, stun_key(c.agent.local_credentials().pwd)));
  // Already true after the verified request alone, before the agent's own check has been answered.
  EXPECT_TRUE(c.agent.has_checked_with(c.stranger));

  // The triggered check towards the new peer-reflexive candidate, keyed with the remote password.
  const auto check = decode_stun(sent[1].bytes).value();
  EXPECT_EQ(sent[1].destination, c.stranger);
  EXPECT_EQ(check.message.message_class, StunClass::kRequest);
  EXPECT_EQ(check.message.username, c.remote_ufrag + ":" + c.agent.local_credentials().ufrag);
  EXPECT_EQ(check.message.ice_controlled, c.agent.tie_breaker());
  EXPECT_TRUE(verify_message_integrity(sent[1].bytes, check, stun_key(c.remote_pwd)));

  // USE-CANDIDATE came on that very first request: the triggered check's success nominates.
  EXPECT_EQ(c.agent.state(), IceConnectionState::kChecking);
  // The reply must repeat the check's transaction id and be keyed with the remote password, or the
  // agent would not match and verify it.
  StunMessage success;
  success.message_class = StunClass::kSuccessResponse;
  success.transaction_id = check.message.transaction_id;
  success.xor_mapped_address = kAddressB;
  const auto success_bytes = encode_stun(success, stun_key(c.remote_pwd));
  ASSERT_TRUE(c.agent.accepts_stun(success_bytes));
  c.agent.handle_stun(c.now + 10ms, c.stranger, kAddressB, success_bytes);
  EXPECT_EQ(c.agent.state(), IceConnectionState::kConnected);
  EXPECT_EQ(c.agent.selected_pair(), std::pair(kAddressB, c.stranger));
  EXPECT_FALSE(c.agent.accepts_stun(success_bytes));  // the transaction is over
}

TEST(RtcIce, RequestsThatDoNotVerifyGetNoAnswer) {
  ControlledAgent c;
  // accepts_stun looks at whom a request is addressed to and not at its key, so this one is
  // accepted there and only discarded, silently, in handle_stun.
  const auto wrong_password = c.request("WrongPassword00000000000", true);
  EXPECT_TRUE(c.agent.accepts_stun(wrong_password));  // addressed to us, but forged
  c.agent.handle_stun(c.now, c.stranger, kAddressB, wrong_password);
  EXPECT_TRUE(c.drain().empty());
  EXPECT_FALSE(c.agent.has_checked_with(c.stranger));

  StunMessage other;
  other.username = "Othr:" + c.remote_ufrag;
  const auto for_another = encode_stun(other, stun_key(c.agent.local_credentials().pwd));
  EXPECT_FALSE(c.agent.accepts_stun(for_another));
  // Handed over although accepts_stun refused it: handle_stun must stay silent without relying on
  // the caller to have asked first.
  c.agent.handle_stun(c.now, c.stranger, kAddressB, for_another);
  EXPECT_TRUE(c.drain().empty());

  StunMessage stray;
  stray.message_class = StunClass::kSuccessResponse;
  stray.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_FALSE(c.agent.accepts_stun(encode_stun(stray, stun_key(c.remote_pwd))));
}

TEST(RtcIce, ConsentKeepsThePairAndItsLossDisconnectsAtThirtySeconds) {
  IceNetwork net(IceRole::kControlling, IceRole::kControlled);
  net.describe(true, true);
  net.run_for(65s);  // consent requests every 5 s are answered
  EXPECT_EQ(net.states(net.a), (States{IceConnectionState::kChecking, IceConnectionState::kConnected}));

  // Only b's output is lost. Requests from a still arrive, but no answer returns, which is what
  // ends a's consent.
  net.drop = [&net](const IceAgent& from, const Transmit&) { return &from == &net.b; };
  const auto cut = net.now;
  net.run_for(60s);
  const auto& a_changes = net.changes[&net.a];
  ASSERT_EQ(a_changes.size(), 3u);
  EXPECT_EQ(a_changes[2].second, IceConnectionState::kDisconnected);
  EXPECT_LE(cut - net.last_success_to_a, 5s);
  // The thirty seconds run from the last answer and not from the cut. If that answer came 2 s
  // before the cut, the pair disconnects 28 s after it.
  EXPECT_EQ(a_changes[2].first - net.last_success_to_a, 30s);
}

// Remote candidates of every origin share one limit: of 10,000 trickled ones the first 100 are
// kept and checked, the rest ignored, and a peer-reflexive address beyond them is answered but not
// checked; one warning for the whole connection.
TEST(RtcIce, AConnectionKeepsAtMostAHundredRemoteCandidates) {
  tavrel::base::log::ScopedCapture logs("tavrel_agent::p2p=warn");
  ControlledAgent c;
  const auto trickled = [](std::size_t i) {
    return Candidate{std::to_string(i), 1, "udp", 2122260223, "192.0.2." + std::to_string(i % 250 + 1),
                     static_cast<std::uint16_t>(10000 + i / 250), "host"};
  };
  for (std::size_t i = 0; i < 10'000; ++i) c.agent.add_remote_candidate(trickled(i), c.now);
  std::set<Endpoint> kept;
  for (std::size_t i = 0; i < kMaxRemoteCandidates; ++i) kept.insert(trickled(i).usable_endpoint().value());

  // One new check per pacing slot: long enough for a check on every pair there is.
  std::set<Endpoint> checked;
  // 400 slots for 100 candidates leave room for repeated checks, which the set counts once.
  // Comparing it with kept then catches both a missing candidate and one beyond the limit.
  for (int slot = 0; slot < 400; ++slot) {
    c.now += kIcePacing;
    c.agent.handle_timeout(c.now);
    for (const auto& transmit : c.drain()) checked.insert(transmit.destination);
  }
  EXPECT_EQ(checked, kept);

  const auto request = c.request(c.agent.local_credentials().pwd, /*use_candidate=*/false);
  c.agent.handle_stun(c.now, c.stranger, kAddressB, request);
  const auto sent = c.drain();
  // Just the answer, where the same kind of request below the limit also produced a triggered
  // check.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(decode_stun(sent[0].bytes).value().message.message_class, StunClass::kSuccessResponse);
  EXPECT_EQ(sent[0].destination, c.stranger);
  // A jump of 10 s makes any check still waiting on a timer due, so one meant for the stranger
  // would show up here.
  c.now += 10s;
  c.agent.handle_timeout(c.now);
  for (const auto& transmit : c.drain()) EXPECT_NE(transmit.destination, c.stranger);

  const auto warnings = logs.events_with_message("remote ICE candidates beyond the limit are ignored");
  // The 9,900 surplus candidates and the stranger's address together may log only once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("limit"), "100");
}

}  // namespace ice_test
