// Pairing results as the relay hands them over: each frame is what the other agent really sent,
// carried through the frame codec as a PairingResult. Two whole agents on one manual clock; the
// initiator's code and the responder's answer come from the agents' own services.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <functional>

#include "agent/identity/tavrel_id.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/services/crypto/signatures.hpp"
#include "base/log/capture.hpp"
#include "tests/support/pairing_agent.hpp"
#include "zizaru/relay/relay_client.hpp"

namespace tavrel::zizaru {
namespace {

using namespace std::chrono_literals;

// One agent: its core on the shared manual clock, and its mailbox.
struct CoreAgent {
  explicit CoreAgent(base::ManualClock& clock) : keystore(test::open_keystore(dir.path())) {
    auto opened = agent::AgentCore::open(dir.path() / "agent.db", keystore, false, {std::nullopt, &clock});
    if (!opened) std::abort();
    core = std::move(*opened);
    if (!test::run(core->identity->create_identity(std::nullopt))) std::abort();
    auto row = test::run(core->identity->get_identity());
    auto bytes = base::hex_decode(row->mailbox_id);
    std::copy(bytes->begin(), bytes->end(), mailbox.begin());
  }

  // The relay hands `registered` (a PairingRegister another agent sent) to this agent.
  void receive(const protocol::Frame& registered) {
    const auto* pairing = registered.get_if<protocol::PairingFrame>();
    ASSERT_NE(pairing, nullptr);
    auto wire = protocol::encode_frame(protocol::Frame::pairing_result(*pairing));
    ASSERT_TRUE(wire);
    auto decoded = protocol::decode_frame(*wire);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->kind(), protocol::FrameKind::PairingResult);
    test::run(handle_pairing_result(*decoded->get_if<protocol::PairingFrame>(), *core, mailbox));
  }
  std::vector<protocol::Frame> take_queued() {
    return test::run([](agent::AgentCore& c) -> asio::awaitable<std::vector<protocol::Frame>> {
      auto queue = co_await c.outbound_queue->lock();
      co_return queue->drain();
    }(*core));
  }
  std::size_t queued() {
    return test::run([](agent::AgentCore& c) -> asio::awaitable<std::size_t> {
      auto queue = co_await c.outbound_queue->lock();
      co_return queue->size();
    }(*core));
  }
  std::vector<protocol::PairingFrame> set_aside() {
    return test::run([](agent::AgentCore& c) -> asio::awaitable<std::vector<protocol::PairingFrame>> {
      auto results = co_await c.pairing_results->lock();
      co_return *results;
    }(*core));
  }
  std::vector<agent::ContactRow> contacts() {
    auto list = test::run(core->contacts->list_contacts());
    return list ? *list : std::vector<agent::ContactRow>{};
  }

  test::TempDir dir;
  std::shared_ptr<agent::KeyStore> keystore;
  std::unique_ptr<agent::AgentCore> core;
  protocol::MailboxId mailbox{};
};

// Encrypts a short text from `from` to `to` and opens it there.
void expect_message_opens(CoreAgent& from, CoreAgent& to) {
  protocol::PlaintextPayload payload;
  payload.body = {'o', 'k'};
  auto envelope = test::run(from.core->crypto->encrypt(to.mailbox, payload));
  ASSERT_TRUE(envelope) << envelope.error().display();
  auto opened = test::run(to.core->crypto->decrypt(*envelope));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->body, payload.body);
}

struct RelayPairing : ::testing::Test {
  base::ManualClock clock;
  CoreAgent initiator{clock};
  CoreAgent responder{clock};

  // The initiator starts a code as the pairing tool does; returns its PairingRegister.
  agent::CreatedCode start_code() {
    auto created = test::run(initiator.core->pairing_code_initiate->initiate());
    if (!created) std::abort();
    return std::move(*created);
  }
  // The responder looks the code up and is handed the initiator's registration: it pairs and
  // queues its answer, which it returns.
  protocol::Frame respond(const agent::CreatedCode& code) {
    responder.core->pairing_code->mark_registered(code.code);
    responder.receive(code.frame);
    std::vector<protocol::Frame> queued = responder.take_queued();
    EXPECT_EQ(queued.size(), 1u);
    if (queued.empty()) return protocol::Frame::ping({0});
    EXPECT_EQ(queued[0].kind(), protocol::FrameKind::PairingRegister);
    return queued[0];
  }
};

TEST_F(RelayPairing, TheResponderAnswersAndBothSidesPair) {
  const agent::CreatedCode code = start_code();
  const protocol::Frame answer = respond(code);
  const auto& a = *answer.get_if<protocol::PairingFrame>();
  EXPECT_EQ(a.pairing_code, code.code);
  EXPECT_EQ(a.mailbox_id, responder.mailbox);
  EXPECT_EQ(a.chain_pubkey, a.pubkey);
  ASSERT_TRUE(a.eph_signature);
  EXPECT_EQ(a.eph_signature->size(), 64u);
  if (a.device_list) {
    ASSERT_EQ(a.device_list->size(), 1u);
    EXPECT_TRUE((*a.device_list)[0].is_primary);
  }
  EXPECT_TRUE(responder.core->pairing_code->prune_registrations().empty()) << "the answer clears the registration";
  ASSERT_EQ(responder.contacts().size(), 1u);

  initiator.receive(answer);
  ASSERT_EQ(initiator.contacts().size(), 1u);
  EXPECT_FALSE(initiator.core->pairing_code->has_ephemeral(code.code));
  EXPECT_EQ(initiator.queued(), 0u) << "the initiator answers nothing";
  EXPECT_TRUE(initiator.set_aside().empty());
  expect_message_opens(initiator, responder);
  expect_message_opens(responder, initiator);
}

// The relay may hand an agent its own registration back: nothing is taken or answered.
TEST_F(RelayPairing, OwnEchoKeepsTheKey) {
  const agent::CreatedCode code = start_code();
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug");
  initiator.receive(code.frame);
  EXPECT_TRUE(initiator.core->pairing_code->has_ephemeral(code.code));
  EXPECT_EQ(capture.events_with_message("pairing code: own registration echo, waiting for peer").size(), 1u);
  EXPECT_TRUE(initiator.contacts().empty());
  EXPECT_EQ(initiator.queued(), 0u);
  EXPECT_TRUE(initiator.set_aside().empty());

  // The key is still there for the genuine answer.
  initiator.receive(respond(code));
  EXPECT_EQ(initiator.contacts().size(), 1u);
}

// Anyone who knows a code can register junk under it. The initiator refuses it without spending
// its one-shot key, so the genuine answer still pairs both sides under one key.
TEST_F(RelayPairing, JunkRegistrantAbortsAndKeepsTheKeyForTheGenuineAnswer) {
  const agent::CreatedCode code = start_code();
  const protocol::Frame genuine = respond(code);
  const auto& real = *genuine.get_if<protocol::PairingFrame>();

  CoreAgent stranger(clock);
  auto stranger_key = test::run(stranger.core->identity->load_signing_key());
  ASSERT_TRUE(stranger_key);
  // A binding the stranger signs honestly over a mailbox that is not its own.
  protocol::PairingFrame foreign_mailbox = real;
  foreign_mailbox.pubkey = stranger_key->public_key();
  foreign_mailbox.chain_pubkey = stranger_key->public_key();
  const auto signature = agent::sign_ephemeral_binding(*stranger_key, *real.eph_pubkey, *real.mailbox_id, *real.timestamp);
  foreign_mailbox.eph_signature = std::vector<std::uint8_t>(signature.begin(), signature.end());

  protocol::PairingFrame short_signature = real;
  short_signature.eph_signature->pop_back();
  protocol::PairingFrame both_wrong = foreign_mailbox;
  both_wrong.eph_signature->pop_back();
  protocol::PairingFrame no_timestamp = real;
  no_timestamp.timestamp.reset();

  const std::string sig_warning = "pairing code initiator: responder eph_signature verification failed — aborting";
  const std::string mailbox_warning = "pairing code initiator: mailbox_id != BLAKE2b-256(pubkey) — aborting";
  struct Case {
    const char* name;
    protocol::PairingFrame frame;
    const std::string& warning;
  };
  const std::vector<Case> cases = {
      {"63-byte signature", short_signature, sig_warning},
      {"no timestamp", no_timestamp, sig_warning},
      {"signature fine, mailbox not its own", foreign_mailbox, mailbox_warning},
      {"both wrong: the signature warning alone", both_wrong, sig_warning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
    initiator.receive(protocol::Frame::pairing_register(c.frame));
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.warning);
    EXPECT_TRUE(initiator.core->pairing_code->has_ephemeral(code.code)) << "the key is kept";
    EXPECT_TRUE(initiator.contacts().empty());
    EXPECT_EQ(initiator.queued(), 0u);
    EXPECT_TRUE(initiator.set_aside().empty());
  }

  initiator.receive(genuine);
  ASSERT_EQ(initiator.contacts().size(), 1u);
  EXPECT_EQ(initiator.contacts()[0].mailbox_id, base::hex_encode(responder.mailbox));
  EXPECT_FALSE(initiator.core->pairing_code->has_ephemeral(code.code));
  expect_message_opens(initiator, responder);
  expect_message_opens(responder, initiator);
}

// With its outbound queue full the responder keeps the answer in the holding bucket under key 2,
// clears the registration, and the next relay_outbound tick sends it.
TEST_F(RelayPairing, ResponderWithAFullQueueStashesTheAnswerForTheNextTick) {
  const agent::CreatedCode code = start_code();
  test::run([](agent::AgentCore& c) -> asio::awaitable<void> {
    auto queue = co_await c.outbound_queue->lock();
    for (int i = 0; i < 256; ++i) {
      protocol::PairingFrame filler;
      filler.pairing_code = "filler" + std::to_string(i);
      if (!queue->enqueue(protocol::Frame::pairing_register(std::move(filler)))) std::abort();
    }
  }(*responder.core));
  responder.core->pairing_code->mark_registered(code.code);
  const std::uint64_t diverged = agent::outbound_drops(agent::OutboundDropReason::kPairingStateDiverged);
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
  responder.receive(code.frame);

  EXPECT_EQ(responder.contacts().size(), 1u);
  EXPECT_EQ(responder.queued(), 256u);
  EXPECT_TRUE(responder.core->pairing_code->prune_registrations().empty());
  EXPECT_EQ(agent::outbound_drops(agent::OutboundDropReason::kPairingStateDiverged), diverged + 1);
  const auto warned = capture.events();
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].message.starts_with("OutboundQueue backpressure — pairing-register frame stashed"));
  EXPECT_EQ(warned[0].field("callsite"), "relay_client::PairingRegister");
  EXPECT_EQ(warned[0].field("divergence_class"), "stranded_psk_re_responder_will_diverge");

  // The tick sends the stashed answer first, then drains the queue.
  std::vector<protocol::Frame> sent;
  const FrameSender send = [&sent](std::vector<std::uint8_t> bytes) -> asio::awaitable<base::Expected<void, std::string>> {
    auto frame = protocol::decode_frame(bytes);
    if (frame) sent.push_back(std::move(*frame));
    co_return base::Expected<void, std::string>{};
  };
  test::run(relay_outbound_tick(*responder.core, send));
  ASSERT_EQ(sent.size(), 257u);
  ASSERT_EQ(sent[0].kind(), protocol::FrameKind::PairingRegister);
  EXPECT_EQ(sent[0].get_if<protocol::PairingFrame>()->pairing_code, code.code);

  initiator.receive(sent[0]);
  ASSERT_EQ(initiator.contacts().size(), 1u);
  expect_message_opens(initiator, responder);
}

// Results the responder cannot use go to the pairing tools' list.
TEST_F(RelayPairing, UnusableResultsAreSetAside) {
  const agent::CreatedCode code = start_code();
  responder.core->pairing_code->mark_registered(code.code);
  const auto& registered = *code.frame.get_if<protocol::PairingFrame>();
  protocol::PairingFrame no_timestamp = registered;
  no_timestamp.timestamp.reset();
  protocol::PairingFrame no_eph_pubkey = registered;
  no_eph_pubkey.eph_pubkey.reset();
  struct Case {
    const char* name;
    protocol::PairingFrame frame;
    std::string error;  // the WARN's error; "" for no WARN
  };
  const std::vector<Case> cases = {
      {"no timestamp", no_timestamp, "missing timestamp — required for eph_signature verification"},
      {"no eph_pubkey: set aside before any path", no_eph_pubkey, ""},
  };
  std::size_t expected_aside = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
    responder.receive(protocol::Frame::pairing_register(c.frame));
    const auto aside = responder.set_aside();
    ASSERT_EQ(aside.size(), ++expected_aside);
    EXPECT_EQ(aside.back(), c.frame);
    const auto warned = capture.events_with_message("pairing result processing failed");
    if (c.error.empty()) {
      EXPECT_TRUE(capture.events().empty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_NE(warned[0].field("error").find(c.error), std::string::npos) << warned[0].field("error");
    }
    EXPECT_TRUE(responder.contacts().empty());
    EXPECT_EQ(responder.queued(), 0u);
  }
}

// A result naming an active invite link goes to the invite completion first; when that fails, the
// very same result goes on down the pairing-code path, and no use of the link is counted.
TEST_F(RelayPairing, FailedInviteCompletionFallsThroughToTheCodePath) {
  auto key = test::run(responder.core->identity->load_signing_key());
  ASSERT_TRUE(key) << key.error().display();
  auto link = test::run(responder.core->invite_link->create_link(1, std::nullopt, *key));
  ASSERT_TRUE(link) << link.error().display();

  // The initiator's genuine registration, under the link's token and without its timestamp: both
  // the invite completion and the code path refuse it, each in its own words.
  protocol::PairingFrame result = *start_code().frame.get_if<protocol::PairingFrame>();
  result.pairing_code = link->row.token;
  result.timestamp.reset();
  // The same text is also a code the responder looks up, so the code path has work to do with it.
  responder.core->pairing_code->mark_registered(result.pairing_code);

  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=debug");
  responder.receive(protocol::Frame::pairing_register(result));

  const auto fell_through = capture.events_with_message("invite completion failed, trying pairing code path");
  ASSERT_EQ(fell_through.size(), 1u);
  EXPECT_NE(fell_through[0].field("error").find("missing timestamp in response"), std::string::npos)
      << fell_through[0].field("error");
  const auto evaluated = capture.events_with_message("pairing code: evaluating PairingResult");
  ASSERT_EQ(evaluated.size(), 1u) << "the code path runs on the same result";
  const auto refused = capture.events_with_message("pairing result processing failed");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].field("error").find("missing timestamp — required for eph_signature verification"),
            std::string::npos)
      << refused[0].field("error");
  const auto aside = responder.set_aside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], result);

  auto after = test::run(responder.core->invite_link->get_link(link->row.link_id));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->use_count, 0u);
  EXPECT_EQ((*after)->state, agent::InviteLinkState::Active);
  EXPECT_TRUE(responder.contacts().empty());
  EXPECT_EQ(responder.queued(), 0u);
}

// Only a code this agent is looking up is answered. A relay (or anyone who learnt a code) handing
// over a registration for any other code plants no contact and gets no answer, and neither does a
// look-up that has since expired.
TEST_F(RelayPairing, ResultForACodeNotLookedUpHereIsDropped) {
  const agent::CreatedCode code = start_code();
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      {"never looked up", [] {}},
      {"looked up 1200 s ago, pruned by the look-up poll",
       [&] {
         responder.core->pairing_code->mark_registered(code.code);
         clock.advance(1200s);
         (void)responder.core->pairing_code->prune_registrations();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
    responder.receive(code.frame);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, base::log::Level::kWarn);
    EXPECT_EQ(events[0].message, "pairing result for a code not looked up here; dropped");
    EXPECT_EQ(events[0].field("code"), code.code.substr(0, 3) + "…");
    EXPECT_TRUE(responder.contacts().empty());
    EXPECT_EQ(responder.queued(), 0u);
    EXPECT_TRUE(responder.set_aside().empty());
    EXPECT_TRUE(responder.core->pending_pairing_frames->drain().empty());
  }
  // The initiator still holds its key: a genuine look-up afterwards pairs both sides.
  initiator.receive(respond(code));
  EXPECT_EQ(initiator.contacts().size(), 1u);
  EXPECT_EQ(responder.contacts().size(), 1u);
}

// Results no path can use wait for the pairing tools, which take them only when asked: the list
// keeps the newest 256 and says which one it let go.
TEST_F(RelayPairing, SetAsideResultsKeepTheNewest256) {
  const protocol::PairingFrame registered = *start_code().frame.get_if<protocol::PairingFrame>();
  const auto result = [&](int i) {
    protocol::PairingFrame r = registered;
    r.eph_pubkey.reset();
    r.pairing_code = fmt::format("{:03}-code", i);  // the first three characters tell them apart in logs
    return r;
  };
  for (int i = 0; i < 256; ++i) responder.receive(protocol::Frame::pairing_register(result(i)));
  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
  responder.receive(protocol::Frame::pairing_register(result(256)));
  responder.receive(protocol::Frame::pairing_register(result(257)));

  const auto aside = responder.set_aside();
  ASSERT_EQ(aside.size(), 256u);
  EXPECT_EQ(aside.front(), result(2));
  EXPECT_EQ(aside.back(), result(257));
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].level, base::log::Level::kWarn);
    EXPECT_EQ(events[i].message, "pairing result dropped: queue full");
    EXPECT_EQ(events[i].field("code"), result(static_cast<int>(i)).pairing_code.substr(0, 3) + "…");
  }
}

// A code whose key pair expired unused stays known: a late but valid answer for it is dropped,
// never taken down the responder path that would pair the two sides under different keys.
TEST_F(RelayPairing, AnswerForAnExpiredCodeIsIgnored) {
  const agent::CreatedCode code = start_code();
  const protocol::Frame answer = respond(code);

  // The invite_lookup tick prunes the pair once it is 1,200 s old.
  std::vector<protocol::Frame> sent;
  const FrameSender send = [&sent](std::vector<std::uint8_t> bytes) -> asio::awaitable<base::Expected<void, std::string>> {
    auto frame = protocol::decode_frame(bytes);
    if (frame) sent.push_back(std::move(*frame));
    co_return base::Expected<void, std::string>{};
  };
  clock.advance(1200s - 1ns);
  test::run(invite_lookup_tick(*initiator.core, send));
  EXPECT_TRUE(initiator.core->pairing_code->has_ephemeral(code.code)) << "still held a nanosecond before";
  clock.advance(1ns);
  test::run(invite_lookup_tick(*initiator.core, send));
  ASSERT_FALSE(initiator.core->pairing_code->has_ephemeral(code.code));
  ASSERT_TRUE(initiator.core->pairing_code->is_expired_code(code.code));
  sent.clear();

  base::log::ScopedCapture capture("tavrel_zizaru::relay_client=warn");
  initiator.receive(answer);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_EQ(events[0].message, "pairing code expired; answer ignored");
  EXPECT_EQ(events[0].field("code"), code.code.substr(0, 3) + "…");
  EXPECT_TRUE(initiator.contacts().empty());
  EXPECT_EQ(initiator.queued(), 0u);
  EXPECT_TRUE(initiator.set_aside().empty());
  EXPECT_TRUE(initiator.core->pending_pairing_frames->drain().empty());
  test::run(relay_outbound_tick(*initiator.core, send));
  EXPECT_TRUE(sent.empty()) << "nothing goes to the relay";
}

// The relay hands each side an answer more than once: the answer to a look-up and the forward of
// the other side's registration. After the pairing, a repeat must start nothing: answered down the
// responder path, each side would pair again and answer the other's answer, endlessly.
TEST_F(RelayPairing, RepeatsAfterCompletionPairNoMore) {
  const agent::CreatedCode code = start_code();
  const protocol::Frame answer = respond(code);
  initiator.receive(answer);
  ASSERT_EQ(initiator.contacts().size(), 1u);
  ASSERT_EQ(responder.contacts().size(), 1u);
  const std::string initiator_contact = initiator.contacts()[0].contact_id;
  const std::string responder_contact = responder.contacts()[0].contact_id;

  struct Case {
    const char* name;
    CoreAgent& to;
    const protocol::Frame& frame;
  };
  const Case cases[] = {
      {"the responder's answer again, to the initiator", initiator, answer},
      {"the initiator's registration again, to the responder", responder, code.frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.to.receive(c.frame);
    EXPECT_EQ(c.to.queued(), 0u) << "nothing answered";
    EXPECT_TRUE(c.to.set_aside().empty());
    EXPECT_EQ(c.to.contacts().size(), 1u);
  }
  EXPECT_EQ(initiator.contacts()[0].contact_id, initiator_contact);
  EXPECT_EQ(responder.contacts()[0].contact_id, responder_contact);
  // The keys of the one pairing still open messages both ways.
  expect_message_opens(initiator, responder);
  expect_message_opens(responder, initiator);
}

}  // namespace
}  // namespace tavrel::zizaru
