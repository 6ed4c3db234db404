/*
 * Drives the pairing accept tool on agent B against invites made by agent A, and checks both the
 * JSON it answers and the state it leaves behind. An invite link or fragment is resolved if short,
 * verified and turned into a contact, and the reply is handed over to A, whose own check call
 * completes the pairing. A typed pairing code takes another path: it is normalised, registered and
 * only then queued as a look-up. Waiting is driven by a manual clock, so a test starts the call,
 * lets the expected waits pass in their exact order and then collects the answer. Smaller tables
 * pin the pure helpers that sort errors, pick out tokens and read codes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "agent/mcp/dispatcher/tools/pairing_accept_tool.hpp"
#include "agent/mcp/dispatcher/tools/pairing_tools.hpp"
#include "agent/observability/outbound_drops.hpp"
#include "agent/services/short_link.hpp"
#include "agent/services/short_token.hpp"
#include "agent/use_cases/create_invite_link.hpp"
#include "base/log/capture.hpp"
#include "tests/agent/mcp/dispatcher/tools/pairing_tools_fixture.hpp"

namespace tavrel::test {
namespace pairing_accept_test {

using namespace std::chrono_literals;
using agent::AgentError;
using agent::AgentErrorKind;
using nlohmann::ordered_json;

class PairingAccept : public PairingToolsFixture {
 protected:
  // Aborts when the invite cannot be made, since there is no value to return and the fatal gtest
  // assertions work only in functions returning void.
  agent::CreatedInvite invite_from_a(std::uint32_t max_uses = 5) {
    auto created = block_on(runtime, a.core->create_invite_link->create_invite_link(max_uses, std::nullopt));
    if (!created) {
      ADD_FAILURE() << created.error().display();
      std::abort();
    }
    return std::move(*created);
  }
  // Encodes the fields as they are given, so a test can alter one of them first and get a
  // well-formed token with wrong contents.
  static std::string full_fragment(const agent::InviteLinkFragment& fragment) {
    return agent::base64url_encode(agent::encode_invite_fragment_bytes(fragment));
  }
  // Gives "" when B has no contact but also when it has more than one, so a duplicate contact
  // shows up as a mismatch with the expected id.
  std::string contact_on_b() {
    auto contacts = block_on(runtime, b.core->contacts->list_contacts()).value();
    return contacts.size() == 1 ? contacts[0].contact_id : "";
  }
  // A short invite whose lookup id the relay has never seen.
  static std::string unpublished_url() {
    // The token is generated here and never published, so the link has a valid form and only its
    // resolution can fail.
    return std::string(agent::kInviteSiteOrigin) + "/i#" + agent::ShortToken::generate().encode();
  }
  // The resolver's own four requests, 404 each, with its waits let pass.
  void resolver_gives_up() {
    // Three waits lie between four requests, 0.5 + 1 + 2 = 3.5 s of clock time for one failed
    // attempt. The waits grow, so their order matters.
    pass(500ms);
    pass(1000ms);
    pass(2000ms);
  }
};

// Pairs once from a link inside a sentence and completes the pairing on both sides, then repeats
// the accept with other argument shapes, which must all lead to the same contact.
TEST_F(PairingAccept, EveryInviteFormPairsAndTheInviterCompletes) {
  const agent::CreatedInvite invite = invite_from_a();
  base::log::ScopedCapture capture("trace");
  auto answer = call(b, "tavrel_pairing_accept", {{"input", "accept Tavrel invitation: " + invite.url}});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const std::string contact_id = contact_on_b();
  // Comparing the dumps of ordered JSON also pins the order of the keys, which a comparison by key
  // would miss.
  EXPECT_EQ(answer->dump(), ordered_json({{"status", "paired"},
                                          {"contact_id", contact_id},
                                          {"retry_count", 0},
                                          {"hint", std::string(agent::mcp::kPairingCompleteHint)}})
                                .dump());
  // What follows the '#' is the secret part of the link, so it must not reach the log even at
  // trace level.
  for (const auto& event : capture.events()) {
    EXPECT_EQ(event.line().find(invite.url.substr(invite.url.find('#') + 1)), std::string::npos) << event.line();
  }

  // A completes from B's reply; messages then open both ways.
  const auto replies = replies_waiting(b);
  // Accepting queues exactly one reply. It is handed to A by hand, and A's check call then does
  // its half of the pairing.
  ASSERT_EQ(replies.size(), 1u);
  set_aside(a, replies[0]);
  auto check = call(a, "tavrel_pairing_check");
  ASSERT_TRUE(check.has_value()) << check.error().display();
  ASSERT_EQ(check->at("completed_pairings").size(), 1u) << check->dump();
  expect_messages_open(a, b);
  expect_messages_open(b, a);

  // The other forms reach the same inviter through the invite path.
  const std::string fragment = full_fragment(invite_from_a().fragment);
  // The fragment and the link come from two further invites of A. B already knows A, so accepting
  // them must give the existing contact id again and not a second contact.
  const std::string url = invite_from_a().url;
  // These cover a full fragment behind the site address, a bare one with a newline, a link that
  // wins over a pairing code beside it, an input of the wrong type that is passed over for the
  // fragment, and a link padded with spaces.
  const ordered_json forms[] = {
      {{"input", std::string(agent::kInviteSiteOrigin) + "/i#" + fragment}},
      {{"input", fragment + "\n"}},
      {{"input", url}, {"pairing_code", "ABCD-1234"}},
      {{"input", 42}, {"fragment", url}},
      {{"fragment", "  " + url + " \n"}},
  };
  for (const ordered_json& args : forms) {
    SCOPED_TRACE(args.dump());
    auto again = call(b, "tavrel_pairing_accept", args);
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_EQ(again->at("status"), "paired") << again->dump();
    EXPECT_EQ(again->at("contact_id"), contact_id);
  }
  // The code given beside a usable link was ignored, not registered as a second way to pair.
  EXPECT_FALSE(b.core->pairing_code->is_registered("ABCD-1234"));
}

// A refused invite is still a successful tool call: the answer has status "rejected" and a
// category, and B gains no contact.
TEST_F(PairingAccept, RefusedInvitesAnswerTheirCategory) {
  agent::InviteLinkFragment forged = invite_from_a().fragment;
  // Flipping one bit keeps the length and the encoding right, so the refusal comes from the
  // signature check and not from parsing.
  forged.eph_sig[0] ^= 1;
  agent::InviteLinkFragment stranger = invite_from_a().fragment;
  stranger.mailbox_id[0] ^= 1;
  // This invite is left unaltered and fails only through the passing of time in the last case.
  const agent::InviteLinkFragment aging = invite_from_a().fragment;
  struct Case {
    std::string input;
    const char* category;
    std::string internal_error;
    bool disconnected = false;
    base::Nanos later{0};
  } cases[] = {
      {"%%%", "invalid_token", ""},
      {full_fragment(forged), "invalid_token", "signature verification failed"},
      {full_fragment(stranger), "unknown", "invite link: mailbox_id mismatch"},
      {invite_from_a().url, "network_error",
       "invite link: Tavrel is not connected to the network. Cannot resolve short invite link.", true},
      {full_fragment(aging), "expired", "expired", false, std::chrono::seconds(604'801)},
  };
  // The aging case has to stay last. Its 604,801 s, seven days and one second, are never taken
  // back from the clock, so a case after it would run with old invites too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.internal_error);
    // B is offline only for the call itself, so the next case starts connected again.
    if (c.disconnected) disconnect(b);
    clock.advance(c.later);
    auto answer = call(b, "tavrel_pairing_accept", {{"input", c.input}});
    if (c.disconnected) connect(b);
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    ASSERT_EQ(answer->size(), 4u) << answer->dump();
    EXPECT_EQ(answer->at("status"), "rejected");
    EXPECT_EQ(answer->at("category"), c.category) << answer->dump();
    // An empty expectation means the internal text is not pinned for that case; the field itself
    // is still counted among the four.
    if (!c.internal_error.empty()) {
      EXPECT_EQ(answer->at("internal_error"), c.internal_error);
    }
    // The third key must be the hint, which puts it ahead of the internal error.
    EXPECT_EQ(std::next(answer->begin(), 2).key(), "hint");
  }
  EXPECT_EQ(contact_on_b(), "");
}

// The error kind decides first where it is telling enough, such as kExpired or kBlocked. Otherwise
// the text is searched without regard to case, and a match counts only at the start of a word:
// "connection refused" is a network error, while "reconnected" holds the same letters inside a
// word and stays unknown.
TEST_F(PairingAccept, ClassificationGoesByKindThenByWordStarts) {
  struct Case {
    AgentError error;
    const char* category;
  } cases[] = {
      {AgentError(AgentErrorKind::kExpired), "expired"},
      {AgentError(AgentErrorKind::kSignatureVerification), "invalid_token"},
      {AgentError(AgentErrorKind::kDecryptionFailed), "invalid_token"},
      {AgentError(AgentErrorKind::kBlocked), "revoked"},
      {AgentError(AgentErrorKind::kInviteLink, "decode base64: invalid symbol"), "invalid_token"},
      {AgentError(AgentErrorKind::kIdentity, "invalid public key"), "invalid_token"},
      {AgentError(AgentErrorKind::kInviteLink, "deserialize: Malformed map"), "invalid_token"},
      {AgentError(AgentErrorKind::kInviteLink, "relay request timeout"), "expired"},
      {AgentError(AgentErrorKind::kInviteLink, "link was Revoked"), "revoked"},
      {AgentError(AgentErrorKind::kInviteLink, "access denied"), "revoked"},
      {AgentError(AgentErrorKind::kInviteLink, "resolve: connection refused"), "network_error"},
      {AgentError(AgentErrorKind::kInviteLink, "Tavrel is not connected to the network."), "network_error"},
      {AgentError::io_errno(ECONNRESET), "network_error"},
      {AgentError(AgentErrorKind::kInviteLink, "mailbox_id mismatch"), "unknown"},
      {AgentError(AgentErrorKind::kInviteLink, "bad signature length"), "unknown"},
      {AgentError(AgentErrorKind::kInviteLink, "radio silence"), "unknown"},
      {AgentError(AgentErrorKind::kDatabase, "reconnected session lost"), "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.display());
    EXPECT_EQ(agent::mcp::accept_failure_category(c.error), c.category);
  }

  // Decides whether accept tries again. The texts that say the relay does not know the invite yet
  // are retried. A local not-found error is not, because waiting would not change it, and neither
  // is a server error such as 500.
  struct Miss {
    AgentError error;
    bool retried;
  } misses[] = {
      {AgentError(AgentErrorKind::kInviteLink, std::string(agent::kResolveNotYetVisible)), true},
      {AgentError(AgentErrorKind::kInviteLink, "resolve failed (404 Not Found)"), true},
      {AgentError(AgentErrorKind::kInviteLink, "INVITE_UNKNOWN"), true},
      {AgentError(AgentErrorKind::kInviteLink, "code not_found"), true},
      {AgentError::not_found("identity not created"), false},
      {AgentError(AgentErrorKind::kInviteLink, "resolve failed (500 Internal Server Error)"), false},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.error.display());
    EXPECT_EQ(agent::mcp::is_propagation_miss(m.error), m.retried);
  }

  // The token is what follows the last '#', or the whole text when there is none, trimmed either
  // way. So "one#two" gives "two", and a text ending in '#' gives an empty token.
  struct Token {
    const char* text;
    const char* token;
  } tokens[] = {
      {"accept Tavrel invitation: https://x/i#AbC", "AbC"},
      {"https://x/i#one#two\r\n", "two"},
      {"  bare-fragment\n", "bare-fragment"},
      {"ends#", ""},
      {" \t ", ""},
  };
  for (const Token& t : tokens) EXPECT_EQ(agent::mcp::invite_token_of(t.text), t.token) << t.text;
}

// With a link that stays unknown, accept makes four attempts with waits of 10, 20 and 30 s between
// them, then reports a lag and not a refusal, since the invite may still appear.
TEST_F(PairingAccept, ALinkTheRelayNeverFindsLagsAfterTenTwentyThirtySeconds) {
  base::log::ScopedCapture capture("trace");
  const std::string url = unpublished_url();
  const auto started = clock.steady_now();
  auto future = start(b, "tavrel_pairing_accept", {{"input", url}});
  // Each round lets one whole attempt fail before the longer wait is passed, as that wait begins
  // only after the resolver's last 404.
  for (base::Nanos delay : {base::Nanos(10s), base::Nanos(20s), base::Nanos(30s)}) {
    resolver_gives_up();
    pass(delay);
  }
  // The fourth attempt is the last one, and no wait follows it.
  resolver_gives_up();
  auto answer = finish(future);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  // On a lag the count is that of the attempts made, four, although only three of them were
  // retries.
  EXPECT_EQ(answer->dump(), ordered_json({{"status", "propagation_lag"},
                                          {"retry_count", 4},
                                          {"hint",
                                           "Invite link is still propagating across relay edges. Please wait 30-60 "
                                           "seconds and try again; the invite has not been consumed."},
                                          {"hint_zh", "邀请链接正在跨边缘节点同步,请等 30-60 秒后重试;邀请尚未被使用。"}})
                                .dump());
  // Four attempts of 3.5 s and waits of 10 + 20 + 30 s make 14 + 60 = 74 s, which stays under the
  // 90 s limit of the whole call.
  EXPECT_EQ(clock.steady_now() - started, 74s);
  // Four attempts with four requests each.
  EXPECT_EQ(routes.requests(ShortLinkRoute::kResolve).size(), 16u);
  EXPECT_EQ(capture.events_with_message("pairing_accept: exhausted cross-edge propagation retries (invite link: " +
                                        std::string(agent::kResolveNotYetVisible) + ")")
                .size(),
            1u);
  // The token of a link that failed is kept out of the log as well, since the invite could still
  // be used.
  const std::string token = url.substr(url.find('#') + 1);
  for (const auto& event : capture.events()) EXPECT_EQ(event.line().find(token), std::string::npos) << event.line();
}

TEST_F(PairingAccept, ALinkFoundOnTheThirdAttemptPairsWithTwoRetries) {
  const agent::CreatedInvite invite = invite_from_a();
  // Eight 404 answers use up two attempts of four requests each. The ninth request, the first of
  // the third attempt, gets the relay's real answer.
  for (int i = 0; i < 8; ++i) routes.script(ShortLinkRoute::kResolve, ScriptedAnswer{404, ""});
  auto future = start(b, "tavrel_pairing_accept", {{"input", invite.url}});
  resolver_gives_up();
  pass(10s);
  resolver_gives_up();
  pass(20s);
  auto answer = finish(future);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->at("status"), "paired") << answer->dump();
  // On success the count is that of the failed attempts before it, here two.
  EXPECT_EQ(answer->at("retry_count"), 2);
  EXPECT_EQ(routes.requests(ShortLinkRoute::kResolve).size(), 9u);
}

// One limit of 90 s covers the whole call, its retries and waits included. What the call reports
// at the limit depends on whether the relay had already answered "not found".
TEST_F(PairingAccept, TheWholeCallEndsWithinNinetySeconds) {
  // No answer at all: the first resolve is cut when the 90 s are over.
  routes.script(ShortLinkRoute::kResolve, ScriptedAnswer{200, "", 0ms, true});
  auto silent = start(b, "tavrel_pairing_accept", {{"input", invite_from_a().url}});
  // The request must have reached the relay before the clock moves, so that the limit cuts a
  // resolve already under way.
  ASSERT_TRUE(relay.wait_until([&] { return routes.requests(ShortLinkRoute::kResolve).size() == 1; }));
  pass(90s);
  auto answer = finish(silent);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->dump(),
            ordered_json({{"status", "rejected"},
                          {"category", "network_error"},
                          {"hint", "Network error reaching Tavrel relay. Check your connection and retry."},
                          {"internal_error", "no answer from the relay within 90 s"}})
                .dump());

  // Not found first, then silence: the relay was still catching up.
  for (int i = 0; i < 4; ++i) routes.script(ShortLinkRoute::kResolve, ScriptedAnswer{404, ""});
  // The four 404 answers fill the first attempt, and the fifth request, which opens the second
  // attempt, is the one left without an answer.
  routes.script(ShortLinkRoute::kResolve, ScriptedAnswer{200, "", 0ms, true});
  const auto started = clock.steady_now();
  auto lagging = start(b, "tavrel_pairing_accept", {{"input", invite_from_a().url}});
  resolver_gives_up();
  pass(10s);
  // 3.5 s of resolving and a 10 s wait have used 13.5 s, so 76.5 s remain. Waiting for a sleeper
  // with just that time left shows that the limit is not started afresh for the second attempt.
  ASSERT_TRUE(clock.sleeping_for(90s - (clock.steady_now() - started)));
  clock.advance(90s - (clock.steady_now() - started));
  auto lag = finish(lagging);
  ASSERT_TRUE(lag.has_value()) << lag.error().display();
  EXPECT_EQ(lag->at("status"), "propagation_lag") << lag->dump();
  // The second attempt counts although it was cut off before an answer came.
  EXPECT_EQ(lag->at("retry_count"), 2);
  EXPECT_EQ(contact_on_b(), "");
}

// When the reply does not fit in B's outbound queue, the pairing on B stands and the reply is
// stashed for later, so the invite need not be accepted again.
TEST_F(PairingAccept, AFullQueueStashesTheReplyAndKeepsThePairing) {
  const agent::CreatedInvite invite = invite_from_a();
  fill_outbound_queue(b);
  // The drop counter is not tied to one agent or test, so only its increase over this earlier
  // value can be checked.
  const std::uint64_t drops_before = agent::outbound_drops(agent::OutboundDropReason::kPairingStateDiverged);
  base::log::ScopedCapture capture("tavrel_agent::mcp::dispatcher=trace");
  auto answer = call(b, "tavrel_pairing_accept", {{"input", invite.url}});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  const std::string contact_id = contact_on_b();
  EXPECT_EQ(answer->dump(), ordered_json({{"status", "paired_pending_publish"},
                                          {"contact_id", contact_id},
                                          {"retry_count", 0},
                                          {"queued_reason", "pairing_state_diverged"},
                                          {"hint", std::string(agent::mcp::kPairingCompleteHint)}})
                                .dump());
  EXPECT_EQ(agent::outbound_drops(agent::OutboundDropReason::kPairingStateDiverged), drops_before + 1);
  // Draining hands over the stashed frames and shows that there is one, marked with the tool it
  // came from. It is kept here to be delivered to A below.
  const auto stashed = b.core->pending_pairing_frames->drain();
  ASSERT_EQ(stashed.size(), 1u);
  EXPECT_EQ(stashed[0].source, 1);
  EXPECT_EQ(stashed[0].origin, "tavrel_pairing_accept");
  EXPECT_EQ(stashed[0].frame.kind(), protocol::FrameKind::PairingRegister);
  auto contact = block_on(runtime, b.core->contacts->get_contact(contact_id)).value();
  ASSERT_TRUE(contact.has_value());
  // B's contact is fully paired, although A has not heard of it yet.
  EXPECT_EQ(contact->pairing_state, "paired");
  const auto events = capture.events();
  // The one event logged under the dispatcher names the contact, so the delayed reply can be
  // traced to it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("contact_id"), contact_id);

  // The stashed reply still completes the pairing at A.
  set_aside(a, stashed[0].frame);
  EXPECT_EQ(call(a, "tavrel_pairing_check")->at("completed_pairings").size(), 1u);
  expect_messages_open(a, b);
}

// A look-up still goes through when the queue is too full for a pairing reply, so nothing is
// stashed for it.
TEST_F(PairingAccept, ACodeIsLookedUpAndRegisteredEvenOnAFullQueue) {
  fill_outbound_queue(b);
  // Trimming, dropping the hyphen and raising the case turn " k7p-q2m9x0 " into "K7PQ2M9X0". The
  // null input counts as absent and does not hide the code.
  auto answer = call(b, "tavrel_pairing_accept", {{"pairing_code", " k7p-q2m9x0 "}, {"input", nullptr}});
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_EQ(answer->dump(), ordered_json({{"status", "lookup_sent"},
                                          {"pairing_code", "K7PQ2M9X0"},
                                          {"hint", "Pairing will complete when relay responds"}})
                                .dump());
  EXPECT_TRUE(b.core->pending_pairing_frames->drain().empty());
  EXPECT_TRUE(b.core->pairing_code->is_registered("K7PQ2M9X0"));
  // Pruning returns the codes that are still live, so the new registration must survive it.
  const auto live = b.core->pairing_code->prune_registrations();
  EXPECT_NE(std::find(live.begin(), live.end(), "K7PQ2M9X0"), live.end());

  // Values of the wrong type count as absent, and arguments that are null as a whole get the same
  // error as an empty object.
  for (const char* args : {"{}", R"({"input":5,"fragment":false,"pairing_code":[]})", "null"}) {
    EXPECT_EQ(value_of(b, "tavrel_pairing_accept", ordered_json::parse(args)),
              "error: invite link: provide either 'fragment' or 'pairing_code'")
        << args;
  }
}

// What a user may type for the code E4NVA77WB, and what is not a code at all.
TEST(TypedPairingCode, SpacesHyphensAndCaseAreForgivenOtherwiseRefused) {
  // Spaces, tabs, newlines and hyphens are dropped anywhere, so "\tE4N - VA7 - 7WB " leaves nine
  // characters, while " - " leaves none and is refused. A letter outside ASCII arrives as several
  // bytes, none of which belongs to a code.
  const struct {
    const char* typed;
    std::optional<std::string> code;
  } cases[] = {
      {"E4NVA77WB", "E4NVA77WB"},
      {"e4nva77wb", "E4NVA77WB"},
      {"  E4nVa77wB\n", "E4NVA77WB"},
      {"e4n-va7-7wb", "E4NVA77WB"},
      {"E4N VA7 7WB", "E4NVA77WB"},
      {"\tE4N - VA7 - 7WB ", "E4NVA77WB"},
      {"E4NVA77W", std::nullopt},     // one short
      {"E4NVA77WBB", std::nullopt},   // one too many
      {"E4NVA77WI", std::nullopt},    // I is not of the alphabet
      {"E4NVA77WO", std::nullopt},    // nor O, L or U
      {"E4NVA77W_", std::nullopt},
      {"E4NVA77W\xc3\x89", std::nullopt},
      {"", std::nullopt},
      {" - ", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::mcp::typed_pairing_code(c.typed), c.code) << c.typed;
  }
}

// A code that is no code is refused at once: nothing registered, nothing queued.
TEST_F(PairingAccept, SomethingThatIsNoCodeIsRefusedAndNothingGoesOut) {
  // The first has only seven characters once the hyphen is gone, the second has ten with L and O
  // among them, and the third has nine but ends in I.
  for (const char* typed : {"K7P-Q2M9", "hello there", "K7PQ2M9XI"}) {
    EXPECT_EQ(value_of(b, "tavrel_pairing_accept", {{"pairing_code", typed}}),
              "error: pairing code: must be 9 characters of 0-9 and A-Z without I, L, O or U (spaces, hyphens and "
              "lower case are fine)")
        << typed;
  }
  // Look-ups are held apart from the ordinary frames, so both have to be counted to show that
  // nothing was queued.
  auto queued = [](agent::AgentCore& core) -> boost::asio::awaitable<std::size_t> {
    auto queue = co_await core.outbound_queue->lock();
    co_return queue->fifo().size() + queue->pairing_lookups().size();
  };
  EXPECT_EQ(block_on(runtime, queued(*b.core)), 0u);
  EXPECT_TRUE(b.core->pairing_code->prune_registrations().empty());
}

// The code is registered before its look-up can leave: while the queue is held, the call waits for
// it with the code already registered, so an answer that comes at once is not dropped.
TEST_F(PairingAccept, TheCodeIsRegisteredBeforeItsLookUpIsQueued) {
  // Serves as a gate here: cancelling it tells the holder to let go of the queue.
  base::CancellationToken release;
  std::promise<void> held;
  // The token is taken by value and so lives in the coroutine itself. The agent and the promise
  // are only referenced and must outlive it, which is why the test waits for the holder to end.
  auto hold = [](agent::AgentCore& core, std::promise<void>& held,
                 base::CancellationToken release) -> boost::asio::awaitable<void> {
    auto queue = co_await core.outbound_queue->lock();
    held.set_value();
    co_await release.cancelled();
  };
  auto holder = boost::asio::co_spawn(runtime.context(), hold(*b.core, held, release), boost::asio::use_future);
  // The call may start only once the queue is held, or it could take the lock first and the test
  // would show nothing about the order.
  ASSERT_EQ(held.get_future().wait_for(30s), std::future_status::ready);

  auto accepting = start(b, "tavrel_pairing_accept", {{"pairing_code", "k7pq2m9x0"}});
  // The registration happens on the runtime's side with no signal to wait for, so it is polled in
  // real time, with a bound that lets a failure end the test.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!b.core->pairing_code->is_registered("K7PQ2M9X0") && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(b.core->pairing_code->is_registered("K7PQ2M9X0"));
  // Registered yet not ended is the state in question: the code is known while its look-up cannot
  // have been queued.
  EXPECT_FALSE(ended(accepting)) << "the call waits for the queue";
  release.cancel();
  ASSERT_EQ(holder.wait_for(30s), std::future_status::ready);
  auto answer = finish(accepting);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  auto queued_lookups = [](agent::AgentCore& core) -> boost::asio::awaitable<std::vector<std::string>> {
    auto queue = co_await core.outbound_queue->lock();
    std::vector<std::string> codes;
    for (const auto& [code, frame] : queue->pairing_lookups()) {
      if (frame.kind() == protocol::FrameKind::PairingLookup) codes.push_back(code);
    }
    co_return codes;
  };
  // Once the queue is free, exactly one look-up is in it, under the normalised code.
  EXPECT_EQ(block_on(runtime, queued_lookups(*b.core)), std::vector<std::string>{"K7PQ2M9X0"});
}

}  // namespace pairing_accept_test
}  // namespace tavrel::test
